// CSKEncrypt through the C table: results read and decrypted by the openssl
// command line, hand-laid structures built with the store's key, file mode,
// truncation, an AES-128 CSK and a rotated store in child processes.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "CSKHostFixture.h"
#include "ErrorDocuments.h"
#include "OutputFiles.h"

namespace {

using vsktest::CSKHostTest;
using vsktest::messageId;

// Environment variable that marks a child process. For StoreCipher it also carries the cipher
// name.
const char kChildVariable[] = "VSKTEST_CSKENCRYPT_ROLE";
const std::string kMemory = "<dataLocation>memory</dataLocation>";

// Contents of the object identifiers used below.
const std::string kOidEncryptedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x06", 9);
// Content octets only, with no tag or length. der(0x06, ...) wraps them when they are used.
const std::string kOidData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);
const std::string kOidAes128Cbc("\x60\x86\x48\x01\x65\x03\x04\x01\x02", 9);
const std::string kOidAes192Cbc("\x60\x86\x48\x01\x65\x03\x04\x01\x16", 9);
const std::string kOidAes256Cbc("\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 9);

// One DER element.
std::string der(uint8_t tag, const std::string& content) {
    // Writes the tag, then the length: short form below 0x80, otherwise 0x80 ORed with the count
    // of big-endian length bytes. For example, 300 bytes of content gives 0x82 0x01 0x2C.
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string bytes;
        // Builds the length bytes most significant first by inserting each low byte at the front.
        for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

// ContentInfo { encryptedData, [0] EncryptedData { 0, { slot, algorithm, [0] content } } }.
std::string encryptedData(const std::string& contentTypeSlot, const std::string& algorithm,
                          const std::string& content, const std::string& version = std::string(1, '\0'),
                          const std::string& outerType = kOidEncryptedData) {
    // The inner sequence is the raw content-type slot, the algorithm, and the content as primitive
    // [0]. Because the slot is taken as raw bytes, tests can leave it out or put something else
    // there. `version` is the INTEGER's content bytes.
    std::string info = der(0x30, contentTypeSlot + algorithm + der(0x80, content));
    return der(0x30, der(0x06, outerType) + der(0xA0, der(0x30, der(0x02, version) + info)));
}

std::string cbcAlgorithm(const std::string& oid, const std::string& iv) {
    // An AlgorithmIdentifier whose parameter is the IV as an OCTET STRING.
    return der(0x30, der(0x06, oid) + der(0x04, iv));
}

// The plaintext block: magic, version, block size B, B filler bytes, data.
std::string plainBlock(uint8_t version, uint8_t b, const std::string& data, const std::string& magic = "VSK") {
    // Layout: 0x00, the magic (3 bytes by default), 0x00, version, B, then B bytes of 0x77, then
    // the data. With the default magic the header is 7 bytes.
    return std::string("\0", 1) + magic + std::string("\0", 1) + static_cast<char>(version) + static_cast<char>(b) +
           std::string(b, '\x77') + data;
}

std::string opensslEncrypt(const char* cipherName, const std::string& key, const std::string& iv,
                           const std::string& plain) {
    // Any failure (unknown cipher name, failed init, update or final) makes ok false. That is
    // reported once, and the output is then trimmed to whatever was written.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The plain length plus 32 bytes leaves room for the padding block of any cipher used here.
    std::string out(plain.size() + 32, '\0');
    int n = 0, m = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, u(key), u(iv), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n, u(plain),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// A result as OpenSSL's PKCS#7 decoder sees it.
struct Decoded {
    // True only for an encrypted PKCS#7 object of version 0 whose content is longer than 20 bytes,
    // that is, an identifier plus at least one ciphertext byte.
    bool ok = false;
    int cipherNid = NID_undef;
    std::string iv;
    long rc2Version = -1;  // RC2's parameter version, which encodes its key bits
    std::string content;   // CSK identifier, then the ciphertext
    // The first 20 bytes of the content, which name the CSK.
    std::string id() const { return content.substr(0, 20); }
};

// Parses the bytes with d2i_PKCS7. Bytes that do not parse give a default Decoded with ok false.
Decoded decode(const std::string& bytes) {
    Decoded d;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()));
    if (!p7) return d;
    if (PKCS7_type_is_encrypted(p7) && ASN1_INTEGER_get(p7->d.encrypted->version) == 0) {
        PKCS7_ENC_CONTENT* ec = p7->d.encrypted->enc_data;
        const ASN1_OBJECT* algorithm = nullptr;
        int type = 0;
        const void* param = nullptr;
        X509_ALGOR_get0(&algorithm, &type, &param, ec->algorithm);
        d.cipherNid = OBJ_obj2nid(algorithm);
        // AES and DES carry the IV as an OCTET STRING. RC2 carries a sequence of version and IV,
        // which ASN1_TYPE_get_int_octetstring splits. Any other parameter type leaves iv empty.
        if (type == V_ASN1_OCTET_STRING) {
            auto* iv = static_cast<const ASN1_OCTET_STRING*>(param);
            d.iv.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(iv)),
                        static_cast<size_t>(ASN1_STRING_length(iv)));
        } else if (type == V_ASN1_SEQUENCE) {
            unsigned char iv[EVP_MAX_IV_LENGTH];
            // Returns the IV length, or a negative value on failure, in which case iv stays empty.
            int n = ASN1_TYPE_get_int_octetstring(ec->algorithm->parameter, &d.rc2Version, iv, sizeof iv);
            if (n > 0) d.iv.assign(reinterpret_cast<const char*>(iv), static_cast<size_t>(n));
        }
        if (ec->enc_data) {
            d.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ec->enc_data)),
                             static_cast<size_t>(ASN1_STRING_length(ec->enc_data)));
        }
        d.ok = d.content.size() > 20;
    }
    PKCS7_free(p7);
    return d;
}

