// PDFEncrypt2 through the C table: messages the openssl command line
// decrypts, staged update/final against the whole message, unprotect over the
// input buffer, the IV reported by get-info, and the set-up refusals.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ErrorDocuments.h"
#include "HostFixture.h"
#include "TokenBytes.h"

namespace {

using vsktest::base64;
using vsktest::hexOf;
using vsktest::messageId;
using vsktest::unbase64;

// The trace checks read debug records: set before the provider first reads its level.
[[maybe_unused]] const bool kDebugTraceLog = (setenv("VSK_LOG_LEVEL", "debug", 1), true);

// OpenSSL's own codec, not the provider's.

std::string pattern(size_t n, unsigned seed = 1) {
    // Deterministic bytes: byte i is (i*131 + seed*17 + i/256) mod 256. For n=2 and seed=1 this
    // gives 17 and 148, so different seeds and lengths give different data.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return s;
}

// Text between <name> and </name> in a get-info answer.
std::string element(const std::string& document, const std::string& name) {
    // "(absent)" never equals a real value, so a missing element fails comparisons. With no
    // closing tag, find gives npos and substr takes the rest of the text.
    size_t open = document.find("<" + name + ">");
    if (open == std::string::npos) return "(absent)";
    // Skips past the opening tag: the name plus '<' and '>'.
    open += name.size() + 2;
    return document.substr(open, document.find("</" + name + ">", open) - open);
}

class PDFEncrypt2ActionTest : public vsktest::HostTest {
protected:
    // Every session made through session() is closed here, refused ones included.
    void TearDown() override {
        for (ProviderSessionHandle s : m_sessions) close(s);
    }

    static std::string settings(const std::string& algorithm, const std::string& key, int keyBits = -1,
                                const std::string& iv = "") {
        // keylength defaults to the key's size in bits, for example 128 for a 16-byte key. An
        // explicit keyBits lets a test state a length that does not match. encryptionInfo is added
        // only when an IV is given, with its length in bytes.
        std::string s = "<algorithm>" + algorithm + "</algorithm><keydata>" + base64(key) + "</keydata>";
        s += "<keylength>" + std::to_string(keyBits < 0 ? 8 * static_cast<int>(key.size()) : keyBits) + "</keylength>";
        if (!iv.empty()) {
            s += "<encryptionInfo><initializationVector>" + base64(iv) + "</initializationVector>"
                 "<initializationVectorLength>" + std::to_string(iv.size()) + "</initializationVectorLength>"
                 "</encryptionInfo>";
        }
        return s;
    }

    // The session is recorded for TearDown before set-up, so it is closed even when set-up is
    // refused. With no status pointer a non-zero status fails the test; with one, the caller
    // checks it.
    ProviderSessionHandle session(const std::string& body, int32_t* status = nullptr, std::string* error = nullptr) {
        ProviderSessionHandle s = open();
        m_sessions.push_back(s);
        std::string text;
        int32_t rc = setInfo(s, "<setInfoDocument><action>PDFEncrypt2</action>" + body + "</setInfoDocument>", &text);
        if (error) *error = text;
        if (status) *status = rc;
        else EXPECT_EQ(rc, 0) << text;
        return s;
    }

