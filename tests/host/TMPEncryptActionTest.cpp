// TMPEncrypt through the C table: every cipher of the table the installed
// OpenSSL offers, keys that stay with their action object, and the refusals.
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "ErrorDocuments.h"
#include "HostFixture.h"
#include "SetInfoXml.h"

namespace {

// The table names handed to cipherXml. The round-trip test walks every row and skips any row whose
// cipher, mapped by opensslName, the installed OpenSSL cannot fetch.
const char* const kCipherNames[] = {"3DES", "RC2",   "RC4", "RC2-40",  "RC4-40",      "DES",    "DES-CBC",
                                    "BF",   "CAST5", "AES", "AES-128", "AES-128-CBC", "AES256", "AES-256",
                                    "AES-256-CBC", "AES-256-ECB"};

// The OpenSSL cipher of a table name (the plain cipher of the 40-bit rows).
const char* opensslName(const std::string& name) {
    if (name == "3DES") return "DES-EDE3-CBC";
    if (name == "RC2" || name == "RC2-40") return "RC2-CBC";
    if (name == "RC4" || name == "RC4-40") return "RC4";
    if (name == "DES" || name == "DES-CBC") return "DES-CBC";
    if (name == "BF") return "BF-CBC";
    if (name == "CAST5") return "CAST5-CBC";
    if (name == "AES-256-ECB") return "AES-256-ECB";
    // Any other name containing "256" maps to AES-256-CBC and the rest map to AES-128-CBC. For
    // example, "AES256" gives AES-256-CBC and "AES-128" gives AES-128-CBC.
    return name.find("256") != std::string::npos ? "AES-256-CBC" : "AES-128-CBC";
}

using vsktest::cipherXml;
using vsktest::messageId;

// Every session opened through session() is recorded, so tests can open sessions inline and
// TearDown closes them all.
class TMPEncryptActionTest : public vsktest::HostTest {
protected:
    // A TMPEncrypt session; `status` receives the set-info result.
    ProviderSessionHandle session(const std::string& settings, int32_t* status = nullptr,
                                  std::string* error = nullptr) {
        ProviderSessionHandle s = open();
        // The session is recorded before set-info runs, so a session whose configuration was
        // refused is still closed in TearDown.
        m_sessions.push_back(s);
        // The action element comes first in the same document as the settings, so TMPEncrypt is
        // chosen and configured in one set-info call.
        int32_t rc =
            setInfo(s, "<setInfoDocument><action>TMPEncrypt</action>" + settings + "</setInfoDocument>", error);
        // With a status pointer the caller judges the result. Without one, any nonzero status
        // fails the test and shows the error text.
        if (status) *status = rc;
        else EXPECT_EQ(rc, 0) << (error ? *error : "");
        return s;
    }
    ProviderSessionHandle cipherSession(const std::string& name) {
        // Memory is the only data location the schema allows. The Refusals test shows that a
        // session without it refuses both directions.
        return session("<dataLocation>memory</dataLocation>" + cipherXml(name));
    }
    int32_t run(bool protect, ProviderSessionHandle s, const std::string& in, std::string* out,
                std::string* error = nullptr) {
        // The input is copied because ProviderBuffer holds a non-const pointer. An empty string
        // becomes a null pointer with length 0, which the Refusals test expects to be rejected as
        // VSK_E_INVALID_DATA.
        std::string copy = in;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(copy.empty() ? nullptr : &copy[0]), copy.size()};
        ProviderBuffer output{nullptr, 0};
        char* errorDocument = nullptr;
        int32_t status = (protect ? t.ProviderProtectData : t.ProviderUnprotectData)(s, &input, nullptr, nullptr,
                                                                                     nullptr, &output, &errorDocument);
        *out = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        // The provider's output and error document are released with std::free. A call that
        // produced nothing leaves `out` empty, which Refusals checks.
        std::free(output.data);
        if (error) *error = errorDocument ? errorDocument : "";
        std::free(errorDocument);
        return status;
    }
    void TearDown() override {
        // Closes every session made by session(), including those whose set-info failed.
        for (ProviderSessionHandle s : m_sessions) close(s);
    }

private:
    std::vector<ProviderSessionHandle> m_sessions;
};

