// SecureStateSign through the C table: tokens laid out by hand with HMACs
// from the openssl command line, the flags a checked token publishes, flag
// settings, tampering, truncation and oversized declared lengths.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "CSKHostFixture.h"
#include "SetInfoXml.h"
#include "StampedTokenBytes.h"

namespace {

using vsktest::base64;
using vsktest::layout;
using vsktest::le32;
using vsktest::parse;
using vsktest::readLe32;
using vsktest::unbase64;
using vsktest::CSKHostTest;

// Sixty-four bytes. The first eight hold a NUL and bytes above 0x7f, and the 56 's' bytes that
// follow show whether any step stops at the NUL: changing byte 5 (the NUL) or the last byte must
// still break verification.
const std::string kData = std::string("state\0\x01\xfe", 8) + std::string(56, 's');

// SecureStateSign tokens carry the two flag bytes.
struct Fields : vsktest::StampedFields {
    Fields() : StampedFields(true) {}
};

// Builds the settings that follow the action name. An empty flag string leaves its element out, so
// the session keeps that flag unset rather than getting an empty value; ProtectNeedsBothFlags and
// the checker session rely on this.
std::string settings(const std::string& version, const std::string& digest, const std::string& validation,
                     const std::string& external) {
    std::string s = vsktest::versionAndDigestXml(version, digest);
    if (!validation.empty()) s += "<validationFlag>" + validation + "</validationFlag>";
    if (!external.empty()) s += "<externalFlag>" + external + "</externalFlag>";
    return s;
}

// Asks for both flag settings at once; flags() reads each value out of the answer.
const char kFlagsQuery[] = "<getInfoDocument><validationFlag/><externalFlag/></getInfoDocument>";

class SecureStateSignActionTest : public CSKHostTest {
protected:
    // The defaults set both flags, which protect needs, and leave version and digest to the
    // provider's defaults: version 2 with the digest named "SHA1".
    ProviderSessionHandle ssSession(const std::string& version = "", const std::string& digest = "",
                                    const std::string& validation = "true", const std::string& external = "false") {
        return session("SecureStateSign", settings(version, digest, validation, external));
    }
    // Returns the base64 token text; a failed protect is recorded as a test failure and still
    // returns whatever came back, possibly empty.
    std::string make(ProviderSessionHandle s, const std::string& data = kData) {
        std::string token, error;
        EXPECT_EQ(protect(s, data, &token, &error), 0) << error;
        return token;
    }
    // The token first, the data in the second buffer; nothing comes back.
    int32_t verifyText(ProviderSessionHandle s, const std::string& tokenText, const std::string& data = kData,
                       std::string* error = nullptr) {
        return verifyOnly(s, tokenText, data, error);
    }
    // Takes raw token bytes, as layout() produces them, encodes them and checks them against
    // kData.
    int32_t verify(ProviderSessionHandle s, const std::string& token, std::string* error = nullptr) {
        return verifyText(s, base64(token), kData, error);
    }
    // Returns "validation/external". Each value is the text from just past "<tag>" to the next
    // '<': for validationFlag, at moves 14 + 2 = 16 characters past the tag's start, and
    // "true</validationFlag>" yields "true". When neither flag is set the result is "/".
    std::string flags(ProviderSessionHandle s) {
        std::string result, error;
        EXPECT_EQ(getInfo(s, kFlagsQuery, &result, &error), 0) << error;
        auto value = [&](const std::string& tag) {
            // An unset setting is left out of the answer.
            size_t at = result.find("<" + tag + ">");
            if (at == std::string::npos) return std::string();
            at += tag.size() + 2;
            return result.substr(at, result.find('<', at) - at);
        };
        return value("validationFlag") + "/" + value("externalFlag");
    }