// Fixture for CSKEncrypt. Sessions come from session("CSKEncrypt", settings), and results are
// decoded by OpenSSL's PKCS#7 parser or the openssl command line.
class CSKEncryptActionTest : public CSKHostTest {
protected:
    ProviderSessionHandle memorySession() { return session("CSKEncrypt", kMemory); }
    ProviderSessionHandle fileSession(const std::string& output) {
        return session("CSKEncrypt", "<dataLocation>file</dataLocation><fileOutput>" + output + "</fileOutput>");
    }
    int32_t unprotect(ProviderSessionHandle s, const std::string& in, std::string* out, std::string* error = nullptr) {
        return call(false, s, in, nullptr, out, error);
    }
    // Expects success, with any error document in the failure message, and returns the result
    // bytes.
    std::string encrypt(ProviderSessionHandle s, const std::string& data) {
        std::string out, error;
        EXPECT_EQ(protect(s, data, &out, &error), 0) << error;
        return out;
    }
    // Unprotect must fail with `status` and message `id`.
    void expectRefused(ProviderSessionHandle s, const std::string& in, int32_t status, uint32_t id,
                       const std::string& what) {
        // out starts as "unset", so finding "" afterwards proves the failing call cleared the
        // result.
        std::string out = "unset", error;
        EXPECT_EQ(unprotect(s, in, &out, &error), status) << what;
        EXPECT_NE(error.find(messageId(id)), std::string::npos) << what << ": " << error;
        EXPECT_EQ(out, "") << what;
    }
    // The plaintext block of `result` as `openssl enc -d` gives it, with the
    // key the store holds for the result's identifier.
    std::string opensslDecrypt(const std::string& result, const char* cipher) {
        // Writes the ciphertext (the content after the 20-byte identifier) to ct.bin. It decrypts
        // with the store's hex key for that identifier and the decoded IV. openssl enc -d strips
        // the padding, so what comes back is the whole plaintext block, header included. 2>&1 puts
        // openssl's errors into the failure message.
        Decoded d = decode(result);
        EXPECT_TRUE(d.ok);
        std::string key = vsktest::sharedCSKKeyFor(d.id());
        EXPECT_FALSE(key.empty()) << "no key of the store has the result's identifier";
        vsktest::writeFileText(install.path("ct.bin"), d.content.substr(20));
        std::string out;
        int rc = vsktest::runCommand(std::string("openssl enc -d -") + cipher + " -K " + key + " -iv " +
                                         vsktest::hexOf(d.iv) + " -in '" + install.path("ct.bin") + "' -out '" +
                                         install.path("pt.bin") + "' 2>&1",
                                     &out);
        EXPECT_EQ(rc, 0) << out;
        return vsktest::readFileText(install.path("pt.bin"));
    }
};

