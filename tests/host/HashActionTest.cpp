// Hash tokens through the C table: both layouts against the openssl command
// line's digests, hand-laid tokens naming each digest, and malformed tokens
// (undecodable, truncated at every length, oversized lengths, tampered).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "CSKHostFixture.h"
#include "SetInfoXml.h"
#include "TokenBytes.h"

namespace {

using vsktest::base64;
using vsktest::le32;
using vsktest::unbase64;
using vsktest::CSKHostTest;

// 15 bytes with an embedded NUL, 0x01 and 0xFE, then 50 'h' bytes, 65 in all. The length argument
// keeps the bytes past the NUL.
const std::string kData = std::string("capabilities\0\x01\xfe", 15) + std::string(50, 'h');

class HashActionTest : public CSKHostTest {
protected:
    ProviderSessionHandle hashSession(const std::string& version, const std::string& digest) {
        return session("Hash", vsktest::versionAndDigestXml(version, digest));
    }
    std::string make(ProviderSessionHandle s, const std::string& data = kData) {
        std::string token, error;
        EXPECT_EQ(protect(s, data, &token, &error), 0) << error;
        return token;
    }
    // Unprotect: the token text first, the data in the output descriptor.
    int32_t check(ProviderSessionHandle s, const std::string& token, const std::string& data = kData) {
        // The token comes first and the data second, the reverse of HMACActionTest's verify.
        return verifyOnly(s, token, data);
    }
    // The digest as the openssl command line computes it (raw bytes).
    std::string digestOf(const std::string& opensslName, const std::string& data = kData) {
        const std::string in = install.path("hash.in");
        // The data goes through a file under the install root, and the path is single-quoted for
        // the shell.
        vsktest::writeFileText(in, data);
        std::string out;
        EXPECT_EQ(vsktest::runCommand("openssl dgst -" + opensslName + " -r '" + in + "'", &out), 0);
        // With -r, openssl prints the hex digest, then a space and the file name; only the part
        // before the first space is decoded to raw bytes.
        return vsktest::fromHex(out.substr(0, out.find(' ')));
    }
    std::string version1(int index, const std::string& hash) {
        // Version 1 holds a row index byte where version 2 holds a name. The cast wraps the index
        // into one byte, so 255 becomes 0xFF.
        return std::string(1, '\x01') + static_cast<char>(index) + le32(static_cast<uint32_t>(hash.size())) + hash;
    }
    std::string version2(const std::string& name, const std::string& hash) {
        return "\x02" + le32(static_cast<uint32_t>(name.size())) + name + le32(static_cast<uint32_t>(hash.size())) +
               hash;
    }
};

TEST_F(HashActionTest, TokensMatchTheCommandLineDigests) {
    struct Case {
        std::string version, configured;
        int index;  // -1: version 2, named
        std::string name, opensslName;
    } cases[] = {
        {"", "", 0, "", "sha1"},  // the action starts on row 0
        {"1", "SHA-1", 1, "", "sha1"},
        {"1", "SHA-224", 2, "", "sha224"},
        {"1", "SHA-256", 3, "", "sha256"},
        {"1", "SHA-512", 5, "", "sha512"},
        {"2", "", -1, "SHA1", "sha1"},
        {"2", "SHA-224", -1, "SHA-224", "sha224"},
        {"2", "SHA-384", -1, "SHA-384", "sha384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "', digest '" + c.configured + "'");
        ProviderSessionHandle s = hashSession(c.version, c.configured);
        ASSERT_NE(s, nullptr);
        // Exactly one host allocation is expected, the token text.
        size_t before = vsktest::hostAllocations();
        const std::string token = make(s);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        const std::string hash = digestOf(c.opensslName);
        const std::string expected = c.index >= 0 ? version1(c.index, hash) : version2(c.name, hash);
        // The decoded bytes are compared as hex for a readable diff, then the base64 text must
        // match exactly.
        EXPECT_EQ(vsktest::hexOf(unbase64(token)), vsktest::hexOf(expected));
        EXPECT_EQ(token, base64(expected));
        EXPECT_EQ(check(s, token), 0);
    }
    // SHA-256 in version 1: 01 03, then 32 as a little-endian u32.
    EXPECT_EQ(unbase64(make(hashSession("1", "SHA-256"))).substr(0, 6), std::string("\x01\x03\x20\0\0\0", 6));
    EXPECT_TRUE(traced("PersistentHashAction::protectData: hash alg = SHA-384"));
    EXPECT_TRUE(traced("PersistentHashAction::protectData: token[1]=0x5"));
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: hashidx = 3"));
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: hash values match"));
}

TEST_F(HashActionTest, CheckUsesTheDigestTheTokenNames) {
    // The session's own settings play no part: each case below is checked against the digest its
    // token names or indexes.
    ProviderSessionHandle s = hashSession("", "");
    ASSERT_NE(s, nullptr);
    const std::string sha224 = digestOf("sha224"), sha256 = digestOf("sha256"), sha1 = digestOf("sha1");
    const std::string other = digestOf("sha224", kData + "x");
    struct Case {
        const char* name;
        std::string token;
        int32_t status;
    } cases[] = {
        {"named SHA-224", version2("SHA-224", sha224), 0},
        {"row 2 is SHA-224", version1(2, sha224), 0},
        {"named SHA-224, SHA-256 bytes", version2("SHA-224", sha256), VSK_E_HASH_MISMATCH},
        {"named SHA-256, SHA-224 bytes", version2("SHA-256", sha224), VSK_E_HASH_MISMATCH},
        {"other data", version2("SHA-224", other), VSK_E_HASH_MISMATCH},
        // A stored value passes when it begins with the computed one.
        {"longer stored value", version2("SHA-1", sha1 + "tail"), 0},
        {"shorter stored value", version2("SHA-1", sha1.substr(0, 19)), VSK_E_HASH_MISMATCH},
        // Names and rows outside the table.
        {"lower-case name", version2("sha-224", sha224), VSK_E_HASH_MISMATCH},
        {"name without dash", version2("SHA224", sha224), VSK_E_HASH_MISMATCH},
        {"long name", version2(std::string(300, 'S'), sha1), VSK_E_HASH_MISMATCH},
        {"row 6", version1(6, sha1), VSK_E_HASH_MISMATCH},
        {"row 255", version1(255, sha1), VSK_E_HASH_MISMATCH},
        {"version 0", "\x00" + version2("SHA1", sha1).substr(1), VSK_E_HASH_MISMATCH},
        {"version 3", "\x03" + version2("SHA1", sha1).substr(1), VSK_E_HASH_MISMATCH},
    };
    // Each hand-laid token is base64-encoded first, because check takes token text.
    for (const auto& c : cases) EXPECT_EQ(check(s, base64(c.token)), c.status) << c.name;
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: invalid version"));
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: hash values do not match"));
    // The token text ends at its first NUL.
    EXPECT_EQ(check(s, base64(version1(0, sha1)) + std::string("\0!!", 3)), 0);
}

TEST_F(HashActionTest, MalformedTokensAreRefusedWithoutReadingPastThem) {
    ProviderSessionHandle s = hashSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    // The v1 SHA-512 token is 2+4+64 = 70 bytes; the v2 token comes from s.
    const std::string v1 = unbase64(make(hashSession("1", "SHA-512")));
    const std::string v2 = unbase64(make(s));
    for (const std::string& token : {v1, v2}) {
        // Lengths start at 1 because an empty token text is a separate case, refused with
        // VSK_E_CRYPTO.
        for (size_t n = 1; n < token.size(); ++n)
            EXPECT_EQ(check(s, base64(token.substr(0, n))), VSK_E_HASH_MISMATCH) << "length " << n;
        for (size_t i = 0; i < token.size(); ++i) {
            std::string bad = token;
            // Flipping bit 0x40 of the version byte makes 0x41 or 0x42, and flipping a length byte
            // makes it too large. Every position must still give VSK_E_HASH_MISMATCH.
            bad[i] ^= 0x40;
            EXPECT_EQ(check(s, base64(bad)), VSK_E_HASH_MISMATCH) << "byte " << i;
        }
    }
    const std::string sha256 = digestOf("sha256");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"not base64", "@@@@"},
        {"a lone character", "AAAAA"},
        {"decodes to nothing", "===="},
        {"digest length above the token", base64("\x01\x03" + le32(33) + sha256)},
        {"digest length 2^32-1", base64("\x01\x03" + le32(0xFFFFFFFF) + sha256)},
        {"name length above the token", base64("\x02" + le32(64) + "SHA-256" + le32(32) + sha256)},
        {"name length 2^32-1", base64("\x02" + le32(0xFFFFFFFF) + "SHA-256")},
    };
    // Undecodable text, and length fields larger than the bytes that follow, all give
    // VSK_E_HASH_MISMATCH rather than a read past the token.
    for (const auto& c : cases) EXPECT_EQ(check(s, c.text), VSK_E_HASH_MISMATCH) << c.name;
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: invalid algorithm name length"));
    EXPECT_EQ(check(s, base64(v2)), 0) << "the action is still usable";
}

