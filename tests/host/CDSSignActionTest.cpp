// CDSSign through the C table: the signature against the openssl command line
// for a password stored as a seeded blob (opens on any host) and for one
// never encrypted, the refusals, FIPS mode in its own process, and no
// password in the log.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "ErrorDocuments.h"
#include "HostFixture.h"
#include "TokenBytes.h"

namespace {

using vsktest::hexOf;
using vsktest::le32;
using vsktest::messageId;

// Environment variable that marks the child process. The parent sets it to "fips", but the child
// only checks that it is set at all.
constexpr const char* kRoleVariable = "VSKTEST_CDS_ROLE";

// Fixture for CDSSign sessions. It signs through ProviderProtectData and builds each expected
// signature independently with the openssl command line.
class CDSSignActionTest : public vsktest::HostTest {
protected:
    // Closes every session that session() opened, including those of a test that stopped at a
    // failed ASSERT.
    void TearDown() override {
        for (ProviderSessionHandle s : m_sessions) close(s);
    }

    // Opens a session and records it for TearDown. It configures the session as CDSSign with
    // memory data location. An empty password leaves the PasswordCDS element out entirely, which
    // is how the "no password given" refusal is reached. A failed setInfo is reported, but the
    // handle is still returned.
    ProviderSessionHandle session(const std::string& password) {
        ProviderSessionHandle s = open();
        m_sessions.push_back(s);
        std::string body = "<dataLocation>memory</dataLocation>";
        if (!password.empty()) body += "<PasswordCDS>" + password + "</PasswordCDS>";
        std::string error;
        EXPECT_EQ(setInfo(s, "<setInfoDocument><action>CDSSign</action>" + body + "</setInfoDocument>", &error), 0)
            << error;
        return s;
    }
    // Signs `data` with one ProviderProtectData call. Empty data is passed as a null pointer with
    // length 0. The output buffer starts as a dummy pointer of 1 and length 3, so every value read
    // afterwards was written by the call. The output and any error document are copied out, then
    // released with std::free. A null output reads as "", and a missing error document reads as ""
    // when `error` is asked for.
    int32_t sign(ProviderSessionHandle s, const std::string& data, std::string* out, std::string* error = nullptr) {
        std::string in = data;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(in.empty() ? nullptr : &in[0]), in.size()};
        ProviderBuffer output{reinterpret_cast<uint8_t*>(1), 3};
        char* errorDocument = nullptr;
        int32_t status = t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument);
        *out = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        std::free(output.data);
        if (error) *error = errorDocument ? errorDocument : "";
        std::free(errorDocument);
        return status;
    }

    // `openssl <args>` with {in} standing for a file holding `input`; its output.
    std::string openssl(std::string args, const std::string& input) {
        // Each call rewrites the same peer.in file in the install folder, so inputs never carry
        // over between calls.
        const std::string in = install.path("peer.in");
        vsktest::writeFileText(in, input);
        // Replaces only the first {in}. The path is put in single quotes so the shell reads it as
        // one word.
        args.replace(args.find("{in}"), 4, "'" + in + "'");
        std::string out;
        // A nonzero exit is reported as a failure, but whatever output there was is still
        // returned.
        EXPECT_EQ(vsktest::runCommand("openssl " + args, &out), 0) << args;
        return out;
    }
    std::string base64(const std::string& bytes) {
        // -A puts the whole encoding on one line; withoutLineEnds then drops its trailing newline.
        return vsktest::withoutLineEnds(openssl("base64 -A -in {in}", bytes));
    }

    // A configured password as a seeded blob: AES-128-ECB under the first 16
    // bytes of SHA-256 over the generator's 512 bytes.
    std::string seededBlob(const std::string& clear, uint32_t seed) {
        // The key is SHA-256 over seededKeySource(seed), cut to its first 16 bytes and passed to
        // enc -K in hex. ECB needs no IV, and enc pads the clear text to whole 16-byte blocks.
        const std::string key = openssl("dgst -sha256 -binary {in}", vsktest::seededKeySource(seed)).substr(0, 16);
        const std::string ciphertext = openssl("enc -aes-128-ecb -K " + hexOf(key) + " -in {in}", clear);
        // Blob layout: seven zero bytes, 0x01, le32(4), le32(4 + ciphertext length), le32(seed),
        // then the ciphertext. A 15-byte password, for example, pads to 16 ciphertext bytes, so
        // the second field is 20.
        std::string blob(7, '\0');
        blob += '\x01';
        blob += le32(4) + le32(static_cast<uint32_t>(4 + ciphertext.size())) + le32(seed) + ciphertext;
        return base64(blob);
    }

    // The expected output: base64 of 01, length 20, the first 20 digest bytes.
    std::string expected(const std::string& digest, const std::string& data, const std::string& password) {
        // The digest input is the data, the clear password and the literal "CDSSign", joined with
        // no separators.
        const std::string d = openssl("dgst -" + digest + " -binary {in}", data + password + "CDSSign");
        // One byte, four length bytes and 20 digest bytes make 25 bytes. Their base64 is 36
        // characters, which is the token size checked below.
        return base64("\x01" + le32(20) + d.substr(0, 20));
    }

    // Reads the whole log file each time, so a find also matches lines written by earlier steps of
    // the same test.
    std::string log() { return vsktest::readFileText(install.path("logs/vskprovider.log")); }

    std::vector<ProviderSessionHandle> m_sessions;
};