TEST_F(CSKEncryptActionTest, CommandLineReadsAndDecryptsTheResult) {
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    const std::string data = std::string("secret\0\xff", 8) + std::string(33, 'x');
    const size_t before = vsktest::hostAllocations();
    const std::string result = encrypt(s, data);
    // The result is the one allocation made through the host allocator during a successful
    // protect.
    EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the result comes from the host allocator";

    vsktest::writeFileText(install.path("result.der"), result);
    std::string parsed;
    // asn1parse must accept the result as DER; the lines below are then searched in its printout.
    ASSERT_EQ(vsktest::runCommand("openssl asn1parse -inform DER -in '" + install.path("result.der") + "'", &parsed),
              0)
        << parsed;
    const Decoded d = decode(result);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.iv.size(), 16u);
    std::string ivHex = vsktest::hexOf(d.iv);
    // asn1parse prints hex dumps in upper case, so the IV's hex is raised to match.
    for (char& c : ivHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& line : {std::string(":pkcs7-encryptedData"), std::string("INTEGER           :00"),
                                    std::string(":pkcs7-data"), std::string(":aes-256-cbc"),
                                    "OCTET STRING      [HEX DUMP]:" + ivHex, std::string("prim: cont [ 0 ]")}) {
        EXPECT_NE(parsed.find(line), std::string::npos) << line << "\n" << parsed;
    }
    // 7 + 16 + 41 = 64 bytes pad to 80.
    EXPECT_EQ(d.content.size(), 20u + 80);

    const std::string block = opensslDecrypt(result, "aes-256-cbc");
    // The plaintext block is the 7-byte header, 16 filler bytes, then the data.
    ASSERT_EQ(block.size(), 7u + 16 + data.size());
    // The header has version 1 and block size 16 (0x10) with the default magic.
    EXPECT_EQ(vsktest::hexOf(block.substr(0, 7)), "0056534b000110");
    EXPECT_EQ(block.substr(23), data);

    std::string back;
    EXPECT_EQ(unprotect(s, result, &back), 0);
    EXPECT_EQ(back, data);
}

TEST_F(CSKEncryptActionTest, RoundTripsAnySizeWithFreshRandomness) {
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    // The sizes sit around the 16-byte block edge, plus two large inputs.
    for (size_t size : {1u, 9u, 15u, 16u, 17u, 1000u, 70000u}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
        const std::string a = encrypt(s, data), b = encrypt(s, data);
        const Decoded da = decode(a), db = decode(b);
        ASSERT_TRUE(da.ok && db.ok) << size;
        // Padding always adds at least one byte. For example, size 9 gives 7 + 16 + 9 = 32
        // plaintext bytes, which pad to (32 / 16 + 1) * 16 = 48; size 1 gives 24, which pads to
        // 32.
        EXPECT_EQ(da.content.size(), 20 + ((7 + 16 + size) / 16 + 1) * 16) << size;
        // Both results name the same CSK but use different IVs, so their contents differ too.
        EXPECT_EQ(da.id(), db.id());
        EXPECT_NE(da.iv, db.iv) << "every result has its own IV";
        EXPECT_NE(da.content, db.content);
        std::string back;
        EXPECT_EQ(unprotect(s, a, &back), 0) << size;
        EXPECT_EQ(back, data) << size;
    }
    // Another session (another action object) decrypts as well: only the CSK matters.
    std::string back;
    EXPECT_EQ(unprotect(memorySession(), encrypt(s, "abc"), &back), 0);
    EXPECT_EQ(back, "abc");
}

TEST_F(CSKEncryptActionTest, ForkedChildDrawsItsOwnRandomness) {
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    // Encrypting before the fork means the child inherits random state that is already in use. The
    // two results after the fork must still differ.
    encrypt(s, "before the fork");
    const std::string childFile = install.path("child.der");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string out;
        int rc = protect(s, "same data", &out);
        vsktest::writeFileText(childFile, out);
        // _exit ends the child without running the test framework's teardown or the exit handlers.
        _exit(rc == 0 ? 0 : 1);
    }
    const std::string mine = encrypt(s, "same data");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Decoded parent = decode(mine), child = decode(vsktest::readFileText(childFile));
    ASSERT_TRUE(parent.ok && child.ok);
    EXPECT_NE(parent.iv, child.iv);
    EXPECT_NE(parent.content, child.content);
}

