// DSServiceAccess through the C table: tokens laid out by hand with digests
// from the openssl command line, the configured-password forms, failures,
// and that no password ever reaches the trace log or an error document.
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

// The clear password that the encrypted blobs carry; the log test checks it never appears in the
// trace or an error document.
const std::string kPassword = "DS-Secret-Pa55word";
// Valid base64 of five bytes: no cipher opens it, so it is taken as the password itself.
const std::string kNeverEncrypted = "QUJDREU=";

// A token's parts as parse reads them: a version byte, then stamp, salt and digest value, plus a
// digest name only in version 2.
struct Fields {
    uint8_t version = 0;
    std::string stamp, salt, value, name;
};

// Mirrors layout. It succeeds only when every field is read and no bytes are left, and it reads
// the name field only when the version byte is 2.
bool parse(const std::string& token, Fields& f) {
    vsktest::TokenFields r(token);
    return r.byte(f.version) && r.field(f.stamp) && r.field(f.salt) && r.field(f.value) &&
           (f.version != 2 || r.field(f.name)) && r.atEnd();
}

// Version byte, then each field as a little-endian u32 length and its bytes. For example, version
// 1 with an 8-byte stamp, 8-byte salt and 20-byte SHA-1 value is 1+12+12+24 = 49 bytes. Version 2
// adds 4+4 bytes for "SHA1", giving 57.
std::string layout(const Fields& f) {
    std::string t(1, static_cast<char>(f.version));
    for (const std::string* s : {&f.stamp, &f.salt, &f.value}) t += le32(static_cast<uint32_t>(s->size())) + *s;
    if (f.version == 2) t += le32(static_cast<uint32_t>(f.name.size())) + f.name;
    return t;
}

// Key types of a configured-password blob.
constexpr uint32_t kSeededKey = 4;   // key from a seed carried in the blob: opens anywhere
constexpr uint32_t kMachineKey = 3;  // key from /etc/machine-id: opens on this machine

// A configured password blob made with the openssl command line:
//   7 zero bytes, 0x01, u32 key type, u32 payload length, payload
// where the payload is AES-128-ECB of the password ([type 4] after the u32 seed).
std::string encrypted(const std::string& clear, uint32_t keyType, const std::string& scratch) {
    // Written in front of the ciphertext for the seeded type, so the blob carries what
    // seededKeySource needs.
    const uint32_t seed = 0x5eed;
    std::string keySource;
    if (keyType == kSeededKey) {
        keySource = vsktest::seededKeySource(seed);
    } else {
        keySource = vsktest::readFileText("/etc/machine-id");
        // Trims whitespace at both ends, such as the file's trailing newline, so the key comes
        // from the id text alone.
        const char* blanks = " \t\r\n";
        keySource.erase(0, keySource.find_first_not_of(blanks));
        keySource.erase(keySource.find_last_not_of(blanks) + 1);
    }
    vsktest::writeFileText(scratch + "/key.src", keySource);
    vsktest::writeFileText(scratch + "/clear", clear);
    std::string ciphertext;
    // The AES key is the first 32 hex digits of SHA-256 of the key source, which are 16 bytes for
    // AES-128. ECB takes no IV, and openssl enc pads by default.
    int rc = vsktest::runCommand("cd '" + scratch + "' && K=$(openssl dgst -sha256 -r key.src | cut -c1-32) && "
                                 "openssl enc -aes-128-ecb -K $K -in clear",
                                 &ciphertext);
    EXPECT_EQ(rc, 0);
    // Only the seeded type puts its u32 seed at the start of the payload.
    const std::string payload = (keyType == kSeededKey ? le32(seed) : "") + ciphertext;
    return base64(std::string(7, '\0') + '\x01' + le32(keyType) + le32(static_cast<uint32_t>(payload.size())) + payload);
}

