// ReportSpecSign through the C table: envelopes and tokens laid out by hand
// with HMACs from the openssl command line, the envelope's length digits,
// text without a well-formed envelope, tampering, truncation and oversized
// declared lengths.
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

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

// The 25-character marker that opens and closes every envelope. Two markers plus eight length
// digits add 58 characters around the token text.
const std::string kMarker = "00001111V5KCRYP7000001111";
// The text to sign holds multi-byte UTF-8, quotes and an XML entity, so it must pass through byte
// for byte; forty 'r' bytes lengthen it.
const std::string kText = "<report name=\"Caf\xc3\xa9\"><query>Sales &amp; Costs</query></report>" + std::string(40, 'r');

// The length trailer: hex of the little-endian bytes.
std::string digits(uint32_t n) { return vsktest::hexOf(le32(n)); }
// Builds an envelope around base64 token text: the marker, the token text, eight digits of its
// length, and the marker again. A 100-character token text gives the digits "64000000".
std::string envelopeOf(const std::string& tokenText) {
    return kMarker + tokenText + digits(static_cast<uint32_t>(tokenText.size())) + kMarker;
}

using Fields = vsktest::StampedFields;

class ReportSpecSignActionTest : public CSKHostTest {
protected:
    // Opens a ReportSpecSign session; an empty version or digest leaves the setting out of the
    // document.
    ProviderSessionHandle rsSession(const std::string& version = "", const std::string& digest = "") {
        return session("ReportSpecSign", vsktest::versionAndDigestXml(version, digest));
    }
    // Protects the text and returns the envelope the action makes for it.
    std::string envelope(ProviderSessionHandle s, const std::string& text = kText) {
        std::string out, error;
        EXPECT_EQ(protect(s, text, &out, &error), 0) << error;
        return out;
    }
    // The token inside an envelope, decoded.
    static std::string tokenOf(const std::string& envelope) {
        // Drops the leading marker, then the eight digits and the trailing marker, and decodes
        // what remains. For a 158-character envelope, that is 100 characters from offset 25.
        return unbase64(envelope.substr(kMarker.size(), envelope.size() - 2 * kMarker.size() - 8));
    }

    // What one unprotect call left behind: the status, the output length, whether the output data
    // is null, and the error document as text.
    struct Checked {
        int32_t status;
        uint64_t length;
        bool nullData;
        std::string error;
    };
    // Copies the text so the action gets a writable buffer. The output descriptor is seeded with a
    // non-null pointer and length 12345, so the results show whether the action set both.
    Checked check(ProviderSessionHandle s, const std::string& signedText) {
        std::string in = signedText;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(&in[0]), in.size()};
        uint8_t marker = 0;
        ProviderBuffer output{&marker, 12345};
        char* error = nullptr;
        Checked c;
        c.status = t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, &output, &error);
        c.length = output.length;
        c.nullData = output.data == nullptr;
        // The error document is taken as text and released with std::free; a null document becomes
        // the empty string.
        c.error = error ? error : "";
        std::free(error);
        return c;
    }
    // Appends an envelope for the given raw token to the text and checks it. On every path, the
    // output length must be the text's length and the data must be null.
    int32_t verify(ProviderSessionHandle s, const std::string& token, const std::string& text = kText) {
        Checked c = check(s, text + envelopeOf(base64(token)));
        EXPECT_EQ(c.length, text.size()) << "the length is set whatever the check says";
        EXPECT_TRUE(c.nullData);
        return c.status;
    }

    // The HMAC value of the fields over `text`, by the openssl command line
    // (the store's keys are AES-256 keys: the whole key is the HMAC key).
    std::string value(const Fields& f, const std::string& macDigest, const std::string& text = kText) {
        // The key comes as 64 hex characters, which is 32 bytes. An identifier the store lacks
        // gives a key of the wrong size, and the size check reports it.
        std::string key = vsktest::sharedCSKKeyFor(f.csk);
        EXPECT_EQ(key.size(), 64u) << "no key of the store has this identifier";
        // First stage: an HMAC over the version byte, the stamp, the salt, the action name and the
        // text.
        std::string inner = vsktest::opensslMac(
            macDigest, key, std::string(1, static_cast<char>(f.version)) + f.stamp + f.salt + "ReportSpecSign" + text,
            install.root());
        // Second stage: an HMAC with the same key over the text followed by the first-stage value.
        // This is the value the token stores.
        return vsktest::opensslMac(macDigest, key, text + inner, install.root());
    }
    // A valid token of the session, for changing by hand.
    Fields validFields(ProviderSessionHandle s) {
        // Parses the token of a freshly made envelope, so that tests can change its fields by hand
        // and lay it out again.
        Fields f;
        EXPECT_TRUE(parse(tokenOf(envelope(s)), f));
        return f;
    }
};