TEST_F(CSKEncryptActionTest, HandLaidStructures) {
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    // The identifier and key come from a real result. The store gives the key in hex, and it must
    // be 32 bytes for AES-256.
    const std::string id = decode(encrypt(s, "x")).id();
    const std::string key = vsktest::fromHex(vsktest::sharedCSKKeyFor(id));
    ASSERT_EQ(key.size(), 32u);
    const std::string iv = "0123456789abcdef", data = "hand-laid data";
    const std::string dataType = der(0x06, kOidData), aes256 = cbcAlgorithm(kOidAes256Cbc, iv);
    // content() is the identifier followed by the AES-256-CBC ciphertext of a block. laid() wraps
    // that in the default structure.
    auto content = [&](const std::string& block) { return id + opensslEncrypt("AES-256-CBC", key, iv, block); };
    auto laid = [&](const std::string& block) { return encryptedData(dataType, aes256, content(block)); };
    const std::string good = content(plainBlock(1, 16, data));
    std::string flipped = good;
    // Flipping the last ciphertext byte corrupts the final block. The test expects this to be
    // refused as a decryption failure.
    flipped.back() ^= 0x01;

    // A status of 0 means the structure must decrypt to `data`. The content-type slot may be left
    // out, may be an undefined object or may not be an object at all, and block version 0 and
    // block sizes 1 and 31 are all accepted.
    struct Case {
        const char* name;
        std::string der;
        int32_t status;
        uint32_t message;
    } cases[] = {
        {"as written", encryptedData(dataType, aes256, good), 0, 0},
        {"content type left out", encryptedData("", aes256, good), 0, 0},
        {"undefined object as content type", encryptedData(std::string("\x06\x00", 2), aes256, good), 0, 0},
        {"non-object in the content type's place", encryptedData(der(0x05, ""), aes256, good), 0, 0},
        {"block version 0", laid(plainBlock(0, 16, data)), 0, 0},
        {"block size 1", laid(plainBlock(1, 1, data)), 0, 0},
        {"block size 31", laid(plainBlock(1, 31, data)), 0, 0},
        {"block version 2", laid(plainBlock(2, 16, data)), VSK_E_CRYPTO, 0x957abeac},
        {"block size 0", laid(plainBlock(1, 0, data)), VSK_E_CRYPTO, 0x957abeac},
        {"block size 32", laid(plainBlock(1, 32, data)), VSK_E_CRYPTO, 0x957abeac},
        {"wrong magic", laid(plainBlock(1, 16, data, "VSL")), VSK_E_CRYPTO, 0x957abeac},
        {"block shorter than its random bytes", laid(plainBlock(1, 16, "").substr(0, 12)), VSK_E_CRYPTO, 0x957abeac},
        {"cipher other than the CSK's", encryptedData(dataType, cbcAlgorithm(kOidAes128Cbc, iv), good), VSK_E_CRYPTO,
         0x9573f753},
        {"broken padding", encryptedData(dataType, aes256, flipped), VSK_E_CRYPTO, 0x9573f753},
        {"unknown CSK", encryptedData(dataType, aes256, std::string(20, '\x5a') + good.substr(20)), VSK_E_CRYPTO,
         0x957f3ced},
        {"cipher outside the table", encryptedData(dataType, cbcAlgorithm(kOidAes192Cbc, iv), good), VSK_E_CRYPTO,
         0x9578d18e},
        {"IV of 15 bytes", encryptedData(dataType, cbcAlgorithm(kOidAes256Cbc, iv.substr(1)), good), VSK_E_CRYPTO,
         0x9578d18e},
        {"IV missing", encryptedData(dataType, der(0x30, der(0x06, kOidAes256Cbc)), good), VSK_E_CRYPTO, 0x9578d18e},
        {"EncryptedData version 1", encryptedData(dataType, aes256, good, "\x01"), VSK_E_CRYPTO, 0x9578d18e},
        {"outer type pkcs7-data", encryptedData(dataType, aes256, good, std::string(1, '\0'), kOidData), VSK_E_CRYPTO,
         0x9578d18e},
    };
    // Refusal messages by group: 0x957abeac for a bad block (version 2, size 0 or 32, wrong magic,
    // too short), 0x9573f753 for a decryption failure, 0x957f3ced for an unknown CSK, and
    // 0x9578d18e for structure faults.
    for (const auto& c : cases) {
        if (c.status != 0) {
            expectRefused(s, c.der, c.status, c.message, c.name);
            continue;
        }
        std::string back, error;
        EXPECT_EQ(unprotect(s, c.der, &back, &error), 0) << c.name << ": " << error;
        EXPECT_EQ(back, data) << c.name;
    }
}