class DSServiceAccessActionTest : public CSKHostTest {
protected:
    // Empty strings leave the setting unset; the case table expects version 2 tokens and SHA1 when
    // both are empty.
    ProviderSessionHandle dsSession(const std::string& version = "", const std::string& digest = "") {
        return session("DSServiceAccess", vsktest::versionAndDigestXml(version, digest));
    }
    std::string make(ProviderSessionHandle s, const std::string& configured) {
        std::string token, error;
        // Protect must return 0, and the error document is shown if it fails; the result is the
        // base64 text of the token.
        EXPECT_EQ(protect(s, configured, &token, &error), 0) << error;
        return token;
    }
    // A digest by the openssl command line.
    std::string dgst(const std::string& algorithm, const std::string& data) {
        // Goes through a file so that binary data, NULs included, reaches openssl unchanged;
        // -binary returns raw digest bytes.
        const std::string in = install.path("dgst.in");
        vsktest::writeFileText(in, data);
        std::string out;
        EXPECT_EQ(vsktest::runCommand("openssl dgst -" + algorithm + " -binary '" + in + "'", &out), 0);
        return out;
    }
    // The token the fields and password make, by the command line.
    std::string expected(Fields f, const std::string& password, const std::string& algorithm) {
        // Two stages: inner = H(version byte, stamp, salt, password), then value = H(password,
        // inner). Stamp, salt and name come from the parsed token, so only the value is checked
        // independently.
        std::string inner = dgst(algorithm, std::string(1, static_cast<char>(f.version)) + f.stamp + f.salt + password);
        f.value = dgst(algorithm, password + inner);
        return layout(f);
    }
};

TEST_F(DSServiceAccessActionTest, TokensMatchTheCommandLineByteForByte) {
    // One seeded-key blob serves every case.
    const std::string configured = encrypted(kPassword, kSeededKey, install.root());
    struct Case {
        std::string version, configured;
        uint8_t tokenVersion;
        std::string name, algorithm;
        size_t length;
    } cases[] = {
        {"", "", 2, "SHA1", "sha1", 20 + 4 + 33},  // no digest configured: the default digest
        {"1", "", 1, "", "sha1", 20 + 29},
        {"1", "SHA-512", 1, "", "sha1", 49},  // version 1 ignores the configured digest
        {"2", "SHA-1", 2, "SHA1", "sha1", 20 + 4 + 33},  // named by the reverse lookup
        {"2", "SHA1", 2, "SHA1", "sha1", 20 + 4 + 33},
        {"2", "SHA-224", 2, "SHA-224", "sha224", 28 + 7 + 33},
        {"2", "SHA-256", 2, "SHA-256", "sha256", 32 + 7 + 33},
        {"", "SHA-384", 2, "SHA-384", "sha384", 48 + 7 + 33},
        {"2", "SHA-512", 2, "SHA-512", "sha512", 64 + 7 + 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "', digest '" + c.configured + "'");
        ProviderSessionHandle s = dsSession(c.version, c.configured);
        ASSERT_NE(s, nullptr);
        // Exactly one host allocation per protect call, for the returned token text.
        size_t before = vsktest::hostAllocations();
        const std::string text = make(s, configured);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        const std::string token = unbase64(text);
        EXPECT_EQ(token.size(), c.length);
        Fields f;
        ASSERT_TRUE(parse(token, f)) << text;
        EXPECT_EQ(f.version, c.tokenVersion);
        EXPECT_EQ(f.name, c.name);
        ASSERT_EQ(f.stamp.size(), 8u);
        EXPECT_EQ(f.stamp.substr(0, 4), f.stamp.substr(4)) << "low 32 bits of the time, twice";
        EXPECT_EQ(f.salt.size(), 8u);
        // Compared as hex so that a mismatch prints readable bytes.
        EXPECT_EQ(vsktest::hexOf(token), vsktest::hexOf(expected(f, kPassword, c.algorithm)));
        EXPECT_EQ(text, base64(token));
    }
    // These trace lines are written by the cases above, including the version 1 and version 2
    // paths.
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::protectData: validated input"));
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::protectData: digest second stage"));
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::protectData - create version 1 token using algorithm: SHA1"));
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::createToken2 - create version 2 token using algorithm: SHA1"));
    EXPECT_TRUE(
        traced("PersistentDSServiceAccessTokenAction::createToken2 - create version 2 token using algorithm: SHA-256"));
}