TEST_F(TMPEncryptActionTest, RoundTripsWithEveryOfferedCipher) {
    // The length constructor keeps the embedded NUL, so the input is 14 + 50 = 64 bytes.
    const std::string data = std::string("temporary\0data", 14) + std::string(50, 't');
    int offered = 0;
    for (const char* name : kCipherNames) {
        SCOPED_TRACE(name);
        // The provider loaded "legacy" into this process's library context.
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, opensslName(name), nullptr);
        // Rows the process cannot fetch are skipped. Fetching uses the default library context.
        if (!cipher) continue;
        // The block size is read before the cipher is freed. It predicts the padded length below.
        const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
        EVP_CIPHER_free(cipher);
        ++offered;

        ProviderSessionHandle s = cipherSession(name);
        std::string ciphertext, back, error;
        const size_t before = vsktest::hostAllocations();
        ASSERT_EQ(run(true, s, data, &ciphertext, &error), 0) << error;
        // Protecting must make exactly one host allocation: the ciphertext buffer.
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the ciphertext comes from the host allocator";
        // Block ciphers always add padding: 64 bytes give (64/16+1)*16 = 80 with a 16-byte block
        // and 72 with an 8-byte block. RC4 reports block 1, so its output keeps all 64 bytes.
        EXPECT_EQ(ciphertext.size(), block > 1 ? (data.size() / block + 1) * block : data.size());
        EXPECT_EQ(ciphertext.find("temporary"), std::string::npos);
        std::string again;
        EXPECT_EQ(run(true, s, data, &again), 0);
        // Encrypting the same data twice must give the same bytes, so key and IV stay fixed for
        // one configuration.
        EXPECT_EQ(again, ciphertext) << "one key and IV per configuration";
        ASSERT_EQ(run(false, s, ciphertext, &back, &error), 0) << error;
        EXPECT_EQ(back, data);
    }
    // At least 8 of the 16 table rows must be offered.
    EXPECT_GE(offered, 8) << "at least the AES, triple-DES and RC4 rows";
}

TEST_F(TMPEncryptActionTest, KeyStaysWithItsActionObject) {
    const std::string data = "only for the object that encrypted it";
    ProviderSessionHandle s = cipherSession("AES-256-CBC");
    std::string ciphertext, back;
    ASSERT_EQ(run(true, s, data, &ciphertext), 0);
    for (int i = 0; i < 20; ++i) {
        // Another object holds another key: a padding failure, or other bytes.
        int32_t status = run(false, cipherSession("AES-256-CBC"), ciphertext, &back);
        EXPECT_TRUE(status == VSK_E_CRYPTO || (status == 0 && back != data)) << status;
    }
    // A new cipher choice makes a new key in the same object.
    std::string error;
    // Set-info with a cipher and no action element reconfigures the existing TMPEncrypt session.
    // That gives it a new key, so its own earlier ciphertext no longer decrypts.
    ASSERT_EQ(setInfo(s, "<setInfoDocument>" + cipherXml("AES-256-CBC") + "</setInfoDocument>", &error), 0)
        << error;
    int32_t status = run(false, s, ciphertext, &back, &error);
    EXPECT_TRUE(status == VSK_E_CRYPTO || (status == 0 && back != data)) << status;
    if (status == VSK_E_CRYPTO) {
        // The message is checked only when decryption failed. The id is the same one expected for
        // unprotecting without a cipher.
        EXPECT_NE(error.find(messageId(0x9573f753)), std::string::npos) << error;
    }
}

TEST_F(TMPEncryptActionTest, Refusals) {
    int32_t status = 0;
    std::string error, out;
    // Lower case, a size absent from the table, an empty name and an unknown cipher must all be
    // refused at set-info with VSK_E_CRYPTO.
    for (const char* name : {"aes-256-cbc", "AES-192", "", "RC5"}) {
        session(cipherXml(name), &status, &error);
        EXPECT_EQ(status, VSK_E_CRYPTO) << name;
        EXPECT_NE(error.find(messageId(0x9573e8c7)), std::string::npos) << error;
    }

    // No cipher chosen yet: the cipher layer refuses.
    ProviderSessionHandle none = session("<dataLocation>memory</dataLocation>");
    EXPECT_EQ(run(true, none, "data", &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find(messageId(0x9573f79c)), std::string::npos) << error;
    // Sixteen bytes make one whole AES block, so the refusal comes from the missing cipher, not
    // from the length.
    EXPECT_EQ(run(false, none, std::string(16, 'c'), &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find(messageId(0x9573f753)), std::string::npos) << error;

    // Files are not offered: the location must be "memory".
    ProviderSessionHandle noLocation = session(cipherXml("AES"));
    session("<dataLocation>file</dataLocation>" + cipherXml("AES"), &status, &error);
    // Any negative status is accepted for the "file" location.
    EXPECT_LT(status, 0) << "the schema allows memory only";
    for (bool protect : {true, false}) {
        EXPECT_EQ(run(protect, noLocation, "data", &out, &error), VSK_E_CRYPTO);
        EXPECT_NE(error.find(messageId(0x95797626)), std::string::npos) << error;
    }

    ProviderSessionHandle s = cipherSession("AES");
    // Empty input is rejected with VSK_E_INVALID_DATA in both directions, before any cipher work.
    EXPECT_EQ(run(true, s, "", &out), VSK_E_INVALID_DATA);
    EXPECT_EQ(run(false, s, "", &out), VSK_E_INVALID_DATA);
    // Fifteen bytes are not a whole 16-byte AES block. The failure must leave `out` empty.
    EXPECT_EQ(run(false, s, std::string(15, 'c'), &out, &error), VSK_E_CRYPTO) << "not a whole block";
    EXPECT_EQ(out, "");
}

}  // namespace