TEST_F(CSKEncryptActionTest, TruncatedResultIsRefusedAtEveryLength) {
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    const std::string result = encrypt(s, "12345");
    // Every prefix from 1 byte to one byte short of the whole result is refused as a structure
    // fault.
    for (size_t n = 1; n < result.size(); ++n)
        expectRefused(s, result.substr(0, n), VSK_E_CRYPTO, 0x9578d18e, "length " + std::to_string(n));
    // Declared lengths beyond the input, and an indefinite length.
    std::string longer = result;
    // 0x84 makes the next four bytes of the result act as the outer length, which declares far
    // more than the input holds.
    longer[1] = static_cast<char>(0x84);
    expectRefused(s, longer, VSK_E_CRYPTO, 0x9578d18e, "4-byte length");
    // 0x30 0x80 is a sequence with indefinite length.
    expectRefused(s, std::string("\x30\x80\x00\x00", 4), VSK_E_CRYPTO, 0x9578d18e, "indefinite length");
    std::string back;
    // The refusals leave no state behind: the same session still decrypts the intact result.
    EXPECT_EQ(unprotect(s, result, &back), 0) << "the action is still usable";
    EXPECT_EQ(back, "12345");
}

TEST_F(CSKEncryptActionTest, FileMode) {
    const std::string in = install.path("in.bin"), der = install.path("out.der"), plain = install.path("out.txt");
    const std::string data = std::string(3000, 'f') + std::string("\0end", 4);
    vsktest::writeFileText(in, data);

    std::string out, error;
    // In file mode the input names the file to read. The result is written to fileOutput, and the
    // output returns that path.
    ASSERT_EQ(protect(fileSession(der), in, &out, &error), 0) << error;
    EXPECT_EQ(out, der) << "the output names the file";
    const std::string written = vsktest::readFileText(der);
    ASSERT_TRUE(decode(written).ok);
    std::string back;
    // A file written in file mode decrypts in a memory session.
    EXPECT_EQ(unprotect(memorySession(), written, &back), 0);
    EXPECT_EQ(back, data);

    // Unprotect in file mode also takes a path as input and writes the plaintext to its own
    // fileOutput.
    ASSERT_EQ(unprotect(fileSession(plain), der, &out, &error), 0) << error;
    EXPECT_EQ(out, plain);
    EXPECT_EQ(vsktest::readFileText(plain), data);

    vsktest::writeFileText(install.path("empty.bin"), "");
    const std::string missing = install.path("missing.bin"), unwritable = install.path("no/such/dir/out.der");
    // Both directions refuse a missing input file with 0x95714749. An empty input path gives
    // VSK_E_INVALID_DATA when protecting but 0x95714749 when unprotecting. An empty input file
    // gives VSK_E_NO_DATA. Plain data given to unprotect is refused as a structure fault. An
    // unwritable output gives 0x95783dcb and still returns the output path.
    struct Case {
        bool protecting;
        std::string output, input;
        int32_t status;
        uint32_t message;
        std::string returned;
    } cases[] = {
        {true, der, missing, VSK_E_CRYPTO, 0x95714749, ""},
        {true, der, install.path("empty.bin"), VSK_E_NO_DATA, 0x957e8c31, ""},
        {true, der, "", VSK_E_INVALID_DATA, 0x9578f6ad, ""},
        {true, unwritable, in, VSK_E_CRYPTO, 0x95783dcb, unwritable},
        {false, plain, missing, VSK_E_CRYPTO, 0x95714749, ""},
        {false, plain, "", VSK_E_CRYPTO, 0x95714749, ""},
        {false, plain, in, VSK_E_CRYPTO, 0x9578d18e, ""},
        {false, unwritable, der, VSK_E_CRYPTO, 0x95783dcb, unwritable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.protecting ? "protect " : "unprotect ") + c.input + " -> " + c.output);
        ProviderSessionHandle s = fileSession(c.output);
        // Reset before each call so a stale output from the last case cannot pass the check.
        out = "unset";
        EXPECT_EQ(c.protecting ? protect(s, c.input, &out, &error) : unprotect(s, c.input, &out, &error), c.status);
        EXPECT_NE(error.find(messageId(c.message)), std::string::npos) << error;
        EXPECT_EQ(out, c.returned);
    }
    // A failed write leaves no file at the unwritable path.
    EXPECT_FALSE(vsktest::fileExists(unwritable));
}

