// PasswordEncrypt tokens through the C table: the layout, the PBKDF2 key and
// the AES-128-ECB ciphertext against the openssl command line in both
// directions, wrong passwords and malformed tokens, limits, and a password
// that never reaches the trace log.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CSKHostFixture.h"

namespace {

using vsktest::CSKHostTest;

// Mixes XML special characters, a multi-byte UTF-8 sequence and spaces. kPasswordXml is the same
// password with XML escapes as sent through set-info, and keyHex derives from the unescaped bytes.
const std::string kPassword = "Enc<&>pw \xe2\x82\xac 42";
const std::string kPasswordXml = "Enc&lt;&amp;&gt;pw \xe2\x82\xac 42";

class PasswordEncryptActionTest : public CSKHostTest {
protected:
    ProviderSessionHandle encryptSession(const std::string& passwordXml = kPasswordXml) {
        return session("PasswordEncrypt", "<EncryptionPassword>" + passwordXml + "</EncryptionPassword>");
    }
    std::string make(ProviderSessionHandle s, const std::string& data) {
        std::string token, error;
        EXPECT_EQ(protect(s, data, &token, &error), 0) << error;
        return token;
    }
    int32_t decrypt(ProviderSessionHandle s, const std::string& token, std::string* data, std::string* error = nullptr) {
        // Unprotects token; the recovered bytes land in data.
        return call(false, s, token, nullptr, data, error);
    }
    std::string command(const std::string& line) {
        std::string out;
        // Fails the test on a nonzero exit and returns the output with its line ends removed.
        EXPECT_EQ(vsktest::runCommand(line + " 2>&1", &out), 0) << line << "\n" << out;
        return vsktest::withoutLineEnds(out);
    }
    // The AES key: the first 16 of 32 PBKDF2-HMAC-SHA1 bytes, 100 iterations.
    std::string keyHex(const std::string& salt, const std::string& password = kPassword) {
        // hexpass and hexsalt pass raw bytes as hex, so special and non-ASCII bytes never meet the
        // shell.
        std::string out = command("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" +
                                  vsktest::hexOf(password) + " -kdfopt hexsalt:" + vsktest::hexOf(salt) +
                                  " -kdfopt iter:100 PBKDF2");
        std::string hex;
        // Keeps only hex digits, lowercased, which drops any separators in openssl's output. 32
        // key bytes give 64 digits.
        for (char c : out)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
        EXPECT_EQ(hex.size(), 64u) << out;
        return hex.substr(0, 32);
    }
    std::string aes(bool encrypt, const std::string& keyHex, const std::string& in) {
        // Goes through files because the data is binary. With -K and ECB no IV is needed, and
        // openssl enc pads by default.
        vsktest::writeFileText(install.path("aes.in"), in);
        command("openssl enc -aes-128-ecb " + std::string(encrypt ? "-e" : "-d") + " -K " + keyHex + " -in '" +
                install.path("aes.in") + "' -out '" + install.path("aes.out") + "'");
        return vsktest::readFileText(install.path("aes.out"));
    }
};

TEST_F(PasswordEncryptActionTest, TokensMatchTheCommandLineInBothDirections) {
    ProviderSessionHandle s = encryptSession();
    ASSERT_NE(s, nullptr);
    // Lengths of one byte, a block minus one, an exact block, a block plus one, and many blocks.
    for (size_t length : {1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(length);
        std::string data(length, '\0');
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 7 + 3);
        size_t before = vsktest::hostAllocations();
        const std::string token = make(s, data);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1);
        // Token layout is 1 version byte, 24 salt bytes, then the ciphertext. For example, length
        // 16 gives 25 + 32 = 57 bytes, and length 15 gives 25 + 16 = 41 bytes.
        ASSERT_EQ(token.size(), 25 + (length / 16 + 1) * 16) << "a full padding block after whole blocks";
        EXPECT_EQ(token[0], '\x01');
        const std::string salt = token.substr(1, 24);
        EXPECT_EQ(vsktest::hexOf(token.substr(25)), vsktest::hexOf(aes(true, keyHex(salt), data)));

        std::string plain;
        before = vsktest::hostAllocations();
        EXPECT_EQ(decrypt(s, token, &plain), 0);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the data comes from the host allocator";
        EXPECT_EQ(plain, data);
    }
    // Made by the command line with a chosen salt; the version byte is not looked at.
    const std::string salt(24, '\x5c'), data = "made elsewhere";
    const std::string ciphertext = aes(true, keyHex(salt), data);
    for (char version : {'\x01', '\x07'}) {
        std::string plain;
        EXPECT_EQ(decrypt(s, std::string(1, version) + salt + ciphertext, &plain), 0);
        EXPECT_EQ(plain, data);
    }
    // Two tokens of the same data must carry different salts.
    EXPECT_NE(make(s, data).substr(1, 24), make(s, data).substr(1, 24)) << "a fresh salt per token";
}