    // The HMAC value of the fields over `data` by the openssl command line
    // (the store's keys are AES-256 keys: the whole key is the HMAC key).
    std::string value(const Fields& f, const std::string& macDigest, const std::string& data = kData) {
        // An empty key means the token's CSK identifier matched no key of the shared store.
        std::string key = vsktest::sharedCSKKeyFor(f.csk);
        EXPECT_EQ(key.size(), 64u) << "no key of the store has this identifier";
        // The signed fields in order: version byte, digest name (empty in version 1), stamp, salt,
        // the action name as text, the two flag bytes, then the data. The name and both flags are
        // therefore bound by the HMAC.
        std::string signedFields = std::string(1, static_cast<char>(f.version)) + f.name + f.stamp + f.salt +
                                   "SecureStateSign" + static_cast<char>(f.validation) +
                                   static_cast<char>(f.external) + data;
        // Two stages: an inner HMAC over the fields, then an outer HMAC over the data followed by
        // the inner value. These match the "digest first stage" and "digest second stage" traces
        // checked below.
        std::string inner = vsktest::opensslMac(macDigest, key, signedFields, install.root());
        return vsktest::opensslMac(macDigest, key, data + inner, install.root());
    }
    // A fresh token from `s`, parsed. Tests change one field of it at a time to build tampered or
    // hand-laid tokens.
    Fields validFields(ProviderSessionHandle s) {
        Fields f;
        EXPECT_TRUE(parse(unbase64(make(s)), f));
        return f;
    }
};

TEST_F(SecureStateSignActionTest, TokensMatchTheCommandLineByteForByte) {
    struct Case {
        std::string version, configured, validation, external;
        uint8_t tokenVersion;
        std::string name, macDigest;
    } cases[] = {
        {"", "", "true", "false", 2, "SHA1", "SHA1"},  // no digest configured: the default, by its table name
        {"1", "", "false", "true", 1, "", "SHA1"},
        {"1", "SHA-512", "true", "true", 1, "", "SHA1"},  // version 1 ignores the configured digest
        {"2", "SHA-1", "false", "false", 2, "SHA-1", "SHA1"},
        {"2", "SHA-224", "true", "false", 2, "SHA-224", "SHA224"},
        {"", "SHA-256", "false", "true", 2, "SHA-256", "SHA256"},
        {"2", "SHA-384", "true", "true", 2, "SHA-384", "SHA384"},
        {"2", "SHA-512", "false", "false", 2, "SHA-512", "SHA512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "', digest '" + c.configured + "', flags " + c.validation + "/" +
                     c.external);
        ProviderSessionHandle s = ssSession(c.version, c.configured, c.validation, c.external);
        ASSERT_NE(s, nullptr);
        size_t before = vsktest::hostAllocations();
        const std::string text = make(s);
        // Exactly one host allocation per protect: the returned token.
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        Fields f;
        ASSERT_TRUE(parse(unbase64(text), f)) << text;
        EXPECT_EQ(f.version, c.tokenVersion);
        EXPECT_EQ(f.name, c.name);
        ASSERT_EQ(f.stamp.size(), 8u);
        // The stamp is 8 bytes: the same 4 bytes written twice.
        EXPECT_EQ(f.stamp.substr(0, 4), f.stamp.substr(4)) << "low 32 bits of the time, twice";
        EXPECT_EQ(f.salt.size(), 8u);
        EXPECT_EQ(f.csk.size(), 20u);
        EXPECT_EQ(f.validation, c.validation == "true" ? 1 : 0);
        EXPECT_EQ(f.external, c.external == "true" ? 1 : 0);
        f.mac = value(f, c.macDigest);
        EXPECT_EQ(text, base64(layout(f)));
        // Fixed overhead in version 2: version byte 1, name length 4, stamp length 4 plus 8, salt
        // length 4 plus 8, CSK length 4, flags 2 and HMAC length 4, which gives 39. Version 1 has
        // no name-length field, so it is 35. For SHA-256 that is 32 + 20 + 7 + 39 = 98.
        EXPECT_EQ(layout(f).size(), f.mac.size() + f.csk.size() + (c.tokenVersion == 1 ? 35 : f.name.size() + 39));
        EXPECT_EQ(verifyText(s, text), 0);
    }
    EXPECT_TRUE(traced("protectData: validated input"));
    EXPECT_TRUE(traced("protectData: digest first stage"));
    EXPECT_TRUE(traced("protectData: digest second stage"));
}

TEST_F(SecureStateSignActionTest, CheckedTokenPublishesItsFlags) {
    ProviderSessionHandle maker = ssSession("2", "SHA-256", "true", "false");
    // The checker has neither flag nor digest configured, so its get-info starts at "/" and its
    // own protect signs under the default name "SHA1".
    ProviderSessionHandle checker = ssSession("2", "", "", "");
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(flags(checker), "/");
    const std::string token = make(maker);

    // Failures before the flags are read leave them alone.
    Fields unknownKey;
    ASSERT_TRUE(parse(unbase64(token), unknownKey));
    unknownKey.csk = std::string(20, '\x5a');
    // A CSK the store lacks fails with VSK_E_CRYPTO before the flags are read, so the published
    // flags stay unset.
    EXPECT_EQ(verify(checker, layout(unknownKey)), VSK_E_CRYPTO);
    EXPECT_EQ(flags(checker), "/");

    EXPECT_EQ(verifyText(checker, token), 0);
    EXPECT_EQ(flags(checker), "true/false");
    // A following protect signs with them.
    Fields signedWith = validFields(checker);
    EXPECT_EQ(signedWith.validation, 1);
    EXPECT_EQ(signedWith.external, 0);

    // The flags are inside the HMAC: changed flags do not verify, but they
    // are published before the check.
    for (const auto& [validation, external, published] :
         {std::tuple<uint8_t, uint8_t, const char*>{1, 1, "true/true"}, {0, 0, "false/false"}, {2, 0, "true/false"}}) {
        Fields changed = unknownKey;
        ASSERT_TRUE(parse(unbase64(token), changed));
        changed.validation = validation;
        changed.external = external;
        // Changed flag bytes break the HMAC yet are still published. A flag byte of 2 reads as
        // true.
        EXPECT_EQ(verify(checker, layout(changed)), VSK_E_VERIFY_FAILED) << published;
        EXPECT_EQ(flags(checker), published);
    }
    // A hand-laid token with a non-zero flag byte other than 1 verifies and reads as true.
    Fields two = signedWith;
    two.validation = 2;
    // signedWith came from the checker, whose name is "SHA1", so the recomputed value uses SHA1 to
    // match.
    two.mac = value(two, "SHA1");
    EXPECT_EQ(verify(checker, layout(two)), 0);
    EXPECT_EQ(flags(checker), "true/false");
}

TEST_F(SecureStateSignActionTest, ProtectNeedsBothFlags) {
    struct Case {
        const char* name;
        // The cases show the order of the checks: VSK-9572C8B2 whenever externalFlag is unset,
        // even with validation missing too; VSK-957BA8C4 only when externalFlag is set and
        // validationFlag is not.
        std::string validation, external, message;
    } cases[] = {
        {"neither", "", "", "VSK-9572C8B2: "},
        {"validation only", "true", "", "VSK-9572C8B2: "},
        {"external only", "", "false", "VSK-957BA8C4: "},
    };
    for (const auto& c : cases) {
        ProviderSessionHandle s = ssSession("", "", c.validation, c.external);
        ASSERT_NE(s, nullptr);
        std::string out, error;
        EXPECT_EQ(protect(s, kData, &out, &error), VSK_E_CRYPTO) << c.name;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    // Values compare case-sensitively: "TRUE" is not taken, and protect then lacks the flag.
    ProviderSessionHandle s = ssSession("", "", "true", "");
    std::string error, out;
    // The refused set-info returns a negative status and leaves externalFlag unset, so protect
    // fails as it would with no externalFlag.
    EXPECT_LT(setInfo(s, "<setInfoDocument><externalFlag>TRUE</externalFlag></setInfoDocument>", &error), 0);
    EXPECT_EQ(protect(s, kData, &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-9572C8B2: "), std::string::npos) << error;
}

TEST_F(SecureStateSignActionTest, HandLaidTokensVerifyWithTheDigestTheyName) {
    ProviderSessionHandle s = ssSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    Fields f = validFields(s);
    // Verification follows the digest the token names, not the session's SHA-256. "SHA1" and
    // "SHA-1" both map to SHA1.
    for (const auto& [name, macDigest] : {std::pair<std::string, std::string>{"SHA-512", "SHA512"},
                                          {"SHA1", "SHA1"},
                                          {"SHA-1", "SHA1"}}) {
        f.name = name;
        f.mac = value(f, macDigest);
        EXPECT_EQ(verify(s, layout(f)), 0) << name;
    }
    Fields v1 = f;
    v1.version = 1;
    v1.name.clear();
    v1.mac = value(v1, "SHA1");
    EXPECT_EQ(verify(s, layout(v1)), 0);
    Fields longer = v1;
    // Only as many stored bytes as the computed HMAC are compared, so trailing extra bytes pass;
    // one byte short fails.
    longer.mac += "extra";
    EXPECT_EQ(verify(s, layout(longer)), 0) << "a longer stored HMAC that begins with the value";
    Fields shorter = v1;
    shorter.mac.pop_back();
    EXPECT_EQ(verify(s, layout(shorter)), VSK_E_VERIFY_FAILED);
    // The name is signed in version 2: the same HMAC under another name fails.
    Fields renamed = f;
    renamed.name = "SHA1";
    EXPECT_EQ(verify(s, layout(renamed)), VSK_E_VERIFY_FAILED);
}

TEST_F(SecureStateSignActionTest, RefusedTokens) {
    ProviderSessionHandle s = ssSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    const Fields f = validFields(s);
    // Copies the good fields, applies one change and returns the token text.
    auto with = [&](auto change) {
        Fields g = f;
        change(g);
        return base64(layout(g));
    };
    struct Case {
        const char* name;
        std::string tokenText;
        int32_t status;
        std::string expected;  // in the error document, or in the trace
    } cases[] = {
        {"not base64", "!!!!", VSK_E_CRYPTO, "protectData: Bad Base64 encoding"},
        {"decodes to nothing", "====", VSK_E_CRYPTO, "protectData: Bad Base64 encoding"},
        {"version 3", with([](Fields& g) { g.version = 3; }), VSK_E_CRYPTO, "VSK-957ABEAC: "},
        {"version 0", with([](Fields& g) { g.version = 0; }), VSK_E_CRYPTO,
         "PersistentSecureStateSignAction::unprotectData: invalid version"},
        {"unknown name", with([](Fields& g) { g.name = "sha-256"; }), VSK_E_CRYPTO, "VSK-957B3BF7: "},
        {"long unknown name", with([](Fields& g) { g.name = std::string(300, 'S'); }), VSK_E_CRYPTO,
         "VSK-957B3BF7: "},
        {"CSK digest of 33 bytes", with([](Fields& g) { g.csk = std::string(33, 'x'); }), VSK_E_CRYPTO,
         "protectData: Bad cskid length"},
        {"unknown CSK", with([](Fields& g) { g.csk = std::string(20, '\x5a'); }), VSK_E_CRYPTO,
         "protectData: failure finding CSK"},
        {"tampered HMAC", with([](Fields& g) { g.mac[5] ^= 1; }), VSK_E_VERIFY_FAILED,
         "PersistentSecureStateSignAction::unprotectData: failed to verify HMAC"},
        {"tampered salt", with([](Fields& g) { g.salt[0] ^= 1; }), VSK_E_VERIFY_FAILED, ""},
        {"tampered time", with([](Fields& g) { g.stamp[7] ^= 1; }), VSK_E_VERIFY_FAILED, ""},
    };
    // An empty expected text means only the status is checked.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(verifyText(s, c.tokenText, kData, &error), c.status) << c.name;
        if (!c.expected.empty()) {
            EXPECT_TRUE(error.find(c.expected) != std::string::npos || traced(c.expected)) << c.name << ": " << error;
        }
    }
    std::string error;
    // The name in the message is the token's, made printable.
    verifyText(s, with([](Fields& g) { g.name = std::string("SH\x01<", 4); }), kData, &error);
    EXPECT_NE(error.find("SH?"), std::string::npos) << error;

    // Changed data never verifies; the token's text ends at a NUL.
    for (size_t i : {size_t(0), size_t(5), kData.size() - 1}) {
        std::string data = kData;
        data[i] ^= 0x80;
        EXPECT_EQ(verifyText(s, base64(layout(f)), data), VSK_E_VERIFY_FAILED) << "data byte " << i;
    }
    EXPECT_EQ(verifyText(s, base64(layout(f)), kData + "x"), VSK_E_VERIFY_FAILED);
    // Token text is read only up to a NUL, so the "!!" after it is ignored and the token verifies.
    EXPECT_EQ(verifyText(s, base64(layout(f)) + std::string(1, '\0') + "!!"), 0);
    // Token and data in the other order do not verify.
    EXPECT_NE(verifyText(s, kData, base64(layout(f))), 0);
}

TEST_F(SecureStateSignActionTest, TruncatedAndOversizedTokensAreRefused) {
    ProviderSessionHandle s = ssSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    // Covers one version 1 token and one version 2 token. Every proper prefix, from 1 byte to one
    // short, fails as VSK_E_VERIFY_FAILED rather than VSK_E_CRYPTO.
    for (ProviderSessionHandle maker : {ssSession("1"), s}) {
        const std::string token = unbase64(make(maker));
        for (size_t n = 1; n < token.size(); ++n)
            EXPECT_EQ(verify(s, token.substr(0, n)), VSK_E_VERIFY_FAILED) << "length " << n << " of " << token.size();
    }
    const std::string v2 = unbase64(make(s));
    // Offsets in the 98-byte SHA-256 token: name length at 1, stamp length at 1 + 4 + 7 = 12, salt
    // length at 12 + 4 + 8 = 24, CSK length at 24 + 4 + 8 = 36, HMAC length at 36 + 4 + 20 + 2
    // flag bytes = 62.
    const size_t name = 1, stamp = 12, salt = 24, csk = 36, mac = 62;  // offsets of the u32 fields
    // These checks confirm the layout the offsets assume ("SHA-256" is 7 bytes, the HMAC 32)
    // before any length is patched.
    ASSERT_EQ(readLe32(v2, name), 7u);
    ASSERT_EQ(readLe32(v2, mac), 32u);
    ASSERT_EQ(v2.size(), 98u) << "32 + 20 + 7 + 39";
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int32_t status;
    } cases[] = {
        {"name length 2^32-1", name, 0xFFFFFFFF, VSK_E_VERIFY_FAILED},
        {"timestamp length 9", stamp, 9, VSK_E_VERIFY_FAILED},
        {"timestamp length 4", stamp, 4, VSK_E_VERIFY_FAILED},
        {"salt length 0", salt, 0, VSK_E_VERIFY_FAILED},
        {"salt length 2^31", salt, 0x80000000, VSK_E_VERIFY_FAILED},
        {"CSK digest length 2^32-1", csk, 0xFFFFFFFF, VSK_E_CRYPTO},  // above 32 before any bound
        {"HMAC length one past the end", mac, 33, VSK_E_VERIFY_FAILED},
        {"HMAC length 2^32-1", mac, 0xFFFFFFFF, VSK_E_VERIFY_FAILED},
    };
    // Each case overwrites one little-endian u32 length. After the HMAC length field only 32 bytes
    // remain, so 33 reaches one past the end.
    for (const auto& c : cases) {
        std::string bad = v2;
        bad.replace(c.at, 4, le32(c.value));
        EXPECT_EQ(verify(s, bad), c.status) << c.what;
    }
}

TEST_F(SecureStateSignActionTest, RefusesMissingArguments) {
    ProviderSessionHandle s = ssSession();
    ASSERT_NE(s, nullptr);
    std::string out, error;
    // Empty data to protect is refused with VSK_E_CRYPTO.
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("protectData: unprotect data invalid"));
    const std::string token = make(s);
    EXPECT_EQ(call(false, s, "", &kData, nullptr), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("unprotectData: unprotect data invalid"));

    std::string in = token;
    ProviderBuffer input{reinterpret_cast<uint8_t*>(&in[0]), in.size()};
    char* e = reinterpret_cast<char*>(&in[0]);
    // A null output buffer is refused in both directions with VSK-9579329A, written to the error
    // document.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("protectData: protectedText invalid"));
    EXPECT_EQ(t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    // A data buffer with a null pointer and a non-zero size is refused with VSK-957D0A16.
    ProviderBuffer noData{nullptr, 10};
    EXPECT_EQ(t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, &noData, &e), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-957D0A16: "), std::string::npos);
    EXPECT_TRUE(traced("unprotectData: unprotectText invalid"));
    // Version 3 is refused at set-info.
    EXPECT_LT(setInfo(s, "<setInfoDocument><version>3</version></setInfoDocument>", &error), 0);

    // Verification allocates nothing from the host, where protect allocates exactly the token.
    size_t before = vsktest::hostAllocations();
    EXPECT_EQ(verifyText(s, token), 0);
    EXPECT_EQ(vsktest::hostAllocations(), before) << "checking allocates nothing from the host";
}

}  // namespace
