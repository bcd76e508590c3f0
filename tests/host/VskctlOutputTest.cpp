// vskctl run --out: the result file is private, replaces an older one only
// when complete, and is never written through a link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "OutputFiles.h"
#include "TestSupport.h"

namespace {

// Runs an encryption twice into one folder: once over an existing file and once through a symlink.
TEST(VskctlOutputTest, ResultFileIsPrivateAndNeverFollowsALink) {
    vsktest::TempInstall install;
    const std::string doc = install.path("doc.xml"), in = install.path("in"), folder = install.path("out");
    // AES-256-CBC on 1000 bytes of input gives an output whose size is checked below.
    vsktest::writeFileText(doc, "<setInfoDocument><action>TMPEncrypt</action><dataLocation>memory</dataLocation>"
                                "<qopInfo><confAlgs><confAlg>AES-256-CBC</confAlg></confAlgs></qopInfo>"
                                "</setInfoDocument>");
    vsktest::writeFileText(in, std::string(1000, 'i'));
    // Output from an earlier run that the new result must replace entirely.
    vsktest::writeFileText(folder + "/result", "old output");
    const std::string victim = install.path("victim");
    vsktest::writeFileText(victim, "precious");
    // `link` points at `victim`, whose contents must survive an attempt to write through the link.
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/link").c_str()), 0);
    const std::string run = std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB + " run --set-info " + doc +
                            " --protect --in " + in + " --out " + folder + "/";
    std::string out;

    ASSERT_EQ(vsktest::runCommand(run + "result 2>&1", &out), 0) << out;
    // 1000 bytes padded up to whole 16-byte blocks gives 63 × 16 = 1008, distinct from the 10
    // bytes of "old output".
    EXPECT_EQ(vsktest::readFileText(folder + "/result").size(), 1008u) << "the ciphertext replaced the old output";
    // The result is private to its owner, whatever mode the file had before.
    EXPECT_EQ(vsktest::permissionBits(folder + "/result"), 0600);

    // Naming the symlink as the output must fail and name the path in the error.
    EXPECT_NE(vsktest::runCommand(run + "link 2>&1", &out), 0);
    EXPECT_NE(out.find("cannot write " + folder + "/link"), std::string::npos) << out;
    EXPECT_EQ(vsktest::readFileText(victim), "precious");
    EXPECT_TRUE(vsktest::isSymlink(folder + "/link"));
    // Exactly the two starting entries remain, so neither run left a temporary file in the folder.
    EXPECT_EQ(vsktest::folderEntries(folder), (std::set<std::string>{"link", "result"})) << "no temporary left";
}

}  // namespace