TEST_F(ReportSpecSignActionTest, EnvelopesMatchTheCommandLineByteForByte) {
    struct Case {
        std::string version, configured;
        uint8_t tokenVersion;
        std::string name, macDigest;
    } cases[] = {
        {"", "", 2, "SHA1", "SHA1"},  // no digest configured: the default, by its table name
        {"1", "", 1, "", "SHA1"},
        {"1", "SHA-512", 1, "", "SHA1"},  // version 1 ignores the configured digest
        {"2", "SHA-1", 2, "SHA-1", "SHA1"},
        {"2", "SHA-224", 2, "SHA-224", "SHA224"},
        {"", "SHA-256", 2, "SHA-256", "SHA256"},
        {"2", "SHA-384", 2, "SHA-384", "SHA384"},
        {"2", "SHA-512", 2, "SHA-512", "SHA512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "', digest '" + c.configured + "'");
        ProviderSessionHandle s = rsSession(c.version, c.configured);
        ASSERT_NE(s, nullptr);
        // One protect adds exactly one host allocation, the envelope.
        size_t before = vsktest::hostAllocations();
        const std::string got = envelope(s);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the envelope comes from the host allocator";
        Fields f;
        ASSERT_TRUE(parse(tokenOf(got), f)) << got;
        EXPECT_EQ(f.version, c.tokenVersion);
        EXPECT_EQ(f.name, c.name);
        ASSERT_EQ(f.stamp.size(), 8u);
        EXPECT_EQ(f.stamp.substr(0, 4), f.stamp.substr(4)) << "low 32 bits of the time, twice";
        // The stamp's first four bytes, read as a Unix time, must lie within five seconds of now.
        EXPECT_LE(std::labs(static_cast<long>(readLe32(f.stamp, 0)) - static_cast<long>(std::time(nullptr))), 5);
        EXPECT_EQ(f.salt.size(), 8u);
        EXPECT_EQ(f.csk.size(), 20u);
        // Replaces the token's HMAC with the value computed here. If the layout and both HMAC
        // stages agree, rebuilding the envelope reproduces the action's output exactly.
        f.mac = value(f, c.macDigest);
        const std::string expected = envelopeOf(base64(layout(f)));
        EXPECT_EQ(got, expected);
        // Version 1 has no name field: 1 version byte, four length words, and 8 + 8 bytes of stamp
        // and salt make 33. Version 2 adds the name and its length word, for 37 plus the name.
        EXPECT_EQ(layout(f).size(), f.mac.size() + f.csk.size() + (c.tokenVersion == 1 ? 33 : f.name.size() + 37));
        // The envelope verifies against the text it was made for, and the output length reports
        // the text's length.
        Checked back = check(s, kText + got);
        EXPECT_EQ(back.status, 0) << back.error;
        EXPECT_EQ(back.length, kText.size());
    }
    // Each trace line must appear at least once across all the cases above.
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::protectData: validated input"));
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::createToken1: digest first stage"));
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::createToken1: digest second stage"));
    EXPECT_TRUE(traced("protectData: digest first stage"));
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::protectData: digest second stage"));
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::unprotectData: validated input"));
}

TEST_F(ReportSpecSignActionTest, LengthDigitsAreFourLittleEndianBytesInLowerCaseHex) {
    // Version 1 with SHA-1: 20 + 20 + 33 = 73 bytes, 100 base64 characters.
    const std::string got = envelope(rsSession("1"));
    // The 58 added characters are two 25-character markers and eight length digits.
    ASSERT_EQ(got.size(), 100u + 58);
    // 100 is 0x64, so its little-endian bytes 64 00 00 00 give the digits in front of the closing
    // marker.
    EXPECT_EQ(got.substr(got.size() - 33), "64000000" + kMarker);
    // The little-endian bytes of 0x1234abcd run cd, ab, 34, 12.
    EXPECT_EQ(digits(0x1234abcd), "cdab3412");
    // The same token with its digits in upper case is read alike.
    ProviderSessionHandle s = rsSession();
    std::string upper = envelope(s);
    // The digits start 33 characters from the end: eight digits, then the 25-character marker.
    const size_t at = upper.size() - 33;
    for (size_t i = at; i < at + 8; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    EXPECT_EQ(check(s, kText + upper).status, 0);
    EXPECT_EQ(check(s, kText + upper).length, kText.size());
}

TEST_F(ReportSpecSignActionTest, TextWithoutAWellFormedEnvelopeIsNotSigned) {
    ProviderSessionHandle s = rsSession();
    ASSERT_NE(s, nullptr);
    const std::string good = envelope(s);
    // n is the length of the token text between the leading marker and the digits.
    const size_t n = good.size() - 58;
    // Rebuilds the good envelope with other length digits, keeping the header and the token text.
    auto withDigits = [&](const std::string& d) { return good.substr(0, 25 + n) + d + kMarker; };
    std::string badHeader = good;
    // Changes one character of the leading marker while the trailing one stays intact.
    badHeader[3] = 'X';
    std::string badFooter = good;
    badFooter[good.size() - 1] = 'X';
    struct Case {
        const char* name;
        std::string input;
        const char* trace;
    } cases[] = {
        {"plain text", kText + std::string(100, ' '), "unprotectData: protectedText too short, or wrong footer."},
        {"74 characters ending in the footer", std::string(49, 'x') + kMarker,
         "unprotectData: protectedText too short, or wrong footer."},
        {"wrong footer", kText + badFooter, "unprotectData: protectedText too short, or wrong footer."},
        {"nothing in front of the header", good,
         "PersistentReportSpecSignAction::unprotectData: wrong header/invalid token."},
        {"wrong header", kText + badHeader, "PersistentReportSpecSignAction::unprotectData: wrong header/invalid token."},
        {"token longer than the text", kText + withDigits(digits(static_cast<uint32_t>(kText.size() + n + 100))),
         "PersistentReportSpecSignAction::unprotectData: wrong header/invalid token."},
        {"declared length 0xffffffff", kText + withDigits("ffffffff"),
         "PersistentReportSpecSignAction::unprotectData: wrong header/invalid token."},
        {"digits that are not hexadecimal", kText + withDigits("0g000000"),
         "PersistentReportSpecSignAction::unprotectData: wrong header/invalid token."},
        {"token one character short", kText + withDigits(digits(static_cast<uint32_t>(n - 1))),
         "PersistentReportSpecSignAction::unprotectData: wrong header/invalid token."},
    };
    // None of these counts as signed text. Each gives status 0, output length 0, null data and no
    // error document, and the trace line names the reason.
    for (const auto& c : cases) {
        Checked r = check(s, c.input);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.length, 0u) << c.name;
        EXPECT_TRUE(r.nullData) << c.name;
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_TRUE(traced(c.trace)) << c.name;
    }
    // One character in front of the header is enough.
    Checked one = check(s, "x" + good);
    EXPECT_EQ(one.status, VSK_E_VERIFY_FAILED);
    EXPECT_EQ(one.length, 1u);
}

TEST_F(ReportSpecSignActionTest, HandLaidTokensVerifyWithTheDigestTheyName) {
    ProviderSessionHandle s = rsSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    // Starts from a valid token, so only the name and HMAC differ from what the action made.
    Fields f = validFields(s);
    // The session is configured for SHA-256, yet each token verifies under the digest its name
    // field gives.
    for (const auto& [name, macDigest] : {std::pair<std::string, std::string>{"SHA-512", "SHA512"},
                                          {"SHA1", "SHA1"},
                                          {"SHA-224", "SHA224"}}) {
        f.name = name;
        f.mac = value(f, macDigest);
        EXPECT_EQ(verify(s, layout(f)), 0) << name;
    }
    // A version 1 token with a SHA-1 HMAC also verifies in the same session.
    Fields v1 = f;
    v1.version = 1;
    v1.mac = value(v1, "SHA1");
    EXPECT_EQ(verify(s, layout(v1)), 0);
    // A longer stored HMAC that begins with the value passes; a shorter one does not.
    Fields longer = v1;
    longer.mac += "extra";
    EXPECT_EQ(verify(s, layout(longer)), 0);
    Fields shorter = v1;
    shorter.mac.pop_back();
    EXPECT_EQ(verify(s, layout(shorter)), VSK_E_VERIFY_FAILED);
    // Names outside the table, exact and case-sensitive, never verify.
    for (const std::string& name : {std::string("sha-256"), std::string("SHA256"), std::string("MD5"), std::string(300, 'S')}) {
        Fields bad = f;
        bad.name = name;
        // The HMAC is computed with SHA-256, so only the name keeps these tokens from verifying.
        bad.mac = value(bad, "SHA256");
        EXPECT_EQ(verify(s, layout(bad)), VSK_E_VERIFY_FAILED) << name.substr(0, 10);
    }
}

TEST_F(ReportSpecSignActionTest, ChangedTextOrTokenNeverVerifies) {
    ProviderSessionHandle s = rsSession("2", "SHA-384");
    ASSERT_NE(s, nullptr);
    const std::string env = envelope(s);
    // The low bit of every seventh text byte is flipped. Each change fails verification, while the
    // length still counts the whole text.
    for (size_t i = 0; i < kText.size(); i += 7) {
        std::string text = kText;
        text[i] ^= 0x01;
        Checked c = check(s, text + env);
        EXPECT_EQ(c.status, VSK_E_VERIFY_FAILED) << "text byte " << i;
        EXPECT_EQ(c.length, kText.size()) << "text byte " << i;
    }
    // Adding or removing one byte at the front of the text also fails.
    EXPECT_EQ(check(s, kText + "x" + env).status, VSK_E_VERIFY_FAILED);
    EXPECT_EQ(check(s, kText.substr(1) + env).status, VSK_E_VERIFY_FAILED);

    const std::string token = tokenOf(env);
    // A SHA-384 value is 48 bytes and ends the token, so macStart is where the value begins. Bytes
    // before it, such as the lengths, stamp, salt and identifier, only need to fail somehow.
    const size_t macStart = token.size() - 48;
    for (size_t i = 0; i < token.size(); ++i) {
        std::string bad = token;
        bad[i] ^= 0x01;
        int32_t status = verify(s, bad);
        if (i >= macStart) EXPECT_EQ(status, VSK_E_VERIFY_FAILED) << "HMAC byte " << i;
        else EXPECT_NE(status, 0) << "byte " << i;
    }
    // A final check with the untouched token shows that the failures left the session able to
    // verify.
    EXPECT_EQ(verify(s, token), 0) << "the action is still usable";
}

TEST_F(ReportSpecSignActionTest, TruncatedAndOversizedTokensAreRefused) {
    ProviderSessionHandle s = rsSession("2", "SHA-512");
    ASSERT_NE(s, nullptr);
    // Nothing left to read a version from: the undecodable-token failure.
    EXPECT_EQ(verify(s, ""), VSK_E_CRYPTO);
    // Tokens of version 1 and version 2 are both checked in the SHA-512 session. Every non-empty
    // proper prefix must be a verify failure, unlike the empty token above.
    for (ProviderSessionHandle maker : {rsSession("1"), s}) {
        const std::string token = tokenOf(envelope(maker));
        for (size_t n = 1; n < token.size(); ++n)
            EXPECT_EQ(verify(s, token.substr(0, n)), VSK_E_VERIFY_FAILED) << "length " << n << " of " << token.size();
    }
    const std::string v2 = tokenOf(envelope(s));
    // With the name "SHA-512", the stamp length sits at 1 + 4 + 7 = 12, the salt length at 12 + 4
    // + 8 = 24, the CSK length at 24 + 4 + 8 = 36, and the HMAC length at 36 + 4 + 20 = 60. The
    // token ends at 60 + 4 + 64 = 128.
    const size_t name = 1, stamp = 12, salt = 24, csk = 36, mac = 60;  // offsets of the u32 fields
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"name length 2^32-1", name, 0xFFFFFFFF},
        {"timestamp length 9", stamp, 9},
        {"timestamp length 7", stamp, 7},
        {"timestamp length 2^31", stamp, 0x80000000},
        {"salt length 0", salt, 0},
        {"salt length 16", salt, 16},
        {"CSK digest length 2^32-1", csk, 0xFFFFFFFF},
        {"HMAC length one past the end", mac, 65},
        {"HMAC length 2^32-1", mac, 0xFFFFFFFF},
    };
    // These assertions pin down the layout the offsets rely on.
    ASSERT_EQ(readLe32(v2, name), 7u);
    ASSERT_EQ(readLe32(v2, mac), 64u);
    for (const auto& c : cases) {
        std::string bad = v2;
        // Overwrites one length word with a wrong value, while every other byte stays valid.
        bad.replace(c.at, 4, le32(c.value));
        EXPECT_EQ(verify(s, bad), VSK_E_VERIFY_FAILED) << c.what;
    }
}

