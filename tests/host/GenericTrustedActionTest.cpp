// GenericTrusted tokens through the C table: the three layouts and their HMAC
// over the capability canonical form against the openssl command line, the
// secure user-capabilities-cache rule, passport binding, what changes of a
// document keep or break a token, malformed tokens by region, a rotated key,
// and a passport ID that never reaches the trace log.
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

const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<capabilities>\n  <userCapabilities>\n"
    "    <item id=\"1\" kind=\"run\">canRun</item>\n    <item>canEdit</item>\n  </userCapabilities>\n"
    "</capabilities>\n";
// The canonical form of kDocument: each item's text followed by a colon, in document order.
// Attributes, indentation and the XML declaration leave no mark on it.
const std::string kForm = "canRun:canEdit:";
const std::string kPassport = "passport-Q7x-9931";

// An empty string field or a false secureCache leaves its element out of the XML, so the action's
// own default applies.
struct Settings {
    std::string version, digest, passport;
    bool secureCache = false;
    std::string xml() const {
        std::string s;
        if (!version.empty()) s += "<version>" + version + "</version>";
        if (!passport.empty()) s += "<passportID>" + passport + "</passportID>";
        if (!digest.empty()) s += vsktest::digestXml(digest);
        if (secureCache)
            s += "<configuration><EnableSecureUserCapabilitiesCache>true</EnableSecureUserCapabilitiesCache>"
                 "</configuration>";
        return s;
    }
};

// Maps the table's digest names to openssl's. Every other name, including the empty one and
// "SHA1", falls back to SHA1.
const char* opensslName(const std::string& tableName) {
    if (tableName == "SHA-224") return "SHA224";
    if (tableName == "SHA-256") return "SHA256";
    if (tableName == "SHA-384") return "SHA384";
    if (tableName == "SHA-512") return "SHA512";
    return "SHA1";
}

class GenericTrustedActionTest : public CSKHostTest {
protected:
    ProviderSessionHandle trustedSession(const Settings& settings) { return session("GenericTrusted", settings.xml()); }
    std::string make(ProviderSessionHandle s, const std::string& document = kDocument) {
        std::string token, error;
        // Every caller expects protect to succeed; the returned token is base64 text.
        EXPECT_EQ(protect(s, document, &token, &error), 0) << error;
        return token;
    }
    // Unprotect: the document first, the token text in the output descriptor.
    int32_t check(ProviderSessionHandle s, const std::string& token, const std::string& document = kDocument,
                  std::string* error = nullptr) {
        return verifyOnly(s, document, token, error);
    }
    // A token laid out by hand, its HMAC from the command line with the key
    // the identifier names (every key here is an AES-256 key, the current
    // cipher's key length).
    std::string handLaid(int version, const std::string& name, const std::string& id, const std::string& form = kForm,
                         const std::string& passport = kPassport, const std::string& keyId = "") {
        // The key comes from the shared store by identifier. keyId lets the HMAC key differ from
        // the identifier written into the token.
        const std::string key = vsktest::sharedCSKKeyFor(keyId.empty() ? id : keyId);
        EXPECT_EQ(key.size(), 64u) << "no key of the store has this identifier";
        // HMAC input: the version byte, the fixed text GenericTrustedSession and the form, plus
        // the passport ID for version 3 only.
        std::string data = std::string(1, static_cast<char>(version)) + "GenericTrustedSession" + form;
        if (version == 3) data += passport;
        // Version 1 always uses SHA1, whatever name is given.
        const std::string mac = vsktest::opensslMac(version == 1 ? "SHA1" : opensslName(name), key, data, install.root());
        std::string token(1, static_cast<char>(version));
        // Version 1 has no digest name; other versions add the name's length as four little-endian
        // bytes, then the name. The identifier's length and bytes follow, then the HMAC.
        if (version != 1) token += le32(static_cast<uint32_t>(name.size())) + name;
        return token + le32(static_cast<uint32_t>(id.size())) + id + mac;
    }
    // Skips the version byte, then, except for version 1, the name length and the name, then the
    // identifier's length. For a version 2 token naming SHA-256 the identifier starts at 1 + 4 + 7
    // + 4 = 16. Only the low byte of the name length is read, and the identifier is taken as 20
    // bytes.
    static std::string idOf(const std::string& decoded) {
        size_t at = 1;
        if (decoded[0] != 1) at += 4 + (static_cast<unsigned char>(decoded[1]));
        return decoded.substr(at + 4, 20);
    }
};