TEST_F(PasswordEncryptActionTest, WrongPasswordAndMalformedTokensFail) {
    ProviderSessionHandle s = encryptSession();
    ASSERT_NE(s, nullptr);
    // A fixed salt keeps the padding of a wrong key's last block the same on every run.
    const std::string data(40, 'p'), salt(24, '\x21');
    const std::string token = "\x01" + salt + aes(true, keyHex(salt), data);
    std::string plain, error;
    // A session holding a different password must fail and must leave the output empty.
    EXPECT_EQ(decrypt(encryptSession("another password"), token, &plain), VSK_E_CRYPTO);
    EXPECT_EQ(plain, "");
    EXPECT_TRUE(traced("PersistentPasswordEncryptAction::unprotectData: decryption failed."));
    std::string otherSalt = token;
    // Byte 5 falls inside the salt (bytes 1 to 24), so flipping it changes the derived key.
    otherSalt[5] ^= 0x01;
    EXPECT_EQ(decrypt(s, otherSalt, &plain), VSK_E_CRYPTO) << "the salt is part of the key";
    // Every shorter token: a missing salt, an empty or partial block, a lost final block.
    for (size_t n = 0; n < token.size(); ++n) {
        plain = "unchanged";
        EXPECT_EQ(decrypt(s, token.substr(0, n), &plain), VSK_E_CRYPTO) << "length " << n;
        EXPECT_EQ(plain, "") << "length " << n;
    }
    // One extra byte leaves the ciphertext no longer a multiple of 16.
    EXPECT_EQ(decrypt(s, token + "x", &plain), VSK_E_CRYPTO);
    EXPECT_EQ(decrypt(s, token, &plain), 0) << "the action is still usable";
    EXPECT_EQ(plain, data);
}

TEST_F(PasswordEncryptActionTest, RefusesMissingPasswordInputsAndLimits) {
    ProviderSessionHandle s = encryptSession();
    ASSERT_NE(s, nullptr);
    std::string out, error;
    // Empty input is refused as invalid data by protect, but as a crypto error by unprotect.
    EXPECT_EQ(protect(s, "", &out, &error), VSK_E_INVALID_DATA);
    EXPECT_EQ(decrypt(s, "", &out), VSK_E_CRYPTO);
    EXPECT_TRUE(traced("PersistentPasswordEncryptAction::unprotectData: protectedText invalid"));
    // Used for both calls: first with a null output, then with a null input. Each must fail with
    // an error document.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>("abc")), 3};
    char* e = nullptr;
    EXPECT_EQ(t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, nullptr, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);
    EXPECT_EQ(t.ProviderUnprotectData(s, nullptr, nullptr, nullptr, nullptr, &in, &e), VSK_E_FAIL);
    EXPECT_NE(vsktest::takeDocument(e).find("VSK-9579329A: "), std::string::npos);

    // Refused on its length alone: the 3 bytes behind it are never read.
    for (uint64_t length : {uint64_t(0x7FFFFEBF), uint64_t(0xFFFFFFFFFFFFFFFFull)}) {
        // A length far beyond the three bytes behind the pointer.
        ProviderBuffer huge{in.data, length}, result{nullptr, 0};
        EXPECT_EQ(t.ProviderProtectData(s, &huge, nullptr, nullptr, nullptr, &result, &e), VSK_E_CRYPTO);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e).find("VSK-9573F79C: "), std::string::npos) << e;
        std::free(e);
        e = nullptr;
        EXPECT_EQ(result.data, nullptr);
    }

    // A session with no password fails in both directions until a later set-info supplies one.
    ProviderSessionHandle none = session("PasswordEncrypt");
    ASSERT_NE(none, nullptr);
    const std::string token = make(s, "data");
    EXPECT_EQ(protect(none, "data", &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957670C5: "), std::string::npos) << error;
    EXPECT_EQ(decrypt(none, token, &out, &error), VSK_E_CRYPTO);
    EXPECT_NE(error.find("VSK-957670C5: "), std::string::npos) << error;
    ASSERT_EQ(setInfo(none, "<setInfoDocument><EncryptionPassword>" + kPasswordXml +
                                "</EncryptionPassword></setInfoDocument>"),
              0);
    EXPECT_EQ(decrypt(none, token, &out), 0) << "a password set later takes effect";
    EXPECT_EQ(out, "data");
    // Set-info must refuse version 2 with a negative status.
    EXPECT_LT(setInfo(s, "<setInfoDocument><version>2</version></setInfoDocument>", &error), 0);
}

TEST_F(PasswordEncryptActionTest, PasswordNeverReachesTheLogNorGetInfo) {
    ProviderSessionHandle s = encryptSession();
    ASSERT_NE(s, nullptr);
    std::string plain;
    const std::string token = make(s, "secret data");
    EXPECT_EQ(decrypt(s, token, &plain), 0);
    EXPECT_EQ(decrypt(s, token.substr(0, 30), &plain), VSK_E_CRYPTO);
    std::string answer;
    EXPECT_EQ(getInfo(s, "<getInfoDocument><EncryptionPassword/></getInfoDocument>", &answer), 0);
    EXPECT_EQ(answer.find(kPasswordXml), std::string::npos) << answer;
    EXPECT_EQ(answer.find(kPassword), std::string::npos) << answer;
    // Proves the log holds this test's records, so the absence checks below are not empty passes.
    EXPECT_TRUE(traced("PersistentPasswordEncryptAction")) << "the log holds this test's records";
    // The raw password, its XML form, the hex form given to openssl, and a fragment must all be
    // absent.
    for (const std::string& form : {kPassword, kPasswordXml, vsktest::hexOf(kPassword), std::string("pw \xe2\x82\xac")})
        EXPECT_FALSE(traced(form)) << form;
    EXPECT_FALSE(traced("secret data"));
}

}  // namespace