// The explicit length 13 keeps the embedded NUL, 0x01 and 0xff in the string; without it the
// literal would end at the NUL. With 200 'c' bytes the total is 213, so index 100 falls in the 'c'
// run.
const std::string kData = std::string("CDS object\0\x01\xff", 13) + std::string(200, 'c');

TEST_F(CDSSignActionTest, SignatureMatchesTheCommandLine) {
    struct {
        const char* name;
        std::string configured;
        std::string clear;
    } cases[] = {
        {"seeded blob", seededBlob("Cds-Pässwort-1", 0xC0FFEE), "Cds-Pässwort-1"},
        {"never encrypted", "NeverEncryptedPw", "NeverEncryptedPw"},
    };
    for (const auto& c : cases) {
        ProviderSessionHandle s = session(c.configured);
        std::string token;
        // On success the only host allocation is the output buffer; no error document is made.
        const size_t before = vsktest::hostAllocations();
        ASSERT_EQ(sign(s, kData, &token), 0) << c.name;
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << c.name;
        EXPECT_EQ(token.size(), 36u) << c.name;
        EXPECT_EQ(token, expected("sha1", kData, c.clear)) << c.name;

        // Signing the same data twice must give the same token. Flipping one bit of the data must
        // change it.
        std::string again, changed;
        ASSERT_EQ(sign(s, kData, &again), 0);
        EXPECT_EQ(again, token) << c.name;
        std::string other = kData;
        other[100] ^= 1;
        ASSERT_EQ(sign(s, other, &changed), 0);
        EXPECT_NE(changed, token) << c.name;
    }
    std::string query;
    // m_sessions[0] is the seeded-blob session. The PasswordCDS query is answered without that
    // element, so the password is never reported back; only dataLocation is.
    ASSERT_EQ(getInfo(m_sessions[0], "<getInfoDocument><PasswordCDS/><dataLocation/></getInfoDocument>", &query), 0);
    EXPECT_EQ(query, "<getInfoDocument><dataLocation>memory</dataLocation></getInfoDocument>");
}