    int32_t whole(bool protect, ProviderSessionHandle s, std::string& in, std::string* out,
                  std::string* error = nullptr) {
        // An empty input is passed as null data with length zero.
        ProviderBuffer input{reinterpret_cast<uint8_t*>(in.empty() ? nullptr : &in[0]), in.size()};
        // A non-null pointer and length 77 that the provider has to overwrite. The unprotect
        // branch's null check and the protect branch's free both depend on that.
        ProviderBuffer output{reinterpret_cast<uint8_t*>(1), 77};  // must be cleared
        char* errorDocument = nullptr;
        int32_t status = (protect ? t.ProviderProtectData : t.ProviderUnprotectData)(s, &input, nullptr, nullptr,
                                                                                     nullptr, &output, &errorDocument);
        if (protect) {
            *out = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
            std::free(output.data);
        } else {
            // Unprotect hands back no buffer: the plaintext is in the input.
            EXPECT_EQ(output.data, nullptr);
            *out = status == 0 ? in.substr(0, output.length) : "";
        }
        // The error document is freed here after its text is copied.
        if (error) *error = errorDocument ? errorDocument : "";
        std::free(errorDocument);
        return status;
    }
    // Also checks that protecting reads the caller's bytes without changing them.
    std::string protect(ProviderSessionHandle s, const std::string& data) {
        std::string in = data, out, error;
        EXPECT_EQ(whole(true, s, in, &out, &error), 0) << error;
        EXPECT_EQ(in, data) << "protect leaves its input alone";
        return out;
    }

    // Update steps of `pieces` bytes each, then final; the outputs joined.
    std::string staged(bool protect, ProviderSessionHandle s, const std::string& data, std::vector<size_t> pieces) {
        // Piece sizes cycle through `pieces`, and the last piece is cut to what remains. With
        // {1,15,17,4000} the steps are 1, 15, 17, 4000, 1, 15 and so on. Final's output is
        // appended too, so bytes a block cipher holds back are not lost. Empty data makes no
        // update step, only final.
        std::string joined;
        size_t at = 0;
        for (size_t i = 0; at < data.size(); ++i) {
            size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
            std::string piece = data.substr(at, n);
            at += n;
            // Never empty, because the loop runs only while bytes remain.
            ProviderBuffer input{reinterpret_cast<uint8_t*>(&piece[0]), piece.size()};
            ProviderBuffer output{nullptr, 0};
            char* error = nullptr;
            int32_t status = (protect ? t.ProviderProtectDataUpdate : t.ProviderUnprotectDataUpdate)(s, &input,
                                                                                                    &output, &error);
            EXPECT_EQ(status, 0) << (error ? error : "");
            joined.append(reinterpret_cast<char*>(output.data), output.length);
            std::free(output.data);
            std::free(error);
        }
        ProviderBuffer output{nullptr, 0};
        char* error = nullptr;
        int32_t status = (protect ? t.ProviderProtectDataFinal : t.ProviderUnprotectDataFinal)(s, &output, &error);
        EXPECT_EQ(status, 0) << (error ? error : "");
        joined.append(reinterpret_cast<char*>(output.data), output.length);
        std::free(output.data);
        std::free(error);
        return joined;
    }

    // Asks for keydata as well as encryptionInfo so a test can check that the key is left out of
    // the answer.
    std::string info(ProviderSessionHandle s) {
        std::string result, error;
        EXPECT_EQ(getInfo(s, "<getInfoDocument><encryptionInfo/><keydata/></getInfoDocument>", &result, &error), 0)
            << error;
        return result;
    }

    // `openssl enc` over `data` with files in the test's installation.
    std::string opensslEnc(const std::string& options, const std::string& data) {
        // Fixed file names inside the installation, overwritten on every call.
        const std::string in = install.path("enc.in"), out = install.path("enc.out");
        vsktest::writeFileText(in, data);
        std::string messages;
        // The legacy provider supplies the RC4 ciphers; default is listed as well so AES stays
        // available.
        int rc = vsktest::runCommand("openssl enc " + options + " -provider legacy -provider default -in '" + in +
                                         "' -out '" + out + "' 2>&1",
                                     &messages);
        EXPECT_EQ(rc, 0) << options << ": " << messages;
        return vsktest::readFileText(out);
    }

    std::string log() { return vsktest::readFileText(install.path("logs/vskprovider.log")); }

