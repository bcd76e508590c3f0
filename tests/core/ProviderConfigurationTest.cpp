// The FIPS policy is fixed once per process, so every case runs in a child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/ProviderConfiguration.h"

namespace {

// Bits reported by the child: 1 FIPS on, 2 option on, 4 default digest SHA-256.
int policyInChild(const char* fileContent, bool concurrent = false) {
    // Each case runs in a fork, so the policy that is fixed once per process is decided afresh in
    // the child from the file it writes. The parent's own policy is never touched.
    pid_t child = fork();
    if (child == 0) {
        vsktest::TempInstall install;
        // A null fileContent leaves the policy file absent, which is the "no file" case.
        if (fileContent) vsktest::writeFileText(install.path("configuration/FIPS.mode"), fileContent);
        ProviderConfiguration::initialiseCrypto();
        // Eight threads ask at once. The child exits with 100 if any answer differs from the
        // first, which would show that the first-call set-up ran more than once or was seen half
        // done.
        if (concurrent) {
            std::vector<std::thread> threads;
            std::vector<int> seen(8);
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] { seen[i] = ProviderConfiguration::isFipsEnabled() ? 1 : 0; });
            for (auto& t : threads) t.join();
            for (int v : seen)
                if (v != seen[0]) _exit(100);
        }
        // The three results are packed into the exit status. For example, FIPS on and a SHA-256
        // default digest with the option off gives 1 | 4 = 5.
        int bits = (ProviderConfiguration::isFipsEnabled() ? 1 : 0) |
                   (ProviderConfiguration::rejectNonFipsJavaScriptHashes() ? 2 : 0) |
                   (EVP_MD_get_type(ProviderConfiguration::defaultDigest()) == NID_sha256 ? 4 : 0);
        // The file is read once: replacing it changes nothing.
        vsktest::writeFileText(install.path("configuration/FIPS.mode"), "RejectNonFipsJavaScriptHashes=false\n");
        // Exit 101 means the option changed after the file was rewritten, which would mean the
        // file was read again.
        if (ProviderConfiguration::rejectNonFipsJavaScriptHashes() != ((bits & 2) != 0)) _exit(101);
        _exit(bits);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed or was killed by a signal returns -1, which matches no expected mask.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With no file, everything is off (0). Any file, even an empty one, turns on FIPS and SHA-256.
// Only the value false, in any case and with blanks around it, turns the option off; "no",
// comments and unknown keys leave it on.
TEST(FipsPolicyTest, FileDecidesPolicyOptionAndDefaultDigest) {
    struct Case {
        const char* name;
        const char* content;
        int bits;
    } cases[] = {
        {"no file", nullptr, 0},
        {"empty file", "", 1 | 2 | 4},
        {"false with blanks", "  RejectNonFipsJavaScriptHashes  =  false \r\n", 1 | 4},
        {"FALSE upper case", "RejectNonFipsJavaScriptHashes=FALSE", 1 | 4},
        {"no leaves it on", "RejectNonFipsJavaScriptHashes = no\n", 1 | 2 | 4},
        {"unknown keys and lines", "# comment\nOther=false\nno equals here\n", 1 | 2 | 4},
    };
    for (const auto& c : cases) EXPECT_EQ(policyInChild(c.content), c.bits) << c.name;
}

TEST(FipsPolicyTest, ConcurrentFirstCallsAgree) { EXPECT_EQ(policyInChild("", true), 1 | 2 | 4); }

// The child exits 0 only when the log holds the expected record and a tab-delimited audit field.
// This is checked both with and without a policy file.
TEST(FipsPolicyTest, PolicyInForceAtStartWritesAnAuditRecord) {
    for (bool policyFile : {true, false}) {
        SCOPED_TRACE(policyFile ? "policy file" : "no policy file");
        pid_t child = fork();
        if (child == 0) {
            vsktest::TempInstall install;
            if (policyFile) vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
            // The first policy query on its own must be enough to write the record.
            ProviderConfiguration::isFipsEnabled();
            std::string log = vsktest::readFileText(install.path("logs/vskprovider.log"));
            const char* record = policyFile ? "FIPS mode is enabled" : "FIPS mode is not enabled (no policy file ";
            _exit(log.find(record) != std::string::npos && log.find("\taudit\t") != std::string::npos ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(InitialiseCryptoTest, LegacyAlgorithmsAreAvailable) {
    ProviderConfiguration::initialiseCrypto();
    // Each name must be fetchable from the default library context once initialised, including
    // legacy-provider ciphers such as RC2-40-CBC and BF-CBC. Each fetched cipher is freed.
    for (const char* name : {"RC2-40-CBC", "RC4", "DES-CBC", "BF-CBC", "CAST5-CBC", "AES-256-CBC", "DES-EDE3-CBC"}) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EXPECT_NE(cipher, nullptr) << name;
        EVP_CIPHER_free(cipher);
    }
}

}  // namespace
