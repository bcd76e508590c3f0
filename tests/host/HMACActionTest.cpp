// CSKHMAC tokens through the C table: exact bytes against the openssl command
// line, version detection, tampering, truncation, FIPS against normal mode and
// key rotation, each across processes where the mode or the store is fixed
// per process.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CSKHostFixture.h"
#include "SetInfoXml.h"
#include "TokenBytes.h"

namespace {

using vsktest::le32;
using vsktest::CSKHostTest;

const std::string kData = std::string("Report/Folder\0\x01\xff", 16) + std::string(48, 'd');

class HMACActionTest : public CSKHostTest {
protected:
    // Both settings go through versionAndDigestXml; with the empty defaults the session makes
    // version 1 tokens, as the first row of the case table below expects.
    ProviderSessionHandle hmacSession(const std::string& version = "", const std::string& digest = "") {
        return session("CSKHMAC", vsktest::versionAndDigestXml(version, digest));
    }
    // The token is returned whatever protect left in it, so a failed protect is recorded here and
    // then shows again as mismatches in the caller's later comparisons.
    std::string make(ProviderSessionHandle s, const std::string& data = kData) {
        std::string token, error;
        EXPECT_EQ(protect(s, data, &token, &error), 0) << error;
        return token;
    }
    // The HMAC action's verifyOnly takes the data first and the token second; HashActionTest's
    // check passes them in the opposite order.
    int32_t verify(ProviderSessionHandle s, const std::string& token, const std::string& data = kData) {
        return verifyOnly(s, data, token);
    }
    // The token laid out by hand: the key found by the token's identifier,
    // the HMAC from the command line (every key here is an AES-256 key, the
    // current cipher's key length).
    std::string handLaid(int version, const std::string& id, const std::string& name, const std::string& macDigest,
                         const std::string& data = kData) {
        // Any size other than 64 characters is reported as an identifier the store does not hold,
        // and the MAC below is then computed with that wrong key.
        std::string key = vsktest::sharedCSKKeyFor(id);
        EXPECT_EQ(key.size(), 64u) << "no key of the store has this identifier";
        // The MAC is computed by the openssl command line under the install root, so the
        // comparison does not depend on the provider's own HMAC code.
        std::string mac = vsktest::opensslMac(macDigest, key, data, install.root());
        // Version 1 has no version byte and no digest name: a little-endian u32 identifier length,
        // the identifier, then the raw MAC to the end. With a 20-byte identifier the first four
        // bytes are 14 00 00 00.
        if (version == 1) return le32(static_cast<uint32_t>(id.size())) + id + mac;
        return "\x02" + le32(static_cast<uint32_t>(id.size())) + id + le32(static_cast<uint32_t>(name.size())) +
               name + le32(static_cast<uint32_t>(mac.size())) + mac;
    }
    // A version 1 token starts with the length byte 0x14, never 2, so the first byte picks the
    // offset: 5 past the version byte and length, or 4 past the length alone. Every identifier is
    // taken as 20 bytes, the length the prefix check below expects.
    static std::string idOf(const std::string& token) { return token.substr(token[0] == 2 ? 5 : 4, 20); }
};

TEST_F(HMACActionTest, TokensMatchTheCommandLineByteForByte) {
    struct Case {
        std::string version, configured;  // settings
        int tokenVersion;
        std::string name, macDigest;      // name in the token, openssl digest
    } cases[] = {
        {"", "", 1, "", "SHA1"},
        {"1", "SHA-512", 1, "", "SHA1"},  // version 1 ignores the configured digest
        {"2", "", 2, "SHA1", "SHA1"},     // no digest configured: the default, by its table name
        {"2", "SHA1", 2, "SHA1", "SHA1"},
        {"2", "SHA-1", 2, "SHA-1", "SHA1"},
        {"2", "SHA-224", 2, "SHA-224", "SHA224"},
        {"2", "SHA-256", 2, "SHA-256", "SHA256"},
        {"2", "SHA-384", 2, "SHA-384", "SHA384"},
        {"2", "SHA-512", 2, "SHA-512", "SHA512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "', digest '" + c.configured + "'");
        ProviderSessionHandle s = hmacSession(c.version, c.configured);
        ASSERT_NE(s, nullptr);
        // Counting host allocations around make shows that exactly one buffer, the token, came
        // from the host allocator.
        size_t before = vsktest::hostAllocations();
        std::string token = make(s);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        // 25 bytes are the v2 header (version byte and u32 length) plus the 20-byte identifier;
        // both layouts must be at least that long.
        ASSERT_GE(token.size(), 25u);
        EXPECT_EQ(token.substr(0, c.tokenVersion == 1 ? 4 : 5),
                  c.tokenVersion == 1 ? std::string("\x14\0\0\0", 4) : std::string("\x02\x14\0\0\0", 5));
        // Hex strings make a failing comparison readable. The identifier is read back from the
        // token, so the hand-laid copy uses the same key the action picked.
        EXPECT_EQ(vsktest::hexOf(token), vsktest::hexOf(handLaid(c.tokenVersion, idOf(token), c.name, c.macDigest)));
        EXPECT_EQ(verify(s, token), 0);
    }
    // Each trace line comes from a row above: the default v1 row, the SHA-384 row, and the SHA-224
    // row's verify.
    EXPECT_TRUE(traced("PersistentHMACAction::createToken1 - create version 1 token using default algorithm"));
    EXPECT_TRUE(traced("PersistentHMACAction::createToken2 - create version 2 token using algorithm: SHA-384"));
    EXPECT_TRUE(traced("PersistentHMACAction::verifyToken1 - verify version 1 token using default algorithm"));
    EXPECT_TRUE(traced("PersistentHMACAction::verifyToken2 - verify version 2 token using algorithm: SHA-224"));
}

TEST_F(HMACActionTest, CheckUsesTheDigestTheTokenNames) {
    // The session is configured for SHA-256, yet each hand-laid token below verifies with the
    // digest it names, and a version 1 token still verifies with SHA-1.
    ProviderSessionHandle s = hmacSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    const std::string id = idOf(make(s));
    EXPECT_EQ(verify(s, handLaid(2, id, "SHA-1", "SHA1")), 0);
    EXPECT_EQ(verify(s, handLaid(2, id, "SHA-512", "SHA512")), 0);
    EXPECT_EQ(verify(s, handLaid(1, id, "", "SHA1")), 0);
    // Names outside the table, exact and case-sensitive, never verify.
    EXPECT_EQ(verify(s, handLaid(2, id, "sha-256", "SHA256")), VSK_E_VERIFY_FAILED);
    EXPECT_EQ(verify(s, handLaid(2, id, "SHA256", "SHA256")), VSK_E_VERIFY_FAILED);
    EXPECT_EQ(verify(s, handLaid(2, id, "MD5", "MD5")), VSK_E_VERIFY_FAILED);
    // A 300-byte name is outside the table and fails like the misspelled names, with no crash or
    // crypto error.
    EXPECT_EQ(verify(s, handLaid(2, id, std::string(300, 'S'), "SHA1")), VSK_E_VERIFY_FAILED);
}

TEST_F(HMACActionTest, VersionIsDetectedFromTheFirstFourBytes) {
    ProviderSessionHandle s = hmacSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    // The version 1 token comes from a second, default session but is checked with s, because
    // verification reads the version from the token rather than from the session.
    const std::string v1 = make(hmacSession());
    const std::string v2 = make(s);
    struct Case {
        const char* name;
        std::string token;
        int32_t status;
    } cases[] = {
        // 0x14 followed by a non-zero byte is version 20.
        {"0x14 then non-zero", std::string("\x14\x01", 2) + v1.substr(2), VSK_E_CRYPTO},
        {"version 3", "\x03" + v2.substr(1), VSK_E_CRYPTO},
        {"version 20 from a v2 layout", "\x14" + v2.substr(1), VSK_E_CRYPTO},
        {"all zero", std::string(v1.size(), '\0'), VSK_E_CRYPTO},
        // Version 1 read from the first byte: its length field is then 0x1401.
        {"version byte 1 before a v2 layout", "\x01" + v2.substr(1), VSK_E_VERIFY_FAILED},
    };
    // Tokens with unknown versions give VSK_E_CRYPTO. The last row is read as version 1 with
    // length 0x1401 = 5121, far beyond the token, and gives VSK_E_VERIFY_FAILED instead.
    for (const auto& c : cases) EXPECT_EQ(verify(s, c.token), c.status) << c.name;
    EXPECT_TRUE(traced("PersistentHMACAction::unprotectData: unsupported token version."));
}

TEST_F(HMACActionTest, TamperedTokenOrDataNeverVerifies) {
    ProviderSessionHandle s = hmacSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    for (const std::string& token : {make(hmacSession()), make(s)}) {
        // The MAC is the tail: 32 bytes for SHA-256 in v2, 20 for the default SHA-1 in v1. A
        // 44-byte v1 token therefore has macStart 24.
        const size_t macStart = token.size() - (token[0] == 2 ? 32 : 20);
        for (size_t i = 0; i < token.size(); ++i) {
            std::string bad = token;
            bad[i] ^= 0x01;
            int32_t status = verify(s, bad);
            // Flipping a header or identifier byte can change the version, a length or the key
            // looked up, so any nonzero status is accepted there. Only a MAC byte must give
            // exactly VSK_E_VERIFY_FAILED.
            if (i >= macStart) EXPECT_EQ(status, VSK_E_VERIFY_FAILED) << "HMAC byte " << i;
            else EXPECT_NE(status, 0) << "byte " << i;
        }
        // The tampered positions cover the first byte, one byte inside the 'd' run, and the last
        // byte (63).
        for (size_t i : {size_t(0), size_t(17), kData.size() - 1}) {
            std::string data = kData;
            data[i] ^= 0x80;
            EXPECT_EQ(verify(s, token, data), VSK_E_VERIFY_FAILED) << "data byte " << i;
        }
        // Appending a single byte to the data breaks the MAC just as changing a byte does.
        EXPECT_EQ(verify(s, token, kData + "x"), VSK_E_VERIFY_FAILED);
        EXPECT_EQ(verify(s, token), 0) << "the action is still usable";
    }
    // Version 1 takes the rest of the token as its HMAC.
    EXPECT_EQ(verify(s, make(hmacSession()) + "x"), VSK_E_VERIFY_FAILED);
}

TEST_F(HMACActionTest, TruncatedTokenIsRefusedAtEveryLength) {
    ProviderSessionHandle s = hmacSession("2", "SHA-512");
    ASSERT_NE(s, nullptr);
    // A v2 SHA-512 token is 5+20+4+7+4+64 = 104 bytes. Every shorter prefix, down to the empty
    // string, must give VSK_E_VERIFY_FAILED rather than a crypto error.
    for (const std::string& token : {make(hmacSession()), make(s)}) {
        for (size_t n = 0; n < token.size(); ++n)
            EXPECT_EQ(verify(s, token.substr(0, n)), VSK_E_VERIFY_FAILED) << "length " << n << " of " << token.size();
    }
}

TEST_F(HMACActionTest, TokenNamingAnUnknownCSKIsACryptoFailure) {
    ProviderSessionHandle s = hmacSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    std::string v1 = make(hmacSession()), v2 = make(s);
    // The 20 identifier bytes are overwritten at offset 4 (v1) or 5 (v2), so the rest of each
    // layout stays well formed.
    v1.replace(4, 20, 20, '\x5a');
    v2.replace(5, 20, 20, '\x5a');
    // An identifier the store lacks gives VSK_E_CRYPTO, not VSK_E_VERIFY_FAILED as tampering with
    // the MAC does.
    EXPECT_EQ(verify(s, v1), VSK_E_CRYPTO);
    EXPECT_EQ(verify(s, v2), VSK_E_CRYPTO);
}

TEST_F(HMACActionTest, RefusesMissingInputsAndBadSettings) {
    ProviderSessionHandle s = hmacSession();
    ASSERT_NE(s, nullptr);
    std::string out, error;
    // Empty input data is refused, and the output string is left empty.
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_INVALID_DATA);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(traced("PersistentHMACAction::protectData: invalid unprotect data"));
    const std::string token = make(s);
    EXPECT_EQ(call(false, s, "", &token, nullptr), VSK_E_INVALID_DATA);

    // The buffer points at kData's own bytes; the const_cast is needed only because the buffer's
    // pointer field is non-const.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(kData.data())), kData.size()};
    char* e = nullptr;
    // A null output descriptor, and below a null input, each give VSK_E_FAIL with an error
    // document returned through e.
    EXPECT_EQ(t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_EQ(t.ProviderProtectData(s, nullptr, nullptr, nullptr, nullptr, &in, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_EQ(t.ProviderUnprotectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);

    // An unknown digest name is refused with VSK_E_CRYPTO, and the error text quotes the name.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><qopInfo><digestAlgs><digestAlg>SHA-257</digestAlg></digestAlgs>"
                         "</qopInfo></setInfoDocument>", &error),
              VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957B3BF7: "), std::string::npos) << error;
    EXPECT_NE(error.find("SHA-257"), std::string::npos) << error;
    EXPECT_LT(setInfo(s, "<setInfoDocument><version>3</version></setInfoDocument>", &error), 0);
    EXPECT_LT(setInfo(s, "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>", &error), 0);
    // The failed documents left the action as it was.
    EXPECT_EQ(make(s).substr(0, 4), std::string("\x14\0\0\0", 4));
}

// --- Across processes -------------------------------------------------------

const char kRoleVariable[] = "VSKTEST_HMAC_ROLE";

using vsktest::sharedFile;

void expectChildPasses(const std::string& test, const std::string& role) {
    // The child runs only the one named HMACActionChildTest test, with VSKTEST_HMAC_ROLE set to
    // the role.
    vsktest::expectChildPasses("HMACActionChildTest." + test, std::string(kRoleVariable) + "=" + role);
}

// Run only by the tests below, each in a fresh process.
class HMACActionChildTest : public HMACActionTest {
protected:
    // The role is checked before the base SetUp, so in an ordinary run these tests skip without
    // building the fixture.
    void SetUp() override {
        const char* role = std::getenv(kRoleVariable);
        if (!role) GTEST_SKIP() << "runs in a child process of another test";
        m_role = role;
        HMACActionTest::SetUp();
    }
    std::string m_role;
};

TEST_F(HMACActionChildTest, FipsMode) {
    // The policy is read once, at the first use after this.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
    ProviderSessionHandle v1 = hmacSession(), v2 = hmacSession("2");
    ASSERT_NE(v1, nullptr);
    if (m_role == "fips-make") {
        const std::string token = make(v1);
        // 56 = 4 length bytes + 20 identifier bytes + 32 MAC bytes, the size of a SHA-256 MAC.
        ASSERT_EQ(token.size(), 4u + 20 + 32) << "SHA-256 is the default digest";
        EXPECT_EQ(vsktest::hexOf(token), vsktest::hexOf(handLaid(1, idOf(token), "", "SHA256")));
        EXPECT_EQ(verify(v1, token), 0);
        const std::string named = make(v2);
        // Offset 25 is just past the version byte, identifier length and identifier: a 7-byte name
        // length, then "SHA-256".
        EXPECT_EQ(named.substr(25, 11), le32(7) + "SHA-256") << "the default digest, named";
        EXPECT_EQ(verify(v2, named), 0);
        vsktest::writeFileText(sharedFile("hmac-fips.bin"), token);
    } else {
        // The fips-check role reads the normal-mode token the parent wrote before starting this
        // child.
        EXPECT_EQ(verify(v1, vsktest::readFileText(sharedFile("hmac-normal.bin"))), VSK_E_VERIFY_FAILED);
    }
}

TEST_F(HMACActionTest, VersionOneTokensDoNotCrossBetweenFipsAndNormalMode) {
    // The order matters: the first child writes hmac-fips.bin for this process, and this process
    // writes hmac-normal.bin before the second child reads it.
    expectChildPasses("FipsMode", "fips-make");
    ProviderSessionHandle s = hmacSession();
    ASSERT_NE(s, nullptr);
    const std::string fipsToken = vsktest::readFileText(sharedFile("hmac-fips.bin"));
    ASSERT_EQ(fipsToken.size(), 56u);
    EXPECT_EQ(verify(s, fipsToken), VSK_E_VERIFY_FAILED);

    const std::string token = make(s);
    // Here the v1 token carries a 20-byte SHA-1 MAC, 44 bytes in all against 56 under FIPS.
    EXPECT_EQ(token.size(), 4u + 20 + 20);
    EXPECT_EQ(verify(s, token), 0);
    vsktest::writeFileText(sharedFile("hmac-normal.bin"), token);
    expectChildPasses("FipsMode", "fips-check");
}

TEST_F(HMACActionChildTest, AfterRotation) {
    // This process loads the rotated file: the new key is its current CSK.
    ProviderSessionHandle v1 = hmacSession(), v2 = hmacSession("2", "SHA-384");
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(verify(v1, vsktest::readFileText(sharedFile("hmac-old-v1.bin"))), 0);
    EXPECT_EQ(verify(v2, vsktest::readFileText(sharedFile("hmac-old-v2.bin"))), 0);
    const std::string fresh = make(v2);
    // Each entry of sharedCSKKeys is compared by its text after the first space, which must equal
    // the key found for the fresh token's identifier.
    const std::string current = vsktest::sharedCSKKeys().at(0);
    EXPECT_EQ(vsktest::sharedCSKKeyFor(idOf(fresh)), current.substr(current.find(' ') + 1));
    vsktest::writeFileText(sharedFile("hmac-new-v2.bin"), fresh);
}

TEST_F(HMACActionTest, TokenOfARotatedOutKeyVerifiesWhileTheKeyIsInTheStore) {
    ProviderSessionHandle v1 = hmacSession(), v2 = hmacSession("2", "SHA-384");
    ASSERT_NE(v2, nullptr);
    const std::string oldV1 = make(v1), oldV2 = make(v2);
    vsktest::writeFileText(sharedFile("hmac-old-v1.bin"), oldV1);
    vsktest::writeFileText(sharedFile("hmac-old-v2.bin"), oldV2);
    const std::string newKey = vsktest::rotateSharedCSK();
    ASSERT_FALSE(newKey.empty());
    // The old v2 token's key must differ from the rotated-in key, or the checks below would not
    // tell the two keys apart.
    EXPECT_NE(vsktest::sharedCSKKeyFor(idOf(oldV2)), newKey);

    // The child verifies both old tokens and writes a fresh v2 token made with the new key.
    expectChildPasses("AfterRotation", "rotated");
    // Here the old key is still current; the new one is found in the file.
    EXPECT_EQ(verify(v1, oldV1), 0);
    EXPECT_EQ(verify(v2, oldV2), 0);
    const std::string fresh = vsktest::readFileText(sharedFile("hmac-new-v2.bin"));
    EXPECT_EQ(vsktest::sharedCSKKeyFor(idOf(fresh)), newKey);
    EXPECT_EQ(verify(v2, fresh), 0);
}

}  // namespace