    std::vector<ProviderSessionHandle> m_sessions;
};

// The provider's algorithm name, openssl's name for the same cipher, the key size in bytes, and
// whether the test supplies the IV.
struct PeerCase {
    const char* algorithm;
    const char* opensslCipher;
    size_t keyLength;
    bool explicitIV;
};

// Cases without an explicit IV check the IV the provider chooses, or that ECB and RC4 use none.
const PeerCase kPeerCases[] = {
    {"AES-128-CBC", "aes-128-cbc", 16, true}, {"AES-128", "aes-128-cbc", 16, false},
    {"AES-256-CBC", "aes-256-cbc", 32, true}, {"AES-256-ECB", "aes-256-ecb", 32, false},
    {"RC4", "rc4", 16, false},                {"RC4-40", "rc4-40", 5, false},
};

TEST_F(PDFEncrypt2ActionTest, MessagesDecryptWithTheOpensslCommandLine) {
    const std::string iv = pattern(16, 9);
    for (const PeerCase& c : kPeerCases) {
        const std::string key = pattern(c.keyLength, 3);
        ProviderSessionHandle s = session(settings(c.algorithm, key, -1, c.explicitIV ? iv : ""));
        const std::string answer = info(s);
        const std::string reportedIV = unbase64(element(answer, "initializationVector"));
        // CBC ciphers report a 16-byte IV and put it in front of every message; ECB and RC4 report
        // length 0.
        const bool cbc = std::string(c.opensslCipher).find("cbc") != std::string::npos;
        EXPECT_EQ(element(answer, "initializationVectorLength"), cbc ? "16" : "0") << c.algorithm;
        const bool rc4 = std::string(c.opensslCipher).find("rc4") == 0;
        EXPECT_EQ(element(answer, "blocksize"), rc4 ? "1" : "16") << c.algorithm;
        if (c.explicitIV) {
            EXPECT_EQ(hexOf(reportedIV), hexOf(iv)) << c.algorithm;
        }

        // Lengths below one block, just under one, exactly one, and many blocks. A 16-byte input
        // under padding gains a whole extra block.
        for (size_t length : {1u, 15u, 16u, 1000u}) {
            const std::string data = pattern(length, static_cast<unsigned>(length));
            const std::string message = protect(s, data);
            const size_t prefix = cbc ? 16 : 0;
            ASSERT_GE(message.size(), prefix) << c.algorithm;
            EXPECT_EQ(hexOf(message.substr(0, prefix)), hexOf(reportedIV)) << c.algorithm << " starts with its IV";
            if (rc4) {
                EXPECT_EQ(message.size(), length) << c.algorithm << " carries no IV and no padding";
            }
            // openssl decrypts the message with its IV prefix removed, using the same key and, for
            // CBC, the reported IV.
            std::string options = std::string("-d -") + c.opensslCipher + " -K " + hexOf(key);
            if (cbc) options += " -iv " + hexOf(reportedIV);
            EXPECT_EQ(hexOf(opensslEnc(options, message.substr(prefix))), hexOf(data)) << c.algorithm << " " << length;
            // A second protect must give identical bytes, so the cipher state is not carried from
            // one message to the next.
            EXPECT_EQ(message, protect(s, data)) << c.algorithm << ": every message starts from the set-up key and IV";
        }
    }
}

TEST_F(PDFEncrypt2ActionTest, StagedStepsGiveTheWholeMessageWithoutItsIV) {
    // 64 KiB plus 7 bytes, so no piece size divides the data evenly.
    const std::string data = pattern(64 * 1024 + 7);
    for (const char* algorithm : {"AES-128-CBC", "AES-256-ECB", "RC4"}) {
        // A 32-byte key for the 256-bit cipher, 16 bytes otherwise.
        const std::string key = pattern(std::string(algorithm).find("256") != std::string::npos ? 32 : 16);
        ProviderSessionHandle s = session(settings(algorithm, key));
        const std::string wholeMessage = protect(s, data);
        const size_t prefix = std::string(algorithm).find("CBC") != std::string::npos ? 16 : 0;
        const std::string ciphertext = wholeMessage.substr(prefix);
        // One step per 4096 bytes, uneven sizes including a single byte, and one step holding
        // everything.
        for (const std::vector<size_t>& pieces :
             std::vector<std::vector<size_t>>{{4096}, {1, 15, 17, 4000}, {data.size()}}) {
            EXPECT_EQ(hexOf(staged(true, s, data, pieces)), hexOf(ciphertext)) << algorithm << " " << pieces[0];
            // Staged unprotect takes the ciphertext without its IV prefix and relies on the IV
            // from set-up.
            EXPECT_EQ(hexOf(staged(false, s, ciphertext, pieces)), hexOf(data)) << algorithm << " " << pieces[0];
        }
        // An unfinished staged message does not disturb the next whole one.
        std::string piece = data.substr(0, 100);
        // An update that is never finished, passed a null error pointer.
        ProviderBuffer input{reinterpret_cast<uint8_t*>(&piece[0]), piece.size()}, output{nullptr, 0};
        ASSERT_EQ(t.ProviderProtectDataUpdate(s, &input, &output, nullptr), 0);
        std::free(output.data);
        EXPECT_EQ(protect(s, data), wholeMessage) << algorithm;
        // A final without updates ends an empty message.
        output = {nullptr, 0};
        ASSERT_EQ(t.ProviderProtectDataFinal(s, &output, nullptr), 0);
        // After a bare final: 16 bytes for the CBC and ECB ciphers, one block of padding and no IV
        // prefix, and 0 for RC4.
        EXPECT_EQ(output.length, prefix ? 16u : std::string(algorithm) == "RC4" ? 0u : 16u) << algorithm;
        std::free(output.data);
    }
}

TEST_F(PDFEncrypt2ActionTest, UnprotectWritesThePlaintextOverItsInput) {
    const std::string key = pattern(16, 5), iv = pattern(16, 6), data = pattern(1000, 7);
    ProviderSessionHandle s = session(settings("AES-128-CBC", key, 128, iv));
    // openssl's padded ciphertext with no IV prefix, decrypted below in place.
    std::string ciphertext = opensslEnc("-aes-128-cbc -K " + hexOf(key) + " -iv " + hexOf(iv), data);
    // Counted first, so any buffer handed back by unprotect would raise the count.
    const size_t before = vsktest::hostAllocations();
    std::string plain, error;
    // The plaintext is read out of `ciphertext` itself, cut to the length unprotect reported.
    ASSERT_EQ(whole(false, s, ciphertext, &plain, &error), 0) << error;
    EXPECT_EQ(hexOf(plain), hexOf(data));
    EXPECT_EQ(vsktest::hostAllocations(), before) << "nothing is handed to the host";

    // Under another key the padding does not check out.
    ProviderSessionHandle other = session(settings("AES-128-CBC", pattern(16, 8), 128, iv));
    std::string again = opensslEnc("-aes-128-cbc -K " + hexOf(key) + " -iv " + hexOf(iv), data);
    const std::string untouched = again;
    EXPECT_EQ(whole(false, other, again, &plain, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find(messageId(0x9573F753)), std::string::npos) << error;
    // The input must be left unchanged on failure.
    EXPECT_EQ(again, untouched) << "a failed decryption leaves the input as it was";
    // Not whole blocks.
    std::string cut = untouched.substr(0, 20);
    // 20 bytes is not a multiple of the 16-byte block.
    EXPECT_EQ(whole(false, s, cut, &plain, &error), VSK_E_CRYPTO);

    // A later document with another key and IV: decryption follows it.
    const std::string laterKey = pattern(16, 9), laterIV = pattern(16, 10);
    std::string text;
    // The document names no algorithm, so AES-128-CBC stays; only the key and IV are replaced.
    ASSERT_EQ(setInfo(s,
                      "<setInfoDocument><keydata>" + base64(laterKey) + "</keydata><encryptionInfo>"
                      "<initializationVector>" + base64(laterIV) + "</initializationVector>"
                      "<initializationVectorLength>16</initializationVectorLength></encryptionInfo></setInfoDocument>",
                      &text),
              0)
        << text;
    std::string later = opensslEnc("-aes-128-cbc -K " + hexOf(laterKey) + " -iv " + hexOf(laterIV), data);
    ASSERT_EQ(whole(false, s, later, &plain, &error), 0) << error;
    EXPECT_EQ(hexOf(plain), hexOf(data));
}

TEST_F(PDFEncrypt2ActionTest, IVIsFreshUnlessGivenAndGetInfoReportsIt) {
    const std::string key = pattern(16);
    ProviderSessionHandle s = session(settings("AES-128", key));
    // No IV was given, so the provider chose one of 16 bytes.
    const std::string first = element(info(s), "initializationVector");
    EXPECT_EQ(unbase64(first).size(), 16u) << first;
    EXPECT_EQ(element(info(s), "keydata"), "(absent)") << "the key is never answered";

    // Another document without an IV: a new random one, also in the messages.
    ASSERT_EQ(setInfo(s, "<setInfoDocument><padding>true</padding></setInfoDocument>"), 0);
    const std::string second = element(info(s), "initializationVector");
    EXPECT_NE(second, first);
    // A message's first 16 bytes are its IV, compared in the base64 form get-info reports.
    EXPECT_EQ(base64(protect(s, "x").substr(0, 16)), second);

    const std::string given = pattern(16, 42);
    ASSERT_EQ(setInfo(s, "<setInfoDocument><encryptionInfo><initializationVector>" + base64(given) +
                             "</initializationVector><initializationVectorLength>16</initializationVectorLength>"
                             "</encryptionInfo></setInfoDocument>"),
              0);
    EXPECT_EQ(element(info(s), "initializationVector"), base64(given));
    EXPECT_EQ(protect(s, "x").substr(0, 16), given);
}

TEST_F(PDFEncrypt2ActionTest, KeyLengthMismatchIsTracedAndTheDecodedKeyUsed) {
    // A 5-byte key stated as 128 bits: the mismatch is traced, and the 5 decoded bytes are used,
    // which is why openssl's 5-byte-key rc4-40 decrypts the message.
    const std::string key = pattern(5, 11), data = pattern(300);
    ProviderSessionHandle s = session(settings("RC4", key, 128));
    EXPECT_NE(log().find("PersistentPDFEncrypt2Action::_setupKey - extracted keylength does not given keylength."),
              std::string::npos);
    EXPECT_EQ(hexOf(opensslEnc("-d -rc4-40 -K " + hexOf(key), protect(s, data))), hexOf(data));

    // Keys far longer than any cipher's own length still work for RC4.
    ProviderSessionHandle longKey = session(settings("RC4", pattern(300, 2)));
    std::string message = protect(longKey, data), plain;
    // A whole unprotect done in place, with the 300-byte key.
    ASSERT_EQ(whole(false, longKey, message, &plain), 0);
    EXPECT_EQ(plain, data);
}

TEST_F(PDFEncrypt2ActionTest, SetUpRefusalsCarryTheirMessagesAndLeaveTheActionNotReady) {
    const std::string k16 = base64(pattern(16)), iv16 = base64(pattern(16, 2));
    // The IV length element is always written; the IV element only when `iv` is non-empty.
    auto ivInfo = [](const std::string& length, const std::string& iv) {
        std::string s = "<encryptionInfo>";
        if (!iv.empty()) s += "<initializationVector>" + iv + "</initializationVector>";
        return s + "<initializationVectorLength>" + length + "</initializationVectorLength></encryptionInfo>";
    };
    // Each case gives the set-info status expected, the message id expected in its error document,
    // and a log line that must appear, or null when no log line is checked.
    struct Case {
        const char* name;
        std::string body;
        int32_t status;
        uint32_t message;
        const char* fatal;
    } cases[] = {
        {"no algorithm", "<keydata>" + k16 + "</keydata>", -13, 0x9579329A,
         "PersistentPDFEncrypt2Action::_setupCipher - Error getting encryption algorithm."},
        {"AES alone", "<algorithm>AES</algorithm><keydata>" + k16 + "</keydata>", -13, 0x9573E8C7,
         "PersistentPDFEncrypt2Action::_setupCipher - unknown encryption algorithm"},
        {"lower case", "<algorithm>aes-128-cbc</algorithm><keydata>" + k16 + "</keydata>", -13, 0x9573E8C7, nullptr},
        {"table name not offered here", "<algorithm>3DES</algorithm><keydata>" + k16 + "</keydata>", -13, 0x9573E8C7,
         nullptr},
        {"no key", "<algorithm>AES-128</algorithm>", -13, 0x9578C741,
         "PersistentPDFEncrypt2Action::_setupKey - Error getting PDF key. No Key provided"},
        {"key not base64", "<algorithm>AES-128</algorithm><keydata>ab$d</keydata>", -13, 0x9578C741,
         "PersistentPDFEncrypt2Action::_setupKey - Error getting PDF key. Error base64 decoding key"},
        {"key of no bytes", "<algorithm>RC4</algorithm><keydata>====</keydata>", -13, 0x9578C741, nullptr},
        {"key of one character", "<algorithm>RC4</algorithm><keydata>Q</keydata>", -13, 0x9578C741, nullptr},
        {"5-byte AES key", "<algorithm>AES-128</algorithm><keydata>" + base64(pattern(5)) + "</keydata>", -13,
         0x957511E2, nullptr},
        {"16-byte AES-256 key", "<algorithm>AES-256-CBC</algorithm><keydata>" + k16 + "</keydata>", -13, 0x957511E2,
         nullptr},
        {"IV length 8 for AES", "<algorithm>AES-128</algorithm><keydata>" + k16 + "</keydata>" + ivInfo("8", iv16),
         -13, 0x95765B45, nullptr},
        {"IV length without IV", "<algorithm>AES-128</algorithm><keydata>" + k16 + "</keydata>" + ivInfo("16", ""),
         -1, 0x95765B45, nullptr},
        {"IV of 8 bytes", "<algorithm>AES-128</algorithm><keydata>" + k16 + "</keydata>" +
                              ivInfo("16", base64(pattern(8))),
         -13, 0x95765B45, nullptr},
        {"IV of 17 bytes", "<algorithm>AES-128</algorithm><keydata>" + k16 + "</keydata>" +
                               ivInfo("16", base64(pattern(17))),
         -13, 0x95765B45, nullptr},
        {"IV not base64", "<algorithm>AES-128</algorithm><keydata>" + k16 + "</keydata>" + ivInfo("16", "***"), -13,
         0x95765B45, nullptr},
    };
    for (const Case& c : cases) {
        int32_t status = 0;
        std::string error;
        ProviderSessionHandle s = session(c.body, &status, &error);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_NE(error.find(messageId(c.message)), std::string::npos) << c.name << ": " << error;
        if (c.fatal) {
            EXPECT_NE(log().find(c.fatal), std::string::npos) << c.name;
        }

        // After any refusal the session is not ready. Protect and unprotect both fail, and the
        // count rises only by their two error documents, with no output buffer.
        std::string data = "payload", out;
        const size_t before = vsktest::hostAllocations();
        std::string refusal;
        EXPECT_EQ(whole(true, s, data, &out, &refusal), VSK_E_CRYPTO) << c.name;
        EXPECT_NE(refusal.find(messageId(0x957D0A16)), std::string::npos) << c.name << ": " << refusal;
        EXPECT_EQ(whole(false, s, data, &out), VSK_E_CRYPTO) << c.name;
        EXPECT_EQ(vsktest::hostAllocations(), before + 2) << c.name << ": only the two error documents";
    }
    EXPECT_NE(log().find("PersistentPDFEncrypt2Action::protectData: ctx not initialized"), std::string::npos);
    EXPECT_NE(log().find("PersistentCDSSignAction::unprotectData: ctx not initialized"), std::string::npos);

    // A good document makes a refused session ready; a bad one after it makes it not ready again.
    int32_t status = 0;
    // "AES" alone is refused, but the key from this document remains for the next steps.
    ProviderSessionHandle s = session("<algorithm>AES</algorithm><keydata>" + k16 + "</keydata>", &status);
    ASSERT_EQ(status, -13);
    // A bare `algorithm` went to the shared PDFEncryptionInfo setting, which is
    // set once; beside a PDFEncryptionInfo element it is the action's own.
    std::string error;
    // A bare algorithm now targets the shared setting already set by the first document, so it is
    // refused with VSK_E_PROPERTY_RESET.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><algorithm>AES-128</algorithm></setInfoDocument>", &error),
              VSK_E_PROPERTY_RESET);
    // With a PDFEncryptionInfo element present, the algorithm is the action's own, and the earlier
    // key makes the session ready.
    ASSERT_EQ(setInfo(s, "<setInfoDocument><PDFEncryptionInfo/><algorithm>AES-128</algorithm></setInfoDocument>",
                      &error),
              0)
        << error;
    // 3 bytes under AES-128 with a fresh IV: 16 bytes of IV plus one padded 16-byte block gives
    // 32.
    EXPECT_EQ(protect(s, "abc").size(), 32u);
    // DES is refused, which leaves the session not ready again.
    ASSERT_EQ(setInfo(s, "<setInfoDocument><PDFEncryptionInfo/><algorithm>DES</algorithm></setInfoDocument>"), -13);
    std::string data = "abc", out;
    EXPECT_EQ(whole(true, s, data, &out), VSK_E_CRYPTO);
    ASSERT_EQ(setInfo(s, "<setInfoDocument><PDFEncryptionInfo/><algorithm>RC4</algorithm></setInfoDocument>"), 0);
    // RC4 keeps the length at 3, with no IV and no padding, using the same 16-byte key.
    EXPECT_EQ(protect(s, "abc").size(), 3u);
    // A document the schema refuses leaves the action not ready either.
    ASSERT_EQ(setInfo(s, "<setInfoDocument><keydata>" + k16 + "</keydata><bogus/></setInfoDocument>"), -13);
    EXPECT_EQ(whole(true, s, data, &out), VSK_E_CRYPTO);

    // Both places may name the algorithm; the action's own wins.
    ProviderSessionHandle both = session("<PDFEncryptionInfo><algorithm>RC4</algorithm></PDFEncryptionInfo>"
                                         "<algorithm>AES-256-ECB</algorithm><keydata>" + base64(pattern(32)) +
                                         "</keydata>");
    // 16 bytes is one ECB block with no IV. RC4 would have given 3, so the action's own algorithm
    // was used.
    EXPECT_EQ(protect(both, "abc").size(), 16u);
}

TEST_F(PDFEncrypt2ActionTest, BadCallsAreRefusedWithoutTouchingMemory) {
    ProviderSessionHandle s = session(settings("AES-128-CBC", pattern(16)));
    ProviderBuffer output{nullptr, 0};
    char* error = nullptr;
    std::string data = "abc";
    ProviderBuffer input{reinterpret_cast<uint8_t*>(&data[0]), data.size()};
    // Non-null data with length zero, and null data with length 5; both are refused like an empty
    // input.
    ProviderBuffer empty{reinterpret_cast<uint8_t*>(&data[0]), 0};
    ProviderBuffer noData{nullptr, 5};
    const size_t before = vsktest::hostAllocations();
    // Each whole call is refused four ways: null input, empty input, null data with a length, and
    // null output. takeDocument frees each error document and resets `error` to null before the
    // next call.
    for (auto fn : {t.ProviderProtectData, t.ProviderUnprotectData}) {
        EXPECT_EQ(fn(s, nullptr, nullptr, nullptr, nullptr, &output, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
        EXPECT_EQ(fn(s, &empty, nullptr, nullptr, nullptr, &output, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-957D0A16: "), std::string::npos);
        EXPECT_EQ(fn(s, &noData, nullptr, nullptr, nullptr, &output, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-957D0A16: "), std::string::npos);
        EXPECT_EQ(fn(s, &input, nullptr, nullptr, nullptr, nullptr, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    }
    for (auto fn : {t.ProviderProtectDataUpdate, t.ProviderUnprotectDataUpdate}) {
        EXPECT_EQ(fn(s, nullptr, &output, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
        EXPECT_EQ(fn(s, &empty, &output, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-957D0A16: "), std::string::npos);
        EXPECT_EQ(fn(s, &input, nullptr, &error), VSK_E_CRYPTO);
        EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    }
    EXPECT_EQ(t.ProviderProtectDataFinal(s, nullptr, &error), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    EXPECT_EQ(t.ProviderUnprotectDataFinal(s, nullptr, &error), VSK_E_CRYPTO);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-9579329A: "), std::string::npos);
    // No refused call wrote to `output`.
    EXPECT_EQ(output.data, nullptr);
    // 16 error documents: 4 refusals for each of the 2 whole calls, 3 for each of the 2 update
    // calls, and 1 for each final (8 + 6 + 2).
    EXPECT_EQ(vsktest::hostAllocations(), before + 16) << "only the error documents";
    EXPECT_NE(log().find("PersistentPDFEncrypt2Action::protectData: unprotect data invalid"), std::string::npos);
    EXPECT_NE(log().find("PersistentPDFEncrypt2Action::protectData: protectedText invalid"), std::string::npos);
    EXPECT_NE(log().find("PersistentCDSSignAction::unprotectData: protectedText data invalid"), std::string::npos);
    EXPECT_NE(log().find("PersistentCDSSignAction::unprotectData: unprotectedText invalid"), std::string::npos);

    // A staged decryption that ends on a broken last block fails at the final step.
    std::string cipher = pattern(32);
    // 32 pattern bytes are two whole blocks, so the update accepts them. Decrypted under this key
    // the last block's padding fails, which is only checked at final.
    input = {reinterpret_cast<uint8_t*>(&cipher[0]), cipher.size()};
    ASSERT_EQ(t.ProviderUnprotectDataUpdate(s, &input, &output, nullptr), 0);
    std::free(output.data);
    output = {nullptr, 0};
    EXPECT_EQ(t.ProviderUnprotectDataFinal(s, &output, &error), VSK_E_CRYPTO);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(messageId(0x9573F753)), std::string::npos) << error;
    std::free(error);
}

TEST_F(PDFEncrypt2ActionTest, KeysNeverReachTheLog) {
    const std::string key = pattern(32, 77), iv = pattern(16, 78);
    ProviderSessionHandle s = session(settings("AES-256-CBC", key, 256, iv));
    protect(s, "data");
    int32_t status = 0;
    // A refused set-up that carried the same key must not log it either.
    session("<algorithm>AES</algorithm><keydata>" + base64(key) + "</keydata>", &status);
    EXPECT_EQ(status, -13);
    const std::string text = log();
    // Checks that the log was written, so the checks for absence below mean something.
    ASSERT_NE(text.find("PersistentPDFEncrypt2Action"), std::string::npos) << "the log was written";
    // Neither the base64 form nor the hex form of the key may appear anywhere in the log.
    EXPECT_EQ(text.find(base64(key)), std::string::npos);
    EXPECT_EQ(text.find(hexOf(key)), std::string::npos);
}

}  // namespace
