// UserSessionID tokens through the C table: the layout and the two-stage HMAC
// against the openssl command line, hand-laid tokens, expiry and refresh, bad
// lengths, truncation, tampering, lifetimes, the auth mode with the FIPS
// policy on and off, and key rotation across processes.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "CSKHostFixture.h"
#include "TokenBytes.h"

namespace {

using vsktest::le32;
using vsktest::readLe32;
using vsktest::CSKHostTest;

// Wall-clock seconds cut to 32 bits, the width of the expiry a token stores. Tests read it before
// and after a call to bracket the expiry the code wrote.
uint32_t now32() { return static_cast<uint32_t>(std::time(nullptr)); }

// The fields of a token, read by the table's offsets.
struct Fields {
    int version = 0;
    // expiryAgain is read from offset 9, the second half of the 8-byte timestamp. Issued tokens
    // repeat the low 32 bits of the expiry there.
    uint32_t timestampLength = 0, expiry = 0, expiryAgain = 0;
    std::string sessionId, id, name, mac;
};

// Walks the layout at fixed offsets: version at 0, timestamp length at 1, timestamp at 5, session
// ID length at 13 and the ID at 17, then length-prefixed fields from 27 on. The fixed 27 and the
// reads at 5 and 9 hold only for an 8-byte timestamp and a 10-byte session ID, so tokens with
// other lengths must not come here. Example, a version 2 SHA-1 token: 27, plus 4+20 for the
// identifier, 4+4 for "SHA1" and 4+20 for the HMAC, ends at 83.
Fields fieldsOf(const std::string& token) {
    Fields f;
    f.version = static_cast<unsigned char>(token.at(0));
    f.timestampLength = readLe32(token, 1);
    f.expiry = readLe32(token, 5);
    f.expiryAgain = readLe32(token, 9);
    f.sessionId = token.substr(17, readLe32(token, 13));
    size_t at = 27;
    f.id = token.substr(at + 4, readLe32(token, at));
    at += 4 + f.id.size();
    // Only version 2 carries the digest name. Any other version byte goes straight from the
    // identifier to the HMAC.
    if (f.version == 2) {
        f.name = token.substr(at + 4, readLe32(token, at));
        at += 4 + f.name.size();
    }
    f.mac = token.substr(at + 4, readLe32(token, at));
    EXPECT_EQ(at + 4 + f.mac.size(), token.size()) << "nothing follows the HMAC";
    return f;
}

// A token laid out by hand. Field lengths can be overridden to make bad ones.
struct Layout {
    int version = 2;
    uint32_t expiry = 0;
    std::string sessionId = "0123456789";
    std::string id, name = "SHA-256", mac;
    // The declared timestamp length. bytes() writes exactly this many expiry bytes, so changing it
    // also changes the field's real size.
    uint32_t timestampLength = 8;
    int64_t sessionIdLength = -1, idLength = -1, nameLength = -1, macLength = -1;  // -1: the real one

    // Serialises in the order fieldsOf reads: version, timestamp length and bytes, then each field
    // behind a little-endian 32-bit length.
    std::string bytes() const {
        // A forced length of 0 or more is written in place of the real one while the field's bytes
        // stay as they are, so the declared size and the actual size can disagree.
        auto length = [](int64_t forced, const std::string& s) {
            return le32(forced >= 0 ? static_cast<uint32_t>(forced) : static_cast<uint32_t>(s.size()));
        };
        std::string t(1, static_cast<char>(version));
        t += le32(timestampLength);
        // The shift wraps every four bytes, so the expiry repeats. Example: 0x01020304 with length
        // 8 gives 04 03 02 01 04 03 02 01, length 4 gives it once, and a ninth byte is the low
        // byte 04 again.
        for (uint32_t i = 0; i < timestampLength; ++i) t += static_cast<char>((expiry >> ((8 * i) % 32)) & 0xFF);
        t += length(sessionIdLength, sessionId) + sessionId + length(idLength, id) + id;
        // As in fieldsOf, the name is written only for version 2, so tokens laid as version 0, 1
        // or 3 have no name field.
        if (version == 2) t += length(nameLength, name) + name;
        return t + length(macLength, mac) + mac;
    }
};

// Maps a digest name carried in a token to the openssl command line's spelling. The empty name of
// version 1 and both SHA-1 spellings become SHA1, and any name not listed falls through to SHA512.
const char* opensslName(const std::string& tableName) {
    if (tableName == "SHA1" || tableName == "SHA-1" || tableName.empty()) return "SHA1";
    if (tableName == "SHA-224") return "SHA224";
    if (tableName == "SHA-256") return "SHA256";
    if (tableName == "SHA-384") return "SHA384";
    return "SHA512";
}

class UserSessionIDActionTest : public CSKHostTest {
protected:
    // Each call opens a new session of this action, configured by settings.
    ProviderSessionHandle usid(const std::string& settings = "") { return session("UserSessionID", settings); }