TEST_F(CSKEncryptActionTest, FileOutputTakesThePlaceOfTheOldOneOnlyAfterSuccess) {
    const std::string data = std::string(200000, 'd') + "end";
    const std::string result = encrypt(memorySession(), data);
    ASSERT_TRUE(decode(result).ok);
    std::string unknownKey = result;
    // Flipping the first byte of the identifier inside the result makes it name a CSK the store
    // does not have.
    const size_t id = unknownKey.find(decode(result).id());
    ASSERT_NE(id, std::string::npos);
    unknownKey[id] ^= 0x01;
    const std::string plain = install.path("plain.bin");
    vsktest::writeFileText(plain, data);
    // Linked outputs point at this file, which must still say "precious" after every case.
    const std::string victim = install.path("victim");
    vsktest::writeFileText(victim, "precious");

    struct Case {
        const char* what;
        bool protecting;
        std::string input;  // bytes of the input file
        bool link;          // the output path is a link to `victim`
        size_t sizeLimit;   // 0: none
        int32_t status;
        uint32_t message;
        bool named;  // the output names the file
    } cases[] = {
        {"protect", true, data, false, 0, 0, 0, true},
        {"unprotect", false, result, false, 0, 0, 0, true},
        {"unprotect, not a result", false, "not DER", false, 0, VSK_E_CRYPTO, 0x9578d18e, false},
        {"unprotect, unknown key", false, unknownKey, false, 0, VSK_E_CRYPTO, 0x957f3ced, false},
        {"protect, write fails", true, data, false, 65536, VSK_E_CRYPTO, 0x95783dcb, true},
        {"unprotect, write fails", false, result, false, 65536, VSK_E_CRYPTO, 0x95783dcb, true},
        {"protect, output is a link", true, data, true, 0, VSK_E_CRYPTO, 0x95783dcb, true},
        {"unprotect, output is a link", false, result, true, 0, VSK_E_CRYPTO, 0x95783dcb, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so the check for leftover temporary files sees only that
        // case.
        const std::string folder = install.path("out" + std::to_string(++n)), target = folder + "/result";
        std::filesystem::create_directories(folder);
        // Before the call, the output path is either a symlink to `victim` or a file holding "old
        // output".
        if (c.link) {
            ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
        } else {
            vsktest::writeFileText(target, "old output");
        }
        const std::string in = install.path("input" + std::to_string(n));
        vsktest::writeFileText(in, c.input);
        ProviderSessionHandle s = fileSession(target);
        ASSERT_NE(s, nullptr);
        std::string out = "unset", error;
        {
            // The size limit exists only around the call. 65536 bytes is less than the 200000-byte
            // data or its result, so the write fails partway.
            std::unique_ptr<vsktest::FileSizeLimit> limit;
            if (c.sizeLimit) limit = std::make_unique<vsktest::FileSizeLimit>(c.sizeLimit);
            EXPECT_EQ(c.protecting ? protect(s, in, &out, &error) : unprotect(s, in, &out, &error), c.status);
        }
        EXPECT_EQ(out, c.named ? target : "");
        if (c.status == 0) {
            EXPECT_EQ(error, "");
            std::string back = vsktest::readFileText(target);
            if (c.protecting) {
                // back is copied into the input argument because it is also the output argument. A
                // protected file is decrypted in memory before it is compared.
                EXPECT_EQ(unprotect(memorySession(), std::string(back), &back), 0);
            }
            EXPECT_EQ(back, data);
            // A successful output file gets mode 0600.
            EXPECT_EQ(vsktest::permissionBits(target), 0600);
        } else {
            EXPECT_NE(error.find(messageId(c.message)), std::string::npos) << error;
            if (c.message == 0x95783dcb) {
                // A write failure names the output path in its error document.
                EXPECT_NE(error.find(target), std::string::npos) << error;
            }
            // After a failure, a symlink stays a symlink and the old output stays unchanged.
            if (c.link) {
                EXPECT_TRUE(vsktest::isSymlink(target));
            } else {
                EXPECT_EQ(vsktest::readFileText(target), "old output");
            }
        }
        EXPECT_EQ(vsktest::folderEntries(folder), std::set<std::string>{"result"}) << "no temporary left";
    }
    EXPECT_EQ(vsktest::readFileText(victim), "precious");
}

TEST_F(CSKEncryptActionTest, SettingsAndInputsAreChecked) {
    struct Case {
        std::string settings, input;
        int32_t status;
        uint32_t message;  // 0: none expected
    } cases[] = {
        {"", "data", VSK_E_CRYPTO, 0x95797626},
        {"<dataLocation>file</dataLocation>", install.path("any"), VSK_E_CRYPTO, 0x9577a132},
        {kMemory, "", VSK_E_INVALID_DATA, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings + " / '" + c.input + "'");
        ProviderSessionHandle s = session("CSKEncrypt", c.settings);
        ASSERT_NE(s, nullptr);
        for (bool protecting : {true, false}) {
            std::string out = "unset", error;
            EXPECT_EQ(protecting ? protect(s, c.input, &out, &error) : unprotect(s, c.input, &out, &error), c.status);
            EXPECT_EQ(out, "");
            if (c.message) {
                EXPECT_NE(error.find(messageId(c.message)), std::string::npos) << error;
            }
        }
    }
    EXPECT_TRUE(traced("PersistentCSKEncryptAction::protectData: invalid unprotect data"));
    ProviderSessionHandle s = memorySession();
    std::string error;
    // An unknown dataLocation value is refused with a negative status.
    EXPECT_LT(setInfo(s, "<setInfoDocument><dataLocation>disk</dataLocation></setInfoDocument>", &error), 0);
    // fileOutput may be set again; a set-info leaves the earlier settings in place.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><fileOutput>a</fileOutput></setInfoDocument>", &error), 0) << error;
    EXPECT_EQ(setInfo(s, "<setInfoDocument><fileOutput>b</fileOutput></setInfoDocument>", &error), 0) << error;
    std::string back;
    // Setting fileOutput twice does not change the data location: the session still works in
    // memory.
    EXPECT_EQ(unprotect(s, encrypt(s, "still memory"), &back), 0);
    EXPECT_EQ(back, "still memory");

    ProviderBuffer buffer{reinterpret_cast<uint8_t*>(&error[0]), 1};
    // A call with a null output buffer, or a null input buffer, fails here with VSK_E_FAIL.
    EXPECT_EQ(t.ProviderProtectData(s, &buffer, nullptr, nullptr, nullptr, nullptr, nullptr), VSK_E_FAIL);
    EXPECT_EQ(t.ProviderUnprotectData(s, nullptr, nullptr, nullptr, nullptr, &buffer, nullptr), VSK_E_FAIL);
}

// --- In child processes, each with a store of its own ------------------------

struct PrivateStore {
    // Stays empty when mkdtemp fails, which the tests assert against.
    std::string dir;
    PrivateStore() {
        std::string templ = (std::filesystem::temp_directory_path() / "vsk-cskenc-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so templ then holds the created folder.
        if (mkdtemp(templ.data())) dir = templ;
    }
    ~PrivateStore() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Runs one CSKEncryptChildTest in a fresh process, with the role and a private store folder in the
// environment. The role defaults to "1".
void expectChildPasses(const std::string& test, const std::string& dir, const std::string& role = "1") {
    vsktest::expectChildPasses("CSKEncryptChildTest." + test,
                               std::string(kChildVariable) + "=" + role + " VSKTEST_SHARED_CSK_DIR=" + dir);
}

// Run only by the tests below, in a fresh process.
class CSKEncryptChildTest : public CSKEncryptActionTest {
protected:
    void SetUp() override {
        // Skipped in the normal run; it only runs inside a child started by expectChildPasses.
        if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in a child process of another test";
        CSKEncryptActionTest::SetUp();
    }
};

TEST_F(CSKEncryptChildTest, Aes128) {
    // The private store holds only the key that prependKey added.
    ASSERT_EQ(vsktest::sharedCSKKeys().size(), 1u);
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    const std::string result = encrypt(s, "12345");
    const Decoded d = decode(result);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.cipherNid, NID_aes_128_cbc);
    EXPECT_EQ(d.iv.size(), 16u);
    // 7 + 16 + 5 = 28 plaintext bytes pad to 32, and the decrypted block below is the unpadded 28.
    EXPECT_EQ(d.content.size(), 52u) << "20-byte identifier, 32 bytes of ciphertext";
    const std::string block = opensslDecrypt(result, "aes-128-cbc");
    EXPECT_EQ(block.size(), 28u);
    EXPECT_EQ(block.substr(23), "12345");
    std::string back;
    EXPECT_EQ(unprotect(s, result, &back), 0);
    EXPECT_EQ(back, "12345");
}

TEST_F(CSKEncryptActionTest, Aes128CSK) {
    PrivateStore store;
    ASSERT_FALSE(store.dir.empty());
    // Adds an AES-128 key to the empty private store before the child reads it.
    ASSERT_FALSE(vsktest::cskfixture::prependKey(store.dir, "aes-128-cbc").empty());
    expectChildPasses("Aes128", store.dir);
}

// The store's only key is for the cipher named by the role.
TEST_F(CSKEncryptChildTest, StoreCipher) {
    // In this test the role variable holds the cipher name given to `csk create`.
    const std::string name = std::getenv(kChildVariable);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    ASSERT_NE(cipher, nullptr) << name;
    const int type = EVP_CIPHER_get_type(cipher), block = EVP_CIPHER_get_block_size(cipher);
    const size_t ivLength = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
    // The key length in bits; for RC2 this picks the expected parameter version.
    const int keyBits = EVP_CIPHER_get_key_length(cipher) * 8;
    EVP_CIPHER_free(cipher);

    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    const std::string data(100, 'q');
    const std::string result = encrypt(s, data);
    const Decoded d = decode(result);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.cipherNid, type) << "the 40-bit variants carry their base cipher's identifier";
    EXPECT_EQ(d.iv.size(), ivLength);
    if (type == NID_rc2_cbc) {
        EXPECT_EQ(d.rc2Version, keyBits == 40 ? 160 : 58);
    }
    // RC4 reports a block size of 1: one random byte.
    const size_t plain = 7 + static_cast<size_t>(block) + data.size();
    // For example, AES-128 gives 7 + 16 + 100 = 123, which pads to 128. DES with block size 8
    // gives 115, which pads to 120. RC4 is unpadded at 7 + 1 + 100 = 108.
    EXPECT_EQ(d.content.size(), 20 + (block > 1 ? (plain / block + 1) * block : plain));
    std::string back, error;
    EXPECT_EQ(unprotect(s, result, &back, &error), 0) << error;
    EXPECT_EQ(back, data);
}

TEST_F(CSKEncryptActionTest, EveryStoreCipherRoundTrips) {
    for (const char* cipher :
         {"aes-128-cbc", "des-ede3-cbc", "des-cbc", "rc2-cbc", "rc2-40-cbc", "rc4", "rc4-40"}) {
        SCOPED_TRACE(cipher);
        PrivateStore store;
        ASSERT_FALSE(store.dir.empty());
        std::string output;
        // Each cipher gets a fresh store, made with the shared CSK's password, so the child opens
        // it the same way as the shared store.
        ASSERT_EQ(vsktest::runCommand(std::string(VSKCTL_BIN) + " csk create --file '" + store.dir +
                                          "/csk.store' --password " + vsktest::sharedCSK().password + " --cipher " +
                                          cipher + " 2>&1",
                                      &output),
                  0)
            << output;
        expectChildPasses("StoreCipher", store.dir, cipher);
    }
}

TEST_F(CSKEncryptChildTest, AfterRotation) {
    const std::vector<std::string> keys = vsktest::sharedCSKKeys();
    // At least the old key and the one added in front of it.
    ASSERT_GE(keys.size(), 2u);
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    std::string back, error;
    // The result was written by the parent under the old key before the rotation.
    EXPECT_EQ(unprotect(s, vsktest::readFileText(vsktest::sharedCSKDir() + "/old.der"), &back, &error), 0) << error;
    EXPECT_EQ(back, "made under the old key");
    // New results name the new current key.
    const std::string fresh = decode(encrypt(s, "new")).id();
    // The current key is the first entry; its key part follows the entry's first space.
    EXPECT_EQ(vsktest::sharedCSKKeyFor(fresh), keys[0].substr(keys[0].find(' ') + 1));
}

TEST_F(CSKEncryptActionTest, ResultOfAnOldCSKDecryptsAfterRotation) {
    ProviderSessionHandle s = memorySession();
    ASSERT_NE(s, nullptr);
    PrivateStore store;
    ASSERT_FALSE(store.dir.empty());
    // Copies the shared store so the rotation does not change the store the other tests use.
    for (const char* file : {"/csk.store", "/keys"})
        std::filesystem::copy_file(vsktest::sharedCSKDir() + file, store.dir + file);
    vsktest::writeFileText(store.dir + "/old.der", encrypt(s, "made under the old key"));
    // Adds a new AES-256 key in front after old.der was written, so old.der stays under the older
    // key.
    ASSERT_FALSE(vsktest::cskfixture::prependKey(store.dir, "aes-256-cbc").empty());
    expectChildPasses("AfterRotation", store.dir);
}

}  // namespace