TEST_F(CDSSignActionTest, RefusalsAndMissingVerify) {
    std::string token, error;
    ProviderSessionHandle none = session("");
    // A session with no password is refused with message 0x957670C5 and the "no password" log
    // line.
    EXPECT_EQ(sign(none, kData, &token, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find(messageId(0x957670C5)), std::string::npos) << error;
    EXPECT_NE(log().find("Error getting password property from document. No password given."), std::string::npos);

    // Text that is not base64 is refused with the same message as a missing password, but it
    // leaves a different log line.
    ProviderSessionHandle broken = session("not base64!");
    EXPECT_EQ(sign(broken, kData, &token, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find(messageId(0x957670C5)), std::string::npos) << error;
    EXPECT_NE(log().find("Could not decrypt the CDS signature password."), std::string::npos);
    // After a refusal the output is null, which sign() reads as "".
    EXPECT_EQ(token, "");

    ProviderSessionHandle s = session("NeverEncryptedPw");
    // Counting starts here. The empty-data sign and the unprotect call each produce one error
    // document. The three calls in between pass a null error pointer, so they allocate nothing.
    const size_t before = vsktest::hostAllocations();
    EXPECT_EQ(sign(s, "", &token, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957D0A16: "), std::string::npos) << error;
    std::string data = "x";
    ProviderBuffer input{reinterpret_cast<uint8_t*>(&data[0]), 1}, output{reinterpret_cast<uint8_t*>(1), 5};
    ProviderBuffer noData{nullptr, 4};
    // Each call is refused with VSK_E_CRYPTO: one has no output buffer, one has no input buffer,
    // and one has an input with null data but length 4.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, nullptr, nullptr), VSK_E_CRYPTO);
    EXPECT_EQ(t.ProviderProtectData(s, nullptr, nullptr, nullptr, nullptr, &output, nullptr), VSK_E_CRYPTO);
    EXPECT_EQ(t.ProviderProtectData(s, &noData, nullptr, nullptr, nullptr, &output, nullptr), VSK_E_CRYPTO);
    // Preset to 1 so the assertion below proves the call wrote a real document pointer.
    char* errorDocument = reinterpret_cast<char*>(1);
    // Unprotect is not supported for CDSSign. It still resets the output to null and 0 and returns
    // an error document.
    EXPECT_EQ(t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument),
              VSK_E_NOT_IMPLEMENTED);
    EXPECT_EQ(output.data, nullptr);
    EXPECT_EQ(output.length, 0u);
    ASSERT_NE(errorDocument, nullptr);
    EXPECT_NE(std::string(errorDocument).find("VSK-957D0A14: "), std::string::npos) << errorDocument;
    std::free(errorDocument);
    EXPECT_EQ(vsktest::hostAllocations(), before + 2) << "only the two error documents";
    EXPECT_NE(log().find("PersistentCDSSignAction::protectData: unprotect data invalid"), std::string::npos);
    EXPECT_NE(log().find("PersistentCDSSignAction::protectData: protectedText invalid"), std::string::npos);
    // Once dataLocation is set it cannot be changed; the attempt returns VSK_E_PROPERTY_RESET.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>"),
              VSK_E_PROPERTY_RESET);
}

TEST_F(CDSSignActionTest, PasswordsNeverReachTheLog) {
    const std::string blob = seededBlob("Clear-CDS-Secret-93", 77);
    ProviderSessionHandle s = session(blob);
    std::string token;
    ASSERT_EQ(sign(s, kData, &token), 0);
    const std::string text = log();
    // The "validated input" line proves logging ran for this sign. Neither the clear password nor
    // its base64 blob may appear in the log.
    ASSERT_NE(text.find("PersistentCDSSignAction::protectData: validated input"), std::string::npos);
    EXPECT_EQ(text.find("Clear-CDS-Secret-93"), std::string::npos);
    EXPECT_EQ(text.find(blob), std::string::npos);
}

// Run only as the child of the test below, in a process of its own.
class CDSSignActionChildTest : public CDSSignActionTest {
protected:
    void SetUp() override {
        // Skipped in the normal run. It only runs when expectChildPasses starts it with the role
        // variable set.
        if (!std::getenv(kRoleVariable)) GTEST_SKIP() << "runs in a child process of another test";
        CDSSignActionTest::SetUp();
    }
};

TEST_F(CDSSignActionChildTest, FipsMode) {
    // The policy is read at its first use, after this.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
    // This is the first session opened after FIPS.mode is written, so the policy is read in FIPS
    // mode.
    ProviderSessionHandle s = session(seededBlob("Fips-Cds-Secret", 5));
    std::string token, error;
    ASSERT_EQ(sign(s, kData, &token), 0);
    EXPECT_EQ(token.size(), 36u) << "20 of the 32 SHA-256 bytes, still declared as 20";
    EXPECT_EQ(token, expected("sha256", kData, "Fips-Cds-Secret"));
    // A password that no key opens is no longer taken as it stands.
    ProviderSessionHandle plain = session("NeverEncryptedPw");
    EXPECT_EQ(sign(plain, kData, &token, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find(messageId(0x957670C5)), std::string::npos) << error;
}

TEST_F(CDSSignActionTest, FipsModeSignsWithTheFirstTwentyBytesOfSha256) {
    // Runs the FipsMode child test in a process of its own, with the role variable set, and
    // requires it to pass.
    vsktest::expectChildPasses("CDSSignActionChildTest.FipsMode", std::string(kRoleVariable) + "=fips");
}

}  // namespace