TEST_F(HashActionTest, RefusesMissingInputsAndBadSettings) {
    ProviderSessionHandle s = hashSession("", "");
    ASSERT_NE(s, nullptr);
    std::string out, error;
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_INVALID_DATA);
    EXPECT_TRUE(traced("protectData-hash: unprotect data invalid"));
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(kData.data())), kData.size()};
    char* e = nullptr;
    // A null output descriptor gives VSK_E_INVALID_DATA here, where the HMAC action gives
    // VSK_E_FAIL.
    EXPECT_EQ(t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_INVALID_DATA);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("protectData-hash: protectedText invalid"));
    const std::string token = make(s);
    // An empty token and empty data are each refused with VSK_E_CRYPTO, each with its own trace
    // line.
    EXPECT_EQ(check(s, "", kData), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: protectedText invalid"));
    EXPECT_EQ(check(s, token, ""), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentHashAction::unprotectData: unprotectedText invalid"));
    EXPECT_EQ(t.ProviderUnprotectData(s, nullptr, nullptr, nullptr, nullptr, &in, &e), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);

    EXPECT_EQ(setInfo(s, "<setInfoDocument><qopInfo><digestAlgs><digestAlg>MD5</digestAlg></digestAlgs>"
                         "</qopInfo></setInfoDocument>", &error),
              VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957B3BF7: "), std::string::npos) << error;
    EXPECT_LT(setInfo(s, "<setInfoDocument><version>3</version></setInfoDocument>", &error), 0);
    // Tokens still start 01 00, version 1 on row 0, so neither failed document changed the
    // settings.
    EXPECT_EQ(unbase64(make(s)).substr(0, 2), std::string("\x01\x00", 2)) << "failed documents changed nothing";
}

}  // namespace