TEST_F(GenericTrustedActionTest, TokensMatchTheCommandLineByteForByte) {
    struct Case {
        Settings settings;
        int version;
        std::string name;
    } cases[] = {
        {{"1", "", "", false}, 1, ""},
        {{"1", "SHA-512", "", false}, 1, ""},  // version 1 ignores the configured digest
        {{"", "", "", false}, 2, "SHA1"},      // cache off: version 2, the default digest by name
        {{"2", "SHA-256", "", false}, 2, "SHA-256"},
        {{"3", "SHA-384", kPassport, false}, 3, "SHA-384"},
        {{"", "SHA-224", kPassport, true}, 3, "SHA-224"},  // cache on: version 3
        {{"3", "SHA-512", kPassport, true}, 3, "SHA-512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.settings.version + "', digest '" + c.settings.digest + "'");
        ProviderSessionHandle s = trustedSession(c.settings);
        ASSERT_NE(s, nullptr);
        size_t before = vsktest::hostAllocations();
        const std::string token = make(s);
        // One token means exactly one new block from the host allocator.
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        const std::string decoded = unbase64(token);
        ASSERT_GT(decoded.size(), 30u);
        // Re-encoding the decoded bytes must give back the token exactly: no line breaks and no
        // trailing text.
        EXPECT_EQ(token, base64(decoded)) << "plain base64, nothing after it";
        // The hand-laid token reuses the identifier the action chose, so what is compared is the
        // layout, the digest choice and the HMAC. hexOf makes a difference readable.
        EXPECT_EQ(vsktest::hexOf(decoded), vsktest::hexOf(handLaid(c.version, c.name, idOf(decoded))));
        EXPECT_EQ(check(s, token), 0);
    }
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::_writeToken1. c14nDoc:" + kForm));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::_writeToken2. base64Token:"));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: return VSK_S_OK"));
}

