// PasswordHMAC tokens through the C table: the raw and structured forms
// against the openssl command line, the fall-back from the structured to the
// raw form, malformed tokens, FIPS against normal mode, and a password that
// never reaches the trace log.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CSKHostFixture.h"
#include "SetInfoXml.h"
#include "TokenBytes.h"

namespace {

using vsktest::le32;
using vsktest::CSKHostTest;

// The password mixes ASCII with multi-byte UTF-8 sequences, so the provider and the openssl
// command line must agree on its exact bytes, and the trace-log test searches for it verbatim.
const std::string kPassword = "pw-\xc3\xa9t\xc3\xa9-7Q!";
// The explicit length of 9 keeps the embedded NUL and the bytes after it, which a plain literal
// would cut off at the NUL; forty 'r' bytes follow, for 49 bytes in all.
const std::string kData = std::string("report\0\x01\xff", 9) + std::string(40, 'r');

// Builds the session settings: the password element, then the version and digest elements; an
// empty version or digest is handed to versionAndDigestXml as is.
std::string settings(const std::string& version, const std::string& digest, const std::string& password = kPassword) {
    return "<PasswordHMAC>" + password + "</PasswordHMAC>" + vsktest::versionAndDigestXml(version, digest);
}

class PasswordHMACActionTest : public CSKHostTest {
protected:
    // Opens a PasswordHMAC session from the three settings; with the defaults the session makes
    // structured tokens with the default digest.
    ProviderSessionHandle hmacSession(const std::string& version = "", const std::string& digest = "",
                                      const std::string& password = kPassword) {
        return session("PasswordHMAC", settings(version, digest, password));
    }
    // Protects data and returns the token. A failure is recorded with the error text but does not
    // stop the test, so a failing case yields an empty token.
    std::string make(ProviderSessionHandle s, const std::string& data = kData) {
        std::string token, error;
        EXPECT_EQ(protect(s, data, &token, &error), 0) << error;
        return token;
    }
    // Unprotect: the token first, the data in the output descriptor.
    int32_t check(ProviderSessionHandle s, const std::string& token, const std::string& data = kData) {
        return verifyOnly(s, token, data);
    }
    // The expected HMAC value from the openssl command line, keyed with the password's hex, so
    // every byte of the UTF-8 password reaches the key unchanged.
    std::string mac(const std::string& digest, const std::string& data = kData, const std::string& password = kPassword) {
        return vsktest::opensslMac(digest, vsktest::hexOf(password), data, install.root());
    }
    // Lays out a structured token: one version byte, the name length as four little-endian bytes,
    // the name, then the HMAC value. For "SHA-256" the part before the value is 1 + 4 + 7 = 12
    // bytes.
    static std::string structured(const std::string& name, const std::string& value, char version = '\x02') {
        return std::string(1, version) + le32(static_cast<uint32_t>(name.size())) + name + value;
    }
};

TEST_F(PasswordHMACActionTest, TokensMatchTheCommandLineByteForByte) {
    struct Case {
        std::string version, configured;
        std::string name, opensslDigest;  // name "" for the raw form
    } cases[] = {
        {"0", "", "", "SHA1"},
        {"0", "SHA-512", "", "SHA1"},  // the raw form always takes the default digest
        {"", "", "SHA1", "SHA1"},      // no digest configured: the default, by its table name
        {"", "SHA-1", "SHA-1", "SHA1"},
        {"", "SHA-224", "SHA-224", "SHA224"},
        {"", "SHA-256", "SHA-256", "SHA256"},
        {"", "SHA-384", "SHA-384", "SHA384"},
        {"", "SHA-512", "SHA-512", "SHA512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "', digest '" + c.configured + "'");
        ProviderSessionHandle s = hmacSession(c.version, c.configured);
        ASSERT_NE(s, nullptr);
        // Counting host allocations around one protect shows that the token is a single block from
        // the host allocator.
        size_t before = vsktest::hostAllocations();
        const std::string token = make(s);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        const std::string value = mac(c.opensslDigest);
        // Compared as hex so that a mismatch prints readable bytes; the raw form is the bare
        // value, and every other case is the structured layout around it.
        EXPECT_EQ(vsktest::hexOf(token), vsktest::hexOf(c.name.empty() ? value : structured(c.name, value)));
        EXPECT_EQ(check(s, token), 0);
    }
}

TEST_F(PasswordHMACActionTest, StructuredFormFallsBackToTheRawForm) {
    ProviderSessionHandle s = hmacSession();
    ASSERT_NE(s, nullptr);
    // The SHA-384 value is 48 bytes and the SHA-1 raw value 20 bytes; the structured cases wrap
    // the first, and the raw cases use the second as is.
    const std::string sha384 = mac("SHA384"), raw = mac("SHA1");
    struct Case {
        const char* name;
        std::string token;
        int32_t status;
    } cases[] = {
        {"structured", structured("SHA-384", sha384), 0},
        {"version byte 1", structured("SHA-384", sha384, '\x01'), 0},
        {"raw", raw, 0},
        {"value one byte short", structured("SHA-384", sha384.substr(1)), VSK_E_VERIFY_FAILED},
        {"value one byte long", structured("SHA-384", sha384 + "x"), VSK_E_VERIFY_FAILED},
        {"named digest differs", structured("SHA-512", sha384), VSK_E_VERIFY_FAILED},
        {"unknown name", structured("sha-384", sha384), VSK_E_VERIFY_FAILED},
        {"version byte 3", structured("SHA-384", sha384, '\x03'), VSK_E_VERIFY_FAILED},
        {"name length above the token", "\x02" + le32(200) + "SHA-384" + sha384, VSK_E_VERIFY_FAILED},
        {"name length 2^32-1", "\x02" + le32(0xFFFFFFFF) + "SHA1", VSK_E_VERIFY_FAILED},
        {"raw value of other data", mac("SHA1", kData + "x"), VSK_E_VERIFY_FAILED},
        {"structured under another password", structured("SHA-384", mac("SHA384", kData, "other")),
         VSK_E_VERIFY_FAILED},
    };
    // All cases share one session. The trace checks below need the lines written by the oversized
    // name length and version-3 cases.
    for (const auto& c : cases) EXPECT_EQ(check(s, c.token), c.status) << c.name;
    EXPECT_TRUE(traced("PersistentPasswordHMACAction::unprotectData: The algorithm name length is too long"));
    EXPECT_TRUE(traced("PersistentPasswordHMACAction::unprotectData: invalid version"));
    // A raw value that happens to start with 1 or 2 is still found as raw.
    for (const std::string& token : {structured("SHA-256", mac("SHA256")), raw}) {
        // Every proper prefix must fail, the empty one included; only non-zero is asked because an
        // empty token gives VSK_E_CRYPTO rather than a verify failure.
        for (size_t n = 0; n < token.size(); ++n)
            EXPECT_NE(check(s, token.substr(0, n)), 0) << "length " << n;
        for (size_t i = 0; i < token.size(); ++i) {
            std::string bad = token;
            // The low bit of each byte is flipped in turn, the version and length bytes of the
            // structured token included, and each change must end in a verify failure.
            bad[i] ^= 0x01;
            EXPECT_EQ(check(s, bad), VSK_E_VERIFY_FAILED) << "byte " << i;
        }
    }
    // The right token, checked against the data without its first byte.
    EXPECT_EQ(check(s, raw, kData.substr(1)), VSK_E_VERIFY_FAILED);
    // A fresh session with a different password rejects a token made under the test password.
    EXPECT_EQ(check(hmacSession("", "", "another"), raw), VSK_E_VERIFY_FAILED);
}

TEST_F(PasswordHMACActionTest, RefusesMissingPasswordInputsAndVersions) {
    ProviderSessionHandle s = hmacSession();
    ASSERT_NE(s, nullptr);
    const std::string token = make(s);
    std::string out, error;
    // Empty data on protect is invalid data. An empty token or empty data on unprotect, below, is
    // a crypto failure, each with its own trace line.
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_INVALID_DATA);
    EXPECT_EQ(check(s, "", kData), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentPasswordHMACAction::unprotectData: protectedText invalid"));
    EXPECT_EQ(check(s, token, ""), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentPasswordHMACAction::unprotectData: unprotectedText invalid"));
    // The descriptor points at kData's bytes without a copy; the const_cast exists only to fit the
    // descriptor's non-const pointer.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(kData.data())), kData.size()};
    char* e = nullptr;
    // With a null output descriptor the call fails with VSK_E_FAIL, and the error document holds
    // the missing-argument message.
    EXPECT_EQ(t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    // Unprotect with a null input descriptor, where the token would go, fails the same way.
    EXPECT_EQ(t.ProviderUnprotectData(s, nullptr, nullptr, nullptr, nullptr, &in, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);

    // Version 1 is accepted as a setting, but protect refuses it. Unprotect still verifies a token
    // made under the default version.
    ProviderSessionHandle v1 = hmacSession("1");
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(protect(v1, kData, &out, &error), VSK_E_UNSUPPORTED_VERSION);
    EXPECT_TRUE(traced("PersistentPasswordHMACAction::protectData: unsupported PersistentPasswordHMACAction token "
                       "version."));
    EXPECT_EQ(check(v1, token), 0) << "the check does not depend on the version setting";

    // A session opened without settings has no password. Both directions fail with the no-password
    // message.
    ProviderSessionHandle none = session("PasswordHMAC");
    ASSERT_NE(none, nullptr);
    for (bool protecting : {true, false}) {
        // For unprotect the token is the input and kData travels in the output descriptor; for
        // protect nothing is passed there.
        EXPECT_EQ(call(protecting, none, protecting ? kData : token, protecting ? nullptr : &kData, &out, &error),
                  VSK_E_CRYPTO);
        EXPECT_NE(error.find("VSK-957670C5: "), std::string::npos) << error;
    }
    // A password set later takes effect.
    ASSERT_EQ(setInfo(none, "<setInfoDocument>" + settings("", "") + "</setInfoDocument>"), 0);
    EXPECT_EQ(check(none, token), 0);
    // Not resettable: a second password in the session is refused and the first stays.
    EXPECT_EQ(setInfo(none, "<setInfoDocument>" + settings("", "", "changed") + "</setInfoDocument>"),
              VSK_E_PROPERTY_RESET);
    EXPECT_EQ(check(none, token), 0);
}

TEST_F(PasswordHMACActionTest, PasswordNeverReachesTheLogNorGetInfo) {
    ProviderSessionHandle s = hmacSession("", "SHA-256");
    ASSERT_NE(s, nullptr);
    const std::string token = make(s);
    EXPECT_EQ(check(s, token), 0);
    // Ten bytes end inside the 12-byte structured prefix of a SHA-256 token, and such a token must
    // be a verify failure.
    EXPECT_EQ(check(s, token.substr(0, 10)), VSK_E_VERIFY_FAILED);
    std::string answer;
    EXPECT_EQ(getInfo(s, "<getInfoDocument><PasswordHMAC/><version/></getInfoDocument>", &answer), 0);
    EXPECT_EQ(answer.find(kPassword), std::string::npos) << answer;
    std::string error;
    // Version 7 is refused. The error text for a settings document that carries the password must
    // not echo it.
    EXPECT_LT(setInfo(s, "<setInfoDocument>" + settings("7", "") + "</setInfoDocument>", &error), 0);
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
    // Without this positive check, an empty log would let the two negative checks below pass
    // trivially.
    EXPECT_TRUE(traced("PersistentPasswordHMACAction")) << "the log holds this test's records";
    EXPECT_FALSE(traced(kPassword));
    // The hex form is searched too, because it is the form the key takes on the openssl command
    // line.
    EXPECT_FALSE(traced(vsktest::hexOf(kPassword)));
}

// --- Across processes -------------------------------------------------------

const char kRoleVariable[] = "VSKTEST_PASSWORDHMAC_ROLE";

using vsktest::sharedFile;

class PasswordHMACActionChildTest : public PasswordHMACActionTest {
protected:
    // Skips unless the role variable is set, so this fixture runs only when
    // RawTokensDoNotCrossBetweenFipsAndNormalMode starts it in a child process.
    void SetUp() override {
        if (!std::getenv(kRoleVariable)) GTEST_SKIP() << "runs in a child process of another test";
        PasswordHMACActionTest::SetUp();
    }
};

TEST_F(PasswordHMACActionChildTest, FipsMode) {
    // The policy is read once, at the first use after this.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
    // The version 0 session makes raw tokens and the default session structured ones.
    ProviderSessionHandle raw = hmacSession("0"), named = hmacSession();
    ASSERT_NE(named, nullptr);
    const std::string token = make(raw);
    // In FIPS mode the raw token is the 32-byte SHA-256 HMAC, not the 20-byte SHA-1 one.
    EXPECT_EQ(vsktest::hexOf(token), vsktest::hexOf(mac("SHA256"))) << "SHA-256 is the default digest";
    // The first 12 bytes are version byte 2, name length 7, and "SHA-256".
    EXPECT_EQ(make(named).substr(0, 12), "\x02" + le32(7) + "SHA-256") << "the default digest, named";
    // The parent wrote its normal-mode raw token before starting this process. Under FIPS that
    // token must not verify.
    EXPECT_EQ(check(raw, vsktest::readFileText(sharedFile("passwordhmac-normal.bin"))), VSK_E_VERIFY_FAILED);
    // Leaves the FIPS token in the shared file for the parent to check in normal mode.
    vsktest::writeFileText(sharedFile("passwordhmac-fips.bin"), token);
}

TEST_F(PasswordHMACActionTest, RawTokensDoNotCrossBetweenFipsAndNormalMode) {
    ProviderSessionHandle s = hmacSession("0");
    ASSERT_NE(s, nullptr);
    const std::string token = make(s);
    // Twenty bytes is a bare SHA-1 HMAC, the normal-mode raw form.
    ASSERT_EQ(token.size(), 20u);
    vsktest::writeFileText(sharedFile("passwordhmac-normal.bin"), token);
    std::string output;
    // Runs the child test by name with the role variable set. The FIPS.mode file is written only
    // in the child, so this process stays in normal mode.
    int rc = vsktest::runInChildProcess("PasswordHMACActionChildTest.FipsMode", std::string(kRoleVariable) + "=fips",
                                        &output);
    ASSERT_EQ(rc, 0) << output;
    // A skipped child would also exit with zero. The summary line shows that the one test really
    // ran and passed.
    ASSERT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    const std::string fipsToken = vsktest::readFileText(sharedFile("passwordhmac-fips.bin"));
    ASSERT_EQ(fipsToken.size(), 32u);
    // The 32-byte FIPS raw token fails in normal mode, while this process's own 20-byte token
    // still verifies.
    EXPECT_EQ(check(s, fipsToken), VSK_E_VERIFY_FAILED);
    EXPECT_EQ(check(s, token), 0);
}

}  // namespace