TEST_F(DSServiceAccessActionTest, EveryConfiguredFormGivesThePasswordItHolds) {
    ProviderSessionHandle s = dsSession("2", "SHA-256");
    ASSERT_NE(s, nullptr);
    struct Case {
        const char* name;
        std::string input, password;
    } cases[] = {
        {"seeded key blob", encrypted(kPassword, kSeededKey, install.root()), kPassword},
        {"machine key blob", encrypted(kPassword, kMachineKey, install.root()), kPassword},
        {"text ends at a NUL", encrypted(kPassword, kSeededKey, install.root()) + '\0' + "ignored",
         kPassword},
        {"never encrypted", kNeverEncrypted, kNeverEncrypted},
    };
    for (const auto& c : cases) {
        Fields f;
        // Each form goes through the same SHA-256 version 2 session, so each token must hold the
        // digest of the password shown in its case.
        const std::string token = unbase64(make(s, c.input));
        ASSERT_TRUE(parse(token, f)) << c.name;
        EXPECT_EQ(vsktest::hexOf(token), vsktest::hexOf(expected(f, c.password, "sha256"))) << c.name;
    }
    // Salt and time make every token new.
    const std::string configured = encrypted(kPassword, kSeededKey, install.root());
    EXPECT_NE(make(s, configured), make(s, configured));
}

TEST_F(DSServiceAccessActionTest, NoPasswordReachesTheLogOrAnErrorDocument) {
    // Gathers the error documents from the successful calls as well, so every document is scanned
    // for secrets.
    ProviderSessionHandle s = dsSession();
    ASSERT_NE(s, nullptr);
    std::string documents;
    for (const std::string& input : {encrypted(kPassword, kSeededKey, install.root()),
                                     encrypted(kPassword, kMachineKey, install.root()), kNeverEncrypted}) {
        std::string token, error;
        EXPECT_EQ(protect(s, input, &token, &error), 0);
        documents += error;
    }
    // An unreadable value: the decryption's status and message, no token.
    const std::string unreadable = "Not-Base64:" + kPassword;
    std::string token, error;
    // The prefix makes the text invalid base64, so it cannot be taken as the password itself, and
    // protect fails with VSK_E_CRYPTO.
    EXPECT_EQ(protect(s, unreadable, &token, &error), VSK_E_CRYPTO);
    EXPECT_EQ(token, "");
    EXPECT_NE(error.find("VSK-9578156A: "), std::string::npos) << error;
    documents += error;
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::protectData: Could not decrypt the DS password."));

    const std::string log = vsktest::readFileText(install.path("logs/vskprovider.log"));
    // Requires the debug trace to be written; otherwise the absence of secrets in the log would
    // prove nothing.
    ASSERT_NE(log.find("PersistentDSServiceAccessTokenAction::protectData: base64 encoded system key: "),
              std::string::npos)
        << "the debug trace is written";
    for (const std::string& secret : {kPassword, kNeverEncrypted, unreadable}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(documents.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DSServiceAccessActionTest, RefusesMissingArgumentsAndUnprotect) {
    ProviderSessionHandle s = dsSession();
    ASSERT_NE(s, nullptr);
    std::string out, error;
    // Empty input is refused with VSK_E_CRYPTO and the "unprotect data invalid" trace.
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::protectData: unprotect data invalid"));

    std::string in = encrypted(kPassword, kSeededKey, install.root());
    ProviderBuffer input{reinterpret_cast<uint8_t*>(&in[0]), in.size()};
    // Preset to a non-null address so the test can see the slot replace it; the result is freed
    // with std::free.
    char* e = reinterpret_cast<char*>(&in[0]);
    // A null output buffer is refused with VSK_E_CRYPTO and the VSK-9579329A text.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_CRYPTO);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("VSK-9579329A: "), std::string::npos) << e;
    std::free(e);
    EXPECT_TRUE(traced("PersistentDSServiceAccessTokenAction::protectData: protectedText invalid"));

    ProviderBuffer output{nullptr, 0};
    e = reinterpret_cast<char*>(&in[0]);
    // Unprotect is refused with VSK_E_NOT_IMPLEMENTED and leaves the output buffer null.
    EXPECT_EQ(t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, &output, &e), VSK_E_NOT_IMPLEMENTED);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("VSK-957D0A14: "), std::string::npos) << e;
    std::free(e);
    EXPECT_EQ(output.data, nullptr);

    // MD5 is refused as a digest setting with VSK_E_CRYPTO and the VSK-957B3BF7 text.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><qopInfo><digestAlgs><digestAlg>MD5</digestAlg></digestAlgs></qopInfo>"
                         "</setInfoDocument>", &error),
              VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957B3BF7: "), std::string::npos) << error;
    // Only a negative status is required for an unknown dataLocation setting.
    EXPECT_LT(setInfo(s, "<setInfoDocument><dataLocation>memory</dataLocation></setInfoDocument>", &error), 0)
        << "no dataLocation setting";
}

}  // namespace
