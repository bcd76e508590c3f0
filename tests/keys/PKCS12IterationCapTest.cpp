// The key derivation work a keystore may ask for: files the openssl command
// line makes at the largest accepted iteration count load, one iteration
// more is refused before any derivation runs.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "core/ProviderConfiguration.h"
#include "keys/PKCS12Keystore.h"

namespace {

// Largest iteration count a keystore may ask for; the cases below use it and one more.
constexpr long kCap = 100000;

class PKCS12IterationCapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ProviderConfiguration::initialiseCrypto();  // the legacy ciphers
        s_install = new vsktest::TempInstall();
        const std::string key = path("id.key"), cert = path("id.pem");
        // One self-signed P-256 identity with an unencrypted key, made once and exported again for
        // every case below.
        ASSERT_EQ(0, vsktest::runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                                         " -subj /CN=Cap -keyout '" + key + "' -out '" + cert + "' 2>&1"));
    }
    static void TearDownTestSuite() {
        delete s_install;
        s_install = nullptr;
    }
    static std::string path(const std::string& name) { return s_install->path("configuration/" + name); }

    static vsktest::TempInstall* s_install;
};

vsktest::TempInstall* PKCS12IterationCapTest::s_install = nullptr;

TEST_F(PKCS12IterationCapTest, LoadsUpToTheCapAndRefusesBeyondIt) {
    // Cases at the cap load whatever the encryption and MAC options. One iteration more is refused
    // under the default, legacy and unencrypted-bag layouts alike, so the count is checked
    // whichever part of the file carries it.
    struct Case {
        long iterations;
        const char* options;
        bool loads;
    } cases[] = {
        {2048, "", true},
        {kCap, "", true},
        {kCap, "-legacy", true},
        {kCap, "-macalg sha512 -certpbe NONE", true},
        {kCap + 1, "", false},
        {kCap + 1, "-legacy", false},
        {kCap + 1, "-certpbe NONE -keypbe NONE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.iterations) + " " + c.options);
        // Every case overwrites the same file, so each keystore below sees only the file just
        // exported.
        const std::string file = path("cap.p12");
        ASSERT_EQ(0, vsktest::runCommand("openssl pkcs12 -export -in '" + path("id.pem") + "' -inkey '" +
                                         path("id.key") + "' -name encryption -passout pass:pw -iter " +
                                         std::to_string(c.iterations) + " " + c.options + " -out '" + file +
                                         "' 2>&1"));
        PKCS12Keystore keystore(file, "pw");
        // Loading is the step that must refuse. The key is looked up only when the load should
        // succeed, and then the exported pair must be reachable under the encryption alias.
        EXPECT_EQ(c.loads ? 0 : -13, keystore.loadKeystore().code());
        if (c.loads) {
            EXPECT_TRUE(keystore.getPrivateKey(PKCS12Keystore::kEncryptionAlias));
        }
    }
}

}  // namespace