TEST_F(ReportSpecSignActionTest, UndecodableOrUnknownTokensAreCryptoFailures) {
    ProviderSessionHandle s = rsSession();
    ASSERT_NE(s, nullptr);
    Fields f = validFields(s);
    Fields v3 = f;
    v3.version = 3;
    Fields unknownKey = f;
    // Twenty identical bytes replace the identifier, the case named unknown CSK below.
    unknownKey.csk = std::string(20, '\x5a');
    struct Case {
        const char* name;
        std::string tokenText;
        const char* message;  // in the error document, or "" for none
    } cases[] = {
        {"not base64", std::string(100, '!'), "VSK-957ABEAC: "},
        {"a single base64 character", "Q", "VSK-957ABEAC: "},
        {"NUL first", std::string(1, '\0') + base64(layout(f)).substr(1), "VSK-957ABEAC: "},
        {"padding only", "====", "VSK-957ABEAC: "},
        {"version 3", base64(layout(v3)), "VSK-957ABEAC: "},
        // The action says nothing of its own; the document names the status.
        {"unknown CSK", base64(layout(unknownKey)), "VSK-957D0A16: "},
    };
    // Each bad token sits inside a well-formed envelope, so the failure comes from decoding or key
    // lookup, and the length still reports the text.
    for (const auto& c : cases) {
        Checked r = check(s, kText + envelopeOf(c.tokenText));
        EXPECT_EQ(r.status, VSK_E_CRYPTO) << c.name;
        EXPECT_EQ(r.length, kText.size()) << c.name;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
    }
    // Text after a NUL inside the token text is not part of the token.
    EXPECT_EQ(check(s, kText + envelopeOf(base64(layout(f)) + std::string(1, '\0') + "!!")).status, 0);
}

