// vskctl csk as the operator meets it: weak ciphers are named as such, and a
// rotation refuses to start a store over unless told to.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace {

TEST(VskctlCskTest, WarnsOfFortyBitCiphersAndRotatesAnEmptyStoreOnlyWhenForced) {
    vsktest::TempInstall install;
    // The password comes from an environment variable, and the pw suffix below names it and merges
    // stderr into the output.
    const std::string vskctl = "VSK_CSK_PW=s3cret " + std::string(VSKCTL_BIN) + " csk ";
    const std::string pw = " --password-env VSK_CSK_PW 2>&1";
    struct Case {
        const char* cipher;
        bool warns;
    } cases[] = {{"rc4-40", true}, {"rc2-40-cbc", true}, {"rc4", false}, {"aes-128-cbc", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        // Each cipher gets its own store file, named after it.
        const std::string store = install.path(std::string("configuration/") + c.cipher + ".csk");
        std::string out;
        ASSERT_EQ(vsktest::runCommand(vskctl + "create --file " + store + " --cipher " + c.cipher + pw, &out), 0)
            << out;
        // The warning must appear for exactly the 40-bit ciphers: full-length rc4 and AES get
        // none.
        EXPECT_EQ(out.find("warning: " + std::string(c.cipher) + " is a 40-bit cipher") != std::string::npos, c.warns)
            << out;
    }

    const std::string store = install.path("configuration/empty.csk");
    // An empty file holds no current key: rotate refuses with status 1, names --force, and leaves
    // the file empty until --force is given.
    vsktest::writeFileText(store, "");
    std::string out;
    EXPECT_EQ(vsktest::runCommand(vskctl + "rotate --file " + store + pw, &out), 1);
    EXPECT_NE(out.find("VSK-957C5A01"), std::string::npos) << out;
    EXPECT_NE(out.find("rotate --force"), std::string::npos) << out;
    EXPECT_EQ(vsktest::readFileText(store), "");
    ASSERT_EQ(vsktest::runCommand(vskctl + "rotate --force --file " + store + pw, &out), 0) << out;
    ASSERT_EQ(vsktest::runCommand(vskctl + "list --file " + store + pw, &out), 0) << out;
    // After the forced rotation the listing marks a key as current.
    EXPECT_NE(out.find(" current"), std::string::npos) << out;
}

}  // namespace