TEST_F(GenericTrustedActionTest, SecureCacheAcceptsOnlyPassportBoundTokens) {
    ProviderSessionHandle secure = trustedSession({"", "SHA-256", kPassport, true});
    ProviderSessionHandle open2 = trustedSession({"2", "SHA-256", kPassport, false});
    ProviderSessionHandle open3 = trustedSession({"3", "SHA-256", kPassport, false});
    ASSERT_NE(open3, nullptr);
    const std::string v2 = make(open2), v3 = make(open3);
    // With the cache on and no version set, the session writes version 3.
    EXPECT_EQ(unbase64(make(secure))[0], 3);
    EXPECT_EQ(check(secure, v3), 0);
    EXPECT_EQ(check(open2, v3), 0) << "with the cache off every version is accepted";

    std::string error, out;
    // Under the secure cache a version 2 token is refused with this id.
    EXPECT_EQ(check(secure, v2, kDocument, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957ABEAC: "), std::string::npos) << error;
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: m_enableSecureUserCapabilitiesCache is true"));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: version less than 3"));
    // Even with version 2 forced through setInfo, the secure session refuses to write such a
    // token.
    ASSERT_EQ(setInfo(secure, "<setInfoDocument><version>2</version></setInfoDocument>"), 0);
    EXPECT_EQ(protect(secure, kDocument, &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957ABEAC: "), std::string::npos) << error;
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::protectData: version less than 3"));

    // Version 3 binds the passport ID, and needs one.
    ProviderSessionHandle other = trustedSession({"3", "SHA-256", kPassport + "0", true});
    ProviderSessionHandle none = trustedSession({"3", "SHA-256", "", true});
    ASSERT_NE(none, nullptr);
    // The passport is part of the HMAC input, so a different passport gives a mismatch.
    EXPECT_EQ(check(other, v3), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: return VSK_E_CRYPTO"));
    EXPECT_EQ(protect(none, kDocument, &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-9579329A: "), std::string::npos) << error;
    EXPECT_EQ(check(none, v3, kDocument, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-9579329A: "), std::string::npos) << error;
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: no passport ID"));
}

TEST_F(GenericTrustedActionTest, OnlyTheItemTextsAndTheirOrderCount) {
    ProviderSessionHandle s = trustedSession({"3", "SHA-256", kPassport, true});
    ASSERT_NE(s, nullptr);
    const std::string token = make(s);
    struct Case {
        const char* name;
        std::string document;
        int32_t status;
    } cases[] = {
        {"re-indented, attributes reordered",
         "<capabilities><userCapabilities><item kind=\"run\" id=\"1\">canRun</item>\r\n<item>canEdit</item>"
         "</userCapabilities></capabilities>",
         0},
        {"bare list", "<userCapabilities><item>canRun</item><item>canEdit</item></userCapabilities>\n", 0},
        {"item text changed", "<userCapabilities><item>canRun</item><item>canEdiT</item></userCapabilities>\n",
         VSK_E_CRYPTO},
        {"items swapped", "<userCapabilities><item>canEdit</item><item>canRun</item></userCapabilities>\n",
         VSK_E_CRYPTO},
        {"item added", "<userCapabilities><item>canRun</item><item>canEdit</item><item>x</item></userCapabilities>\n",
         VSK_E_CRYPTO},
        // The last item's close ends the document: that item is not in the form.
        {"ends in </item>", "<userCapabilities><item>canRun</item><item>canEdit</item>", VSK_E_CRYPTO},
    };
    for (const auto& c : cases) EXPECT_EQ(check(s, token, c.document), c.status) << c.name;
    // A token made over cases[5]'s document verifies against a document holding only canRun, so
    // the last item was left out of its form.
    EXPECT_EQ(check(s, make(s, cases[5].document), "<userCapabilities><item>canRun</item></userCapabilities>\n"), 0)
        << "its form is canRun: alone";
}

TEST_F(GenericTrustedActionTest, MalformedTokensAreRefusedByRegion) {
    ProviderSessionHandle s = trustedSession({"2", "SHA-256", kPassport, false});
    ProviderSessionHandle v1Session = trustedSession({"1", "", "", false});
    ASSERT_NE(v1Session, nullptr);
    // v2: version, N, "SHA-256", D, id, 32-byte HMAC; v1: version, D, id, 20-byte HMAC.
    const std::string v2 = unbase64(make(s)), v1 = unbase64(make(v1Session));
    // 1 + 4 + 7 + 4 + 20 + 32 = 68 bytes.
    ASSERT_EQ(v2.size(), 68u);
    // 1 + 4 + 20 + 20 = 45 bytes.
    ASSERT_EQ(v1.size(), 45u);
    // In v2 the HMAC starts at byte 36: a truncation before it is a layout error, while one that
    // reaches it leaves an HMAC too short to match.
    for (size_t n = 1; n < v2.size(); ++n)
        EXPECT_EQ(check(s, base64(v2.substr(0, n))), n < 36 ? VSK_E_INVALID_TOKEN : VSK_E_CRYPTO) << "v2 length " << n;
    // In v1 the HMAC starts at byte 25.
    for (size_t n = 1; n < v1.size(); ++n)
        EXPECT_EQ(check(s, base64(v1.substr(0, n))), n < 25 ? VSK_E_INVALID_TOKEN : VSK_E_CRYPTO) << "v1 length " << n;
    // Flipping the low bit of any single byte, in any region, must make verification fail.
    for (const std::string& token : {v1, v2}) {
        for (size_t i = 0; i < token.size(); ++i) {
            std::string bad = token;
            bad[i] ^= 0x01;
            EXPECT_NE(check(s, base64(bad)), 0) << "byte " << i;
        }
    }

    // head is the version byte, the name length and "SHA-256", 12 bytes; mac is the 32 bytes from
    // offset 36.
    const std::string id = idOf(v2), mac = v2.substr(36), head = v2.substr(0, 12);
    // Worked sizes for the cases: a name length of 64 needs 5 + 64 = 69 bytes and a digest length
    // of 53 needs 12 + 4 + 53 = 69, both more than the 68 there are. The 65-byte HMAC is the 32
    // computed bytes plus 33 zeros.
    struct Case {
        const char* name;
        std::string text;
        int32_t status;
        const char* message;
    } cases[] = {
        {"not base64", "!!!!", VSK_E_BAD_ENCODING, nullptr},
        {"a lone character", "QUJDR", VSK_E_BAD_ENCODING, nullptr},
        {"decodes to nothing", "====", VSK_E_BAD_ENCODING, nullptr},
        {"version 0", base64("\x00" + v2.substr(1)), VSK_E_BAD_TOKEN_VERSION, "VSK-957ABEAC: "},
        {"version 4", base64("\x04" + v2.substr(1)), VSK_E_BAD_TOKEN_VERSION, "VSK-957ABEAC: "},
        {"name length 2^32-1", base64("\x02" + le32(0xFFFFFFFF) + v2.substr(5)), VSK_E_INVALID_TOKEN, nullptr},
        {"name length past the token", base64("\x02" + le32(64) + v2.substr(5)), VSK_E_INVALID_TOKEN, nullptr},
        {"unknown name", base64("\x02" + le32(3) + "MD5" + v2.substr(12)), VSK_E_CRYPTO, "VSK-957B3BF7: "},
        {"lower-case name", base64("\x02" + le32(7) + "sha-256" + v2.substr(12)), VSK_E_CRYPTO, "VSK-957B3BF7: "},
        {"CSK digest length 2^32-1", base64(head + le32(0xFFFFFFFF) + id + mac), VSK_E_INVALID_TOKEN, nullptr},
        {"CSK digest length past the token", base64(head + le32(53) + id + mac), VSK_E_INVALID_TOKEN, nullptr},
        {"unknown CSK", base64(head + le32(20) + std::string(20, '\x5a') + mac), VSK_E_INVALID_TOKEN, nullptr},
        {"HMAC of 65 bytes", base64(v2 + std::string(33, '\0')), VSK_E_INVALID_TOKEN, nullptr},
        // A longer stored value passes when it begins with the computed one.
        {"HMAC of 64 bytes", base64(v2 + std::string(32, '\0')), 0, nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(check(s, c.text, kDocument, &error), c.status) << c.name;
        if (c.message) {
            EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        }
    }
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: Bad Base64 encoding"));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: invalid version"));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: Bad digest algorithm size."));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: Bad CSK digest size."));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: Bad CSK digest."));
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: Bad HMAC size."));
    // An empty token and an empty document both fail with VSK_E_CRYPTO, not with a decoding error.
    EXPECT_EQ(check(s, "", kDocument), VSK_E_CRYPTO);
    EXPECT_EQ(check(s, base64(v2), ""), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::unprotectData: unprotect data invalid"));
}

TEST_F(GenericTrustedActionTest, TokenOfAKeyAddedToTheStoreVerifies) {
    ProviderSessionHandle s = trustedSession({"2", "SHA-384", "", false});
    ASSERT_NE(s, nullptr);
    // The identifier of the key the session currently protects with.
    const std::string currentId = idOf(unbase64(make(s)));
    // Returns the added key in hex, as fromHex below expects.
    const std::string newKey = vsktest::rotateSharedCSK();
    ASSERT_FALSE(newKey.empty());
    // A key's identifier is the SHA-1 of its bytes.
    const std::string key = vsktest::fromHex(newKey);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr), 1);
    const std::string newId(reinterpret_cast<char*>(digest), length);
    // Looking up the computed identifier in the store finds the new key, which bears out the
    // identifier rule.
    ASSERT_EQ(vsktest::sharedCSKKeyFor(newId), newKey);
    // Found by its identifier through a reload of the store file.
    EXPECT_EQ(check(s, base64(handLaid(2, "SHA-384", newId))), 0);
    // Names the new key in the token but computes the HMAC with the current one.
    EXPECT_EQ(check(s, base64(handLaid(2, "SHA-384", newId, kForm, kPassport, currentId))), VSK_E_CRYPTO)
        << "named key and HMAC key must agree";
}

TEST_F(GenericTrustedActionTest, PassportIDNeverReachesTheLog) {
    ProviderSessionHandle s = trustedSession({"3", "SHA-256", kPassport, true});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(check(s, make(s)), 0);
    // The trace shows *** where the passport would be.
    EXPECT_TRUE(traced("PersistentGenericTrustedAction::_writeToken3. passportID: *** + c14nDoc:" + kForm));
    // The passport text appears nowhere in the trace, not just in that line.
    EXPECT_FALSE(traced(kPassport));
}

}  // namespace