TEST_F(ReportSpecSignActionTest, RefusesMissingArguments) {
    ProviderSessionHandle s = rsSession();
    ASSERT_NE(s, nullptr);
    std::string out, error;
    // Empty text is a crypto failure on protect, and the output stays empty.
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_CRYPTO);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::protectData: unprotect data invalid"));
    // Empty signed text on unprotect fails the same way.
    EXPECT_EQ(check(s, "").status, VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::unprotectData: unprotect data invalid"));

    std::string text = kText + envelope(s);
    ProviderBuffer in{reinterpret_cast<uint8_t*>(&text[0]), text.size()};
    // e starts non-null, pointing into text. Finding the message below shows that the call
    // replaced it with an error document.
    char* e = reinterpret_cast<char*>(&text[0]);
    // A null output descriptor gives VSK_E_CRYPTO with the missing-argument message in either
    // direction.
    EXPECT_EQ(t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::protectData: protectedText invalid"));
    EXPECT_EQ(t.ProviderUnprotectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_TRUE(traced("PersistentReportSpecSignAction::unprotectData: unprotectText invalid"));
    // Version 3 and a file data location are refused, while memory is accepted.
    EXPECT_LT(setInfo(s, "<setInfoDocument><version>3</version></setInfoDocument>", &error), 0);
    EXPECT_LT(setInfo(s, "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>", &error), 0);
    EXPECT_EQ(setInfo(s, "<setInfoDocument><dataLocation>memory</dataLocation></setInfoDocument>", &error), 0)
        << error;

    // Checking allocates nothing from the host.
    size_t before = vsktest::hostAllocations();
    // The signed text from before still verifies after the settings calls.
    EXPECT_EQ(check(s, text).status, 0);
    EXPECT_EQ(vsktest::hostAllocations(), before);
}

}  // namespace