    // The protect direction issues a token. There is no input, and the result is the raw token
    // bytes, empty if the call failed.
    std::string issue(ProviderSessionHandle s) {
        std::string token, error;
        EXPECT_EQ(call(true, s, "", nullptr, &token, &error), 0) << error;
        return token;
    }
    // The unprotect direction. out gets the session ID in plain mode and the refreshed token as
    // base64 text in update mode, as the tests below read it.
    int32_t check(ProviderSessionHandle s, const std::string& token, std::string* out = nullptr,
                  std::string* error = nullptr) {
        return call(false, s, token, nullptr, out, error);
    }
    int32_t auth(ProviderSessionHandle s, const std::string& token, const std::string& authToken) {
        // Preset to a non-empty value, so the check below proves the call wrote an empty result
        // rather than leaving the output alone.
        std::string returned = "none";
        int32_t status = call(false, s, token, &authToken, &returned);
        EXPECT_EQ(returned, "") << "auth mode returns nothing";
        return status;
    }

    // HMAC(key, sessionId || HMAC(key, version || "UserSessionID")), by the command line.
    std::string expectedMac(int version, const std::string& tableName, const std::string& id,
                            const std::string& sessionId) {
        // The key must be a 64-byte store entry for this identifier. On a miss the expectation
        // fails, but the HMAC is still computed.
        std::string key = vsktest::sharedCSKKeyFor(id);
        EXPECT_EQ(key.size(), 64u) << "no key of the store has this identifier";
        const char* digest = opensslName(tableName);
        // The inner HMAC covers one version byte followed by the ASCII text. Its raw bytes,
        // appended to the session ID, form the message of the outer HMAC under the same key and
        // digest.
        std::string inner =
            vsktest::opensslMac(digest, key, std::string(1, static_cast<char>(version)) + "UserSessionID", install.root());
        return vsktest::opensslMac(digest, key, sessionId + inner, install.root());
    }
    // A valid hand-laid token under the process's current key.
    Layout validLayout(int version, const std::string& name, uint32_t expiry) {
        Layout l;
        l.version = version;
        l.name = name;
        l.expiry = expiry;
        // The identifier comes from a freshly issued token, so hand-laid tokens name the key the
        // process issues with now.
        l.id = fieldsOf(issue(usid())).id;
        l.mac = expectedMac(version, name, l.id, l.sessionId);
        return l;
    }
    std::string unbase64(const std::string& text) {
        vsktest::writeFileText(install.path("b64.in"), text);
        std::string out;
        // -A makes openssl read the base64 as a single line. A decoding failure fails this
        // expectation and leaves the result empty.
        EXPECT_EQ(vsktest::runCommand("openssl base64 -d -A -in '" + install.path("b64.in") + "'", &out), 0);
        return out;
    }
};

TEST_F(UserSessionIDActionTest, IssuedTokensFollowTheTableAndTheCommandLine) {
    // length is the expected token size: HMAC size + 20-byte identifier + name size + 39 fixed
    // bytes for version 2, or 35 for version 1, which has one length prefix fewer. Version 1 with
    // SHA-256 configured still gives 75 = 20+20+35 and an empty name, so its HMAC is checked as
    // SHA-1.
    struct Case {
        std::string settings;
        int version;
        std::string name;
        size_t length;
    } cases[] = {
        {"", 2, "SHA1", 20 + 20 + 4 + 39},  // version 2 by default, the default digest named
        {"<version>1</version>", 1, "", 20 + 20 + 35},
        {"<version>1</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>", 1, "",
         75},
        {"<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>", 2,
         "SHA-256", 32 + 20 + 7 + 39},
        {"<qopInfo><digestAlgs><digestAlg>SHA-512</digestAlg></digestAlgs></qopInfo><lifetime>7abc</lifetime>", 2,
         "SHA-512", 64 + 20 + 7 + 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ProviderSessionHandle s = usid(c.settings);
        ASSERT_NE(s, nullptr);
        const uint32_t before = now32();
        // Issuing must take exactly one block from the host allocator.
        size_t allocations = vsktest::hostAllocations();
        const std::string token = issue(s);
        EXPECT_EQ(vsktest::hostAllocations(), allocations + 1);
        ASSERT_EQ(token.size(), c.length);
        Fields f = fieldsOf(token);
        EXPECT_EQ(f.version, c.version);
        EXPECT_EQ(f.timestampLength, 8u);
        EXPECT_EQ(token.substr(5, 4), token.substr(9, 4)) << "the low 32 bits of the expiry, twice";
        // The lifetime is in days and leading digits count. "7abc" gives 7, so the expiry must lie
        // 7 × 86400 = 604800 seconds past the bracketing times; the default is 2 days, 172800
        // seconds.
        const uint32_t days = c.settings.find("7abc") != std::string::npos ? 7 : 2;
        EXPECT_GE(f.expiry, before + days * 86400);
        EXPECT_LE(f.expiry, now32() + days * 86400);
        EXPECT_EQ(f.sessionId.size(), 10u);
        EXPECT_EQ(f.id.size(), 20u);
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(vsktest::hexOf(f.mac), vsktest::hexOf(expectedMac(c.version, c.name, f.id, f.sessionId)));

        std::string sessionId;
        // Plain mode hands back the session ID it verified.
        EXPECT_EQ(check(s, token, &sessionId), 0);
        EXPECT_EQ(sessionId, f.sessionId);
        EXPECT_NE(fieldsOf(issue(s)).sessionId, f.sessionId) << "a fresh random ID per token";
    }
}

TEST_F(UserSessionIDActionTest, HandLaidTokensVerify) {
    ProviderSessionHandle s = usid();
    ASSERT_NE(s, nullptr);
    // Each layout starts from the current key's identifier and an HMAC the command line computes,
    // and expires 100 seconds from now.
    Layout v1 = validLayout(1, "", now32() + 100);
    Layout v2 = validLayout(2, "SHA-224", now32() + 100);
    Layout shortFields = validLayout(2, "SHA-384", now32() + 100);
    shortFields.timestampLength = 4;  // the reader takes what the token declares
    shortFields.sessionId = "abcdef";
    // The HMAC is recomputed over the shorter session ID, because the ID is part of the signed
    // message.
    shortFields.mac = expectedMac(2, "SHA-384", shortFields.id, "abcdef");
    Layout longerMac = v2;
    longerMac.mac += "xyz";  // a stored value that begins with the HMAC passes
    Layout otherExpiry = v2;
    otherExpiry.expiry = now32() + 5000;  // the expiry is not covered by the HMAC

    // The variants go through bytes() only and never through fieldsOf, whose fixed offsets the
    // shorter layout would break.
    for (const Layout* l : {&v1, &v2, &shortFields, &longerMac, &otherExpiry}) {
        std::string sessionId;
        EXPECT_EQ(check(s, l->bytes(), &sessionId), 0) << vsktest::hexOf(l->bytes());
        EXPECT_EQ(sessionId, l->sessionId);
    }
}

TEST_F(UserSessionIDActionTest, ExpiredByOneSecondFailsPlainAndIsRefreshedInUpdateMode) {
    ProviderSessionHandle plain = usid();
    // "True" switches update mode on. The lifetime of 5 days applies to the refreshed expiry:
    // 432000 seconds.
    ProviderSessionHandle update = usid("<update>True</update><lifetime>5</lifetime>");
    ASSERT_NE(update, nullptr);
    for (const Layout& l : {validLayout(1, "", now32() - 1), validLayout(2, "SHA-256", now32() - 1)}) {
        const std::string token = l.bytes();
        // An expiry one second in the past already counts as expired.
        EXPECT_EQ(check(plain, token), VSK_E_EXPIRED);

        const uint32_t before = now32();
        std::string text, error;
        ASSERT_EQ(check(update, token, &text, &error), 0) << error;
        const std::string refreshed = unbase64(text);
        // The refresh rewrites the timestamp in place, so the token keeps its size.
        ASSERT_EQ(refreshed.size(), token.size()) << text;
        Fields f = fieldsOf(refreshed);
        EXPECT_EQ(refreshed.substr(5, 4), refreshed.substr(9, 4));
        EXPECT_GE(f.expiry, before + 5 * 86400);
        EXPECT_LE(f.expiry, now32() + 5 * 86400);
        // Everything but the expiry is carried over, the HMAC included.
        EXPECT_EQ(refreshed.substr(0, 5) + refreshed.substr(13), token.substr(0, 5) + token.substr(13));

        std::string sessionId;
        // The refreshed token verifies in plain mode with its old HMAC, consistent with the expiry
        // lying outside the signed message.
        EXPECT_EQ(check(plain, refreshed, &sessionId), 0);
        EXPECT_EQ(sessionId, l.sessionId);
    }
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::unprotectData: error verifying User Session ID Token"));
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::updateData: update flag set. Updating timestamp."));

    // Update mode still refuses what does not verify.
    Layout forged = validLayout(2, "SHA-256", now32() + 100);
    // One flipped bit in the first HMAC byte. Update mode must return the verify failure and write
    // no text.
    forged.mac[0] ^= 1;
    std::string text;
    EXPECT_EQ(check(update, forged.bytes(), &text), VSK_E_VERIFY_FAILED);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::updateData: Invalid User Session ID"));
}

TEST_F(UserSessionIDActionTest, OutOfRangeLengthsAndVersionsAreRefused) {
    ProviderSessionHandle s = usid();
    ASSERT_NE(s, nullptr);
    const Layout good = validLayout(2, "SHA-256", now32() + 100);
    // Each case copies the valid token and changes one thing, so any refusal comes from that
    // change alone.
    auto with = [&](auto change) {
        Layout l = good;
        change(l);
        return l.bytes();
    };
    // Worked limits: the 9-byte timestamp and 11-byte session ID are one past the 8 and 10 of
    // issued tokens, and 65 bytes is one past the 64-byte HMAC of SHA-512. A name length of
    // 0xFFFFFFF0 declares far more than the 7 bytes of "SHA-256" present and is reported by
    // unprotectData. Versions 3 and 0 fail with VSK_E_CRYPTO instead of VSK_E_INVALID_TOKEN.
    struct Case {
        const char* name;
        std::string token;
        int32_t status;
        const char* trace;
    } cases[] = {
        {"timestamp length 9", with([](Layout& l) { l.timestampLength = 9; }), VSK_E_INVALID_TOKEN,
         "PersistentUserSessionIDAction::parseUIDToken: Bad timestamp length."},
        {"session ID length 11", with([](Layout& l) { l.sessionId += "x"; }), VSK_E_INVALID_TOKEN,
         "PersistentUserSessionIDAction::parseUIDToken: Bad user session ID length."},
        {"digest length 65", with([](Layout& l) { l.id.resize(65, 'i'); }), VSK_E_INVALID_TOKEN,
         "PersistentUserSessionIDAction::parseUIDToken: Bad CSK digest size."},
        {"HMAC length 65", with([](Layout& l) { l.mac.resize(65, 'm'); }), VSK_E_INVALID_TOKEN,
         "PersistentUserSessionIDAction::parseUIDToken: Bad digest size."},
        {"name length past the end", with([](Layout& l) { l.nameLength = 0xFFFFFFF0; }), VSK_E_INVALID_TOKEN,
         "PersistentUserSessionIDAction::unprotectData: error parsing User Session ID Token"},
        {"version 3", with([](Layout& l) { l.version = 3; }), VSK_E_CRYPTO,
         "PersistentUserSessionIDAction::parseUIDToken: invalid version"},
        {"version 0", with([](Layout& l) { l.version = 0; }), VSK_E_CRYPTO,
         "PersistentUserSessionIDAction::parseUIDToken: invalid version"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(check(s, c.token, nullptr, &error), c.status) << c.name;
        EXPECT_TRUE(traced(c.trace)) << c.name;
        // Only the version failures are checked for the coded error document.
        if (c.status == VSK_E_CRYPTO) {
            EXPECT_NE(error.find("VSK-957ABEAC: "), std::string::npos) << error;
        }
    }
}

TEST_F(UserSessionIDActionTest, TruncatedTokenIsRefusedAtEveryLength) {
    ProviderSessionHandle v1 = usid("<version>1</version>"), v2 = usid();
    ASSERT_NE(v2, nullptr);
    for (const std::string& token : {issue(v1), issue(v2)}) {
        // An empty token is refused as missing data, while every non-empty prefix below is refused
        // as a malformed token.
        EXPECT_EQ(check(v2, ""), VSK_E_INVALID_DATA);
        // A version 1 and a version 2 token are cut at every length from 1 byte to one short. The
        // v2 session reads both, since the version comes from the token's first byte.
        for (size_t n = 1; n < token.size(); ++n)
            EXPECT_EQ(check(v2, token.substr(0, n)), VSK_E_INVALID_TOKEN) << "length " << n << " of " << token.size();
        EXPECT_EQ(check(v2, token), 0);
    }
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::unprotectData: protectedText invalid"));
}

TEST_F(UserSessionIDActionTest, TamperedTokensDoNotVerify) {
    ProviderSessionHandle s = usid();
    ASSERT_NE(s, nullptr);
    const Layout good = validLayout(2, "SHA-256", now32() + 100);
    auto with = [&](auto change) {
        Layout l = good;
        change(l);
        return l.bytes();
    };
    // Worked cases: bit 0 of the last session ID byte (index 9 of 10); index 31 is the last byte
    // of the 32-byte SHA-256 HMAC; the short HMAC is written with its true, shorter length.
    // Renaming the digest, even to a name outside the table or in lower case, ends in a verify
    // failure, not a format error. Laying the token as version 1 drops the name field and changes
    // the inner HMAC's version byte. A flipped identifier byte names no key in the store and gives
    // VSK_E_CRYPTO.
    struct Case {
        const char* name;
        std::string token;
        int32_t status;
    } cases[] = {
        {"session ID byte", with([](Layout& l) { l.sessionId[9] ^= 1; }), VSK_E_VERIFY_FAILED},
        {"first HMAC byte", with([](Layout& l) { l.mac[0] ^= 1; }), VSK_E_VERIFY_FAILED},
        {"last HMAC byte", with([](Layout& l) { l.mac[31] ^= 0x80; }), VSK_E_VERIFY_FAILED},
        {"HMAC one byte short", with([](Layout& l) { l.mac.pop_back(); }), VSK_E_VERIFY_FAILED},
        {"other table digest named", with([](Layout& l) { l.name = "SHA-384"; }), VSK_E_VERIFY_FAILED},
        {"digest outside the table", with([](Layout& l) { l.name = "SHA-257"; }), VSK_E_VERIFY_FAILED},
        {"lower-case digest name", with([](Layout& l) { l.name = "sha-256"; }), VSK_E_VERIFY_FAILED},
        {"read as version 1", with([](Layout& l) { l.version = 1; }), VSK_E_VERIFY_FAILED},
        {"unknown CSK", with([](Layout& l) { l.id[0] ^= 1; }), VSK_E_CRYPTO},
    };
    for (const auto& c : cases) EXPECT_EQ(check(s, c.token), c.status) << c.name;
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::unprotectData: failed to verify HMAC"));
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::parseUIDToken: failure finding CSK"));
    // The session stays usable after the failures: the untouched token still verifies.
    EXPECT_EQ(check(s, good.bytes()), 0);
}

TEST_F(UserSessionIDActionTest, LifetimeBelowOneIsRefused) {
    // "0" and "-3" are below one, and "abc" has no leading digits, unlike the "7abc" accepted
    // earlier.
    for (const char* lifetime : {"0", "-3", "abc"}) {
        // A bare session is opened and configured by setInfo directly, so the status and error
        // document of that call can be read here.
        ProviderSessionHandle s = open();
        std::string error;
        EXPECT_EQ(setInfo(s, "<setInfoDocument><action>UserSessionID</action>" + vsktest::cskSetInfoXml() +
                                 "<lifetime>" + lifetime + "</lifetime></setInfoDocument>", &error),
                  VSK_E_CRYPTO)
            << lifetime;
        EXPECT_NE(error.find("VSK-9579329A: "), std::string::npos) << error;
        // Every iteration opens a new handle, so each one is closed.
        close(s);
    }
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::setInfo - Error setting token lifetime - invalid lifetime value"));
}

TEST_F(UserSessionIDActionTest, RefusesMissingDescriptors) {
    ProviderSessionHandle s = usid();
    ASSERT_NE(s, nullptr);
    char* error = nullptr;
    // With no output descriptor, protect refuses and hands back an error document, which
    // takeDocument reads.
    EXPECT_EQ(t.ProviderProtectData(s, nullptr, nullptr, nullptr, nullptr, nullptr, &error), VSK_E_INVALID_DATA);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::protectData: protectedText invalid"));
    // The input of protect is not used.
    ProviderBuffer out{};
    // With no input and a real output, the token comes back in out. It is copied out before its
    // buffer is freed.
    ASSERT_EQ(t.ProviderProtectData(s, nullptr, nullptr, nullptr, nullptr, &out, &error), 0);
    std::string token(reinterpret_cast<char*>(out.data), out.length);
    std::free(out.data);
    // Plain mode checks without handing the ID back when there is no output.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(&token[0]), token.size()};
    EXPECT_EQ(t.ProviderUnprotectData(s, &in, nullptr, nullptr, nullptr, nullptr, &error), 0);
    // A missing input is refused even when an output is given.
    EXPECT_EQ(t.ProviderUnprotectData(s, nullptr, nullptr, nullptr, nullptr, &out, &error), VSK_E_INVALID_DATA);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);

    // The same call that passed in plain mode, with no output, is refused in update mode.
    ProviderSessionHandle update = usid("<update>true</update>");
    EXPECT_EQ(t.ProviderUnprotectData(update, &in, nullptr, nullptr, nullptr, nullptr, &error), VSK_E_INVALID_DATA);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::updateData: protectedText invalid"));
    // Auth mode refuses the call when no auth token is passed.
    ProviderSessionHandle authSession = usid("<authTokenVerify>true</authTokenVerify>");
    EXPECT_EQ(t.ProviderUnprotectData(authSession, &in, nullptr, nullptr, nullptr, nullptr, &error),
              VSK_E_INVALID_DATA);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authToken: authToken invalid"));
}

// Form 0: SHA-1 of the session ID (20 bytes); form 1: "V1" and the token's HMAC.
struct AuthCase {
    const char* name;
    std::string authToken;
    int32_t status;
};

// Builds the nine auth token cases around one session token. rejectForm0 turns even the correct
// form 0 hash into a mismatch. "V2" is an unknown version, while "V1" with a missing, short or
// altered HMAC is a mismatch. Inputs shorter than two bytes cannot carry a version.
std::vector<AuthCase> authCases(const std::string& sessionId, const std::string& mac, bool rejectForm0) {
    unsigned char sha1[SHA_DIGEST_LENGTH];
    // OpenSSL's SHA1 over the raw session ID bytes gives SHA_DIGEST_LENGTH, 20 bytes. The wrong
    // hash flips bit 0 of the last of them.
    SHA1(reinterpret_cast<const unsigned char*>(sessionId.data()), sessionId.size(), sha1);
    const std::string form0(reinterpret_cast<char*>(sha1), sizeof sha1);
    std::string wrong0 = form0;
    wrong0[19] ^= 1;
    return {
        {"form 0", form0, rejectForm0 ? VSK_E_HASH_MISMATCH : 0},
        {"form 0, wrong hash", wrong0, VSK_E_HASH_MISMATCH},
        {"form 1", "V1" + mac, 0},
        {"form 1, wrong byte", "V1" + mac.substr(0, mac.size() - 1) + "?", VSK_E_HASH_MISMATCH},
        {"form 1, one byte short", "V1" + mac.substr(1), VSK_E_HASH_MISMATCH},
        {"form 1, nothing after V1", "V1", VSK_E_HASH_MISMATCH},
        {"other version", "V2" + mac, VSK_E_INVALID_DATA},
        {"one byte", "V", VSK_E_INVALID_DATA},
        {"empty", "", VSK_E_INVALID_DATA},
    };
}

TEST_F(UserSessionIDActionTest, AuthModeChecksBothFormsWithTheFipsPolicyOff) {
    ProviderSessionHandle s = usid("<authTokenVerify>TRUE</authTokenVerify>");
    ASSERT_NE(s, nullptr);
    // The token is issued by a plain session and checked by the auth session.
    const std::string token = issue(usid());
    Fields f = fieldsOf(token);
    for (const auto& c : authCases(f.sessionId, f.mac, false)) EXPECT_EQ(auth(s, token, c.authToken), c.status) << c.name;
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authTokenVerify_v0: hash values match"));
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authTokenVerify_v0: hash values do not match"));
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authTokenVerify_v1: hash values match"));
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authTokenVerify_v1: hash values do not match"));
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authToken: authToken has incorrect version"));

    // The session token itself must verify, expiry included.
    Layout expired = validLayout(2, "SHA-256", now32() - 1);
    // A correct form 1 auth token does not rescue an expired session token.
    EXPECT_EQ(auth(s, expired.bytes(), "V1" + expired.mac), VSK_E_EXPIRED);
    EXPECT_TRUE(traced("PersistentUserSessionIDAction::authToken: Invalid User Session ID"));

    // Only the three spellings of true switch a mode on; once on, it stays.
    ProviderSessionHandle notAuth = usid("<authTokenVerify>yes</authTokenVerify><update>tRUE</update>");
    std::string sessionId;
    // A session ID coming back shows neither mode took hold: auth mode returns nothing, and update
    // mode returns base64 text.
    EXPECT_EQ(check(notAuth, token, &sessionId), 0);
    EXPECT_EQ(sessionId, f.sessionId);
    // Sending false afterwards is accepted with status 0, yet the next call still runs in auth
    // mode.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><authTokenVerify>false</authTokenVerify></setInfoDocument>"), 0);
    EXPECT_EQ(auth(s, token, "V1" + f.mac), 0);
}

// --- Across processes -------------------------------------------------------

const char kRoleVariable[] = "VSKTEST_USID_ROLE";

using vsktest::sharedFile;

// Runs the named child test in a new process with the role in its environment, and expects it to
// pass.
void expectChildPasses(const std::string& test, const std::string& role) {
    vsktest::expectChildPasses("UserSessionIDActionChildTest." + test, std::string(kRoleVariable) + "=" + role);
}

// Run only by the tests below, each in a fresh process.
class UserSessionIDActionChildTest : public UserSessionIDActionTest {
protected:
    // Without the role variable the child tests skip, so a plain run of the suite does not execute
    // them on their own. The role is stored before the base SetUp runs.
    void SetUp() override {
        const char* role = std::getenv(kRoleVariable);
        if (!role) GTEST_SKIP() << "runs in a child process of another test";
        m_role = role;
        UserSessionIDActionTest::SetUp();
    }
    std::string m_role;
};

TEST_F(UserSessionIDActionChildTest, FipsPolicy) {
    // The policy is read once, at the first use after this.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"),
                           m_role == "fips-allow" ? "# hashes from old clients\nRejectNonFipsJavaScriptHashes = false\n"
                                                  : "");
    // The sessions are opened after the policy file is written. With the empty file of fips-reject
    // form 0 hashes are rejected; the line written for fips-allow accepts them.
    ProviderSessionHandle s = usid("<authTokenVerify>true</authTokenVerify>");
    ASSERT_NE(s, nullptr);
    ProviderSessionHandle issuer = usid(), v1 = usid("<version>1</version>");
    const std::string token = issue(issuer);
    Fields f = fieldsOf(token);
    EXPECT_EQ(f.name, "SHA-256") << "the default digest under the FIPS policy, named";
    for (const auto& c : authCases(f.sessionId, f.mac, m_role == "fips-reject"))
        EXPECT_EQ(auth(s, token, c.authToken), c.status) << c.name;
    if (m_role == "fips-reject") {
        EXPECT_TRUE(traced("PersistentUserSessionIDAction::authTokenVerify_v0: RejectNonFipsJavaScriptHashes enabled"));
    }
    // Version 1 under the policy uses SHA-256: 32 + 20 + 35 = 87 bytes.
    const std::string fipsV1 = issue(v1);
    EXPECT_EQ(fipsV1.size(), 32u + 20 + 35);
    EXPECT_EQ(check(v1, fipsV1), 0);
    // Left for the parent, which runs without the policy file. Both children write this file, and
    // fips-allow runs second, so its token is the one read.
    vsktest::writeFileText(sharedFile("usid-fips-v1.bin"), fipsV1);
}

TEST_F(UserSessionIDActionTest, AuthModeUnderTheFipsPolicyAndVersionOneAcrossModes) {
    expectChildPasses("FipsPolicy", "fips-reject");
    expectChildPasses("FipsPolicy", "fips-allow");
    // A version 1 token made under the FIPS policy (SHA-256) fails here (SHA-1).
    const std::string fipsV1 = vsktest::readFileText(sharedFile("usid-fips-v1.bin"));
    ASSERT_EQ(fipsV1.size(), 87u);
    // Without the policy this process checks a version 1 HMAC with SHA-1, so the SHA-256 one
    // fails.
    EXPECT_EQ(check(usid(), fipsV1), VSK_E_VERIFY_FAILED);
}

TEST_F(UserSessionIDActionChildTest, AfterRotation) {
    ProviderSessionHandle s = usid();
    ASSERT_NE(s, nullptr);
    std::string sessionId;
    const std::string old = vsktest::readFileText(sharedFile("usid-old.bin"));
    EXPECT_EQ(check(s, old, &sessionId), 0);
    EXPECT_EQ(sessionId, fieldsOf(old).sessionId);
    // The part of the store's first entry after its first space must equal the key behind a newly
    // issued token's identifier.
    const std::string current = vsktest::sharedCSKKeys().at(0);
    EXPECT_EQ(vsktest::sharedCSKKeyFor(fieldsOf(issue(s)).id), current.substr(current.find(' ') + 1));
}

TEST_F(UserSessionIDActionTest, TokenOfARotatedOutKeyVerifiesWhileTheKeyIsInTheStore) {
    ProviderSessionHandle s = usid();
    ASSERT_NE(s, nullptr);
    // Issued under the key current before rotation, and written for the child.
    const std::string old = issue(s);
    vsktest::writeFileText(sharedFile("usid-old.bin"), old);
    ASSERT_FALSE(vsktest::rotateSharedCSK().empty());
    expectChildPasses("AfterRotation", "rotated");
    // The parent's session, opened before the rotation, still verifies the old token after the
    // child has run.
    EXPECT_EQ(check(s, old), 0);
}

}  // namespace
