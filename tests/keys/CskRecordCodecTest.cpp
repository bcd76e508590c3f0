// The CSK record codec on its own: sealed records and armour lines, without a
// store or a file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CSKStoreTestSupport.h"
#include "keys/CskRecordCodec.h"

namespace {

// Message ids carried by the codec's refusals; the cases below compare them against
// status.message().getId().
constexpr uint32_t kBadStoreFile = 0x95770866;
constexpr uint32_t kCannotDecrypt = 0x957B65E2;
constexpr uint32_t kUnknownCipher = 0x9573E8C7;

// A key with fixed bytes and time: its V4 record is the same on every run.
std::unique_ptr<CskEntry> fixedEntry() {
    // The key bytes and the creation time are both fixed, so the encoded entry is the same on
    // every run and the byte search at 136 finds the same place each time.
    const std::string key(32, '\x42');
    // ASN1_UTCTIME_set with a null target allocates a new time, and the std::move hands its
    // ownership to CskEntry::create.
    vsk::UniquePtr<ASN1_STRING> created(ASN1_UTCTIME_set(nullptr, 1700000000));
    return CskEntry::create(reinterpret_cast<const uint8_t*>(key.data()), key.size(), std::move(created),
                            EVP_aes_256_cbc());
}

// EXPECT_TRUE records a failed decode but does not stop the test, so callers check the size with
// ASSERT_GT before they index the result.
std::vector<uint8_t> unbase64(const std::string& text) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(VSKBase64::decode(text, out));
    return out;
}

// A V4 body made without the codec: 24 salt bytes and `plain` under
// AES-128-ECB keyed by the first 16 bytes of SHA-256(password).
std::string sealV4ByHand(const std::string& password, const std::vector<uint8_t>& plain) {
    // SHA-256 gives 32 bytes, but AES-128 takes a 16-byte key, so EVP_EncryptInit_ex reads only
    // the first 16 bytes of the digest.
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
    vsk::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The salt is a constant 0x33 fill; V4 takes its key from the password alone (see
    // OnlyTheV3KeyDependsOnTheSalt), so any salt value opens.
    std::vector<uint8_t> record(CskRecordCodec::kSaltLength, 0x33);
    // ECB with default padding adds 1 to 16 bytes, so plain plus 16 always fits; for example, 40
    // plain bytes become 48.
    std::vector<uint8_t> out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, digest, nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2), 1);
    // Only n1 + n2 bytes were written, so the unused tail of out is left off the record.
    record.insert(record.end(), out.begin(), out.begin() + n1 + n2);
    return VSKBase64::encode(record);
}

// Every refusal that names the file carries this path as its only parameter, which
// DamagedRecordsAreRefused checks.
vsk::Status open(const std::string& body, int version, const std::string& password,
                 std::unique_ptr<CskEntry>& entry) {
    return CskRecordCodec::openRecord(body.data(), body.size(), version, password, "/stores/csk.txt", entry);
}

class CskRecordCodecTest : public ::testing::Test {
protected:
    // Runs before every test, ahead of any cipher or digest use.
    void SetUp() override { ProviderConfiguration::initialiseCrypto(); }
};

TEST_F(CskRecordCodecTest, SealedRecordsRoundTrip) {
    const struct {
        int version;
        const EVP_CIPHER* cipher;
        size_t block;
    } cases[] = {{3, EVP_aes_256_cbc(), 8}, {3, EVP_rc4_40(), 8}, {4, EVP_des_ede3_cbc(), 16}, {4, EVP_rc2_cbc(), 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE("V" + std::to_string(c.version) + " " + EVP_CIPHER_get0_name(c.cipher));
        auto entry = csktest::newKey(c.cipher, 5000);
        std::string body, again;
        // The same entry is sealed twice so the two salts can be compared at 82.
        ASSERT_TRUE(CskRecordCodec::sealRecord(*entry, c.version, "store pw", body));
        ASSERT_TRUE(CskRecordCodec::sealRecord(*entry, c.version, "store pw", again));
        // A body is one line with no CR or LF, so it fits between the armour lines.
        EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
        std::vector<uint8_t> record = unbase64(body);
        ASSERT_GT(record.size(), CskRecordCodec::kSaltLength);
        EXPECT_EQ((record.size() - CskRecordCodec::kSaltLength) % c.block, 0u);
        // A fresh salt for every seal.
        std::vector<uint8_t> other = unbase64(again);
        ASSERT_GT(other.size(), CskRecordCodec::kSaltLength);
        // The first 24 bytes are the salt; two seals having the same random salt is practically
        // impossible.
        EXPECT_NE(std::vector<uint8_t>(record.begin(), record.begin() + 24),
                  std::vector<uint8_t>(other.begin(), other.begin() + 24));

        std::unique_ptr<CskEntry> back;
        ASSERT_TRUE(open(body, c.version, "store pw", back));
        // Ciphers are compared as pointers, so opening must give back the same EVP_CIPHER object
        // that EVP_aes_256_cbc() and the others return.
        EXPECT_EQ(back->cipher(), c.cipher);
        EXPECT_EQ(csktest::keyBytes(*back), csktest::keyBytes(*entry));
        EXPECT_EQ(back->identifier(), entry->identifier());
        EXPECT_EQ(back->creationTimeT(), entry->creationTimeT());
    }
    auto entry = csktest::newKey();
    std::string body;
    // A version other than 3 or 4 is refused with -13.
    EXPECT_EQ(CskRecordCodec::sealRecord(*entry, 5, "pw", body).code(), -13);
}

TEST_F(CskRecordCodecTest, OnlyTheV3KeyDependsOnTheSalt) {
    auto entry = csktest::newKey();
    for (int version : {3, 4}) {
        std::string body;
        ASSERT_TRUE(CskRecordCodec::sealRecord(*entry, version, "pw", body));
        std::vector<uint8_t> record = unbase64(body);
        // Flips the top bit of the first salt byte and leaves the ciphertext unchanged.
        record[0] ^= 0x80;
        std::unique_ptr<CskEntry> back;
        vsk::Status status = open(VSKBase64::encode(record), version, "pw", back);
        // A V4 body still opens with a changed salt; a V3 body must fail, because its key is
        // derived from the salt too.
        if (version == 4) {
            EXPECT_TRUE(status) << "V4 ignores the salt";
        } else {
            // The derived key changes, so the padding almost never checks;
            // when it does by chance, the entry does not decode: same message.
            EXPECT_EQ(status.code(), -13);
            EXPECT_EQ(status.message().getId(), kCannotDecrypt);
            EXPECT_FALSE(back);
        }
    }
}

TEST_F(CskRecordCodecTest, DamagedRecordsAreRefused) {
    auto entry = fixedEntry();
    ASSERT_TRUE(entry);
    std::string good;
    ASSERT_TRUE(CskRecordCodec::sealRecord(*entry, 4, "pw", good));
    std::vector<uint8_t> record = unbase64(good);
    // Each call starts from a fresh copy of the good record, so every damaged case holds exactly
    // one change.
    auto modified = [&](auto change) {
        std::vector<uint8_t> r = record;
        change(r);
        return VSKBase64::encode(r);
    };
    CskSecretBytes encoded;
    ASSERT_TRUE(CskRecordCodec::encodeEntry(entry.get(), encoded));
    std::vector<uint8_t> damagedEntry(encoded.begin(), encoded.end());
    // Only the plaintext entry is damaged; sealed by hand, it decrypts and pads correctly, so the
    // refusal comes from decoding the entry.
    damagedEntry[0] = 0x02;
    // aes-192-cbc: a cipher the store does not take, sealed correctly.
    std::vector<uint8_t> otherCipher(encoded.begin(), encoded.end());
    const uint8_t aes256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a};
    // ASSERT_NE stops the test if the byte sequence is absent, before at[8] is written.
    auto at = std::search(otherCipher.begin(), otherCipher.end(), std::begin(aes256Oid), std::end(aes256Oid));
    ASSERT_NE(at, otherCipher.end());
    // Replaces the last of the nine matched bytes in place; the length is unchanged, so the rest
    // of the encoding stays well formed.
    at[8] = 0x16;

    // Worked cases: 23 bytes cannot hold the salt, so the store file is bad; exactly 24 bytes
    // leaves an empty ciphertext that fails decryption; popping a byte leaves a length that is not
    // a multiple of 16; flipping the last byte breaks the padding.
    const struct {
        const char* name;
        std::string body;
        std::string password;
        uint32_t message;
        // True when the message must carry the file path; the bad-file and unknown-cipher cases do
        // not check their parameters.
        bool namesFile;
    } cases[] = {
        {"empty body", "", "pw", kBadStoreFile, false},
        {"not base64", "@@@@" + good.substr(4), "pw", kBadStoreFile, false},
        {"shorter than the salt", VSKBase64::encode(std::vector<uint8_t>(record.begin(), record.begin() + 23)), "pw",
         kBadStoreFile, false},
        {"salt without ciphertext", VSKBase64::encode(std::vector<uint8_t>(record.begin(), record.begin() + 24)), "pw",
         kCannotDecrypt, true},
        {"ciphertext cut short", modified([](std::vector<uint8_t>& r) { r.pop_back(); }), "pw", kCannotDecrypt, true},
        {"last block changed", modified([](std::vector<uint8_t>& r) { r.back() ^= 0x01; }), "pw", kCannotDecrypt, true},
        {"wrong password", good, "PW", kCannotDecrypt, true},
        {"sealed entry with a bad format byte", sealV4ByHand("pw", damagedEntry), "pw", kCannotDecrypt, true},
        {"sealed entry of another cipher", sealV4ByHand("pw", otherCipher), "pw", kUnknownCipher, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CskEntry> back;
        vsk::Status status = open(c.body, 4, c.password, back);
        // Every refusal has code -13, so the message id is what tells the reasons apart.
        EXPECT_EQ(status.code(), -13);
        EXPECT_EQ(status.message().getId(), c.message);
        if (c.namesFile) {
            ASSERT_EQ(status.message().getParameters().size(), 1u);
            EXPECT_EQ(status.message().getParameters()[0], "/stores/csk.txt");
        }
        // A refused record must leave entry empty.
        EXPECT_FALSE(back);
    }
    // The hand-made seal is the codec's format: the undamaged entry opens.
    std::unique_ptr<CskEntry> back;
    // This shows the hand-made seal matches the codec's format, so the damaged cases above fail
    // only because of their damage.
    ASSERT_TRUE(open(sealV4ByHand("pw", std::vector<uint8_t>(encoded.begin(), encoded.end())), 4, "pw", back));
    EXPECT_EQ(back->identifier(), entry->identifier());
}

TEST_F(CskRecordCodecTest, ArmourLines) {
    const struct {
        std::string line;
        int begins;       // beginVersion
        int endsVersion;  // isEndLine true for this version only (0: neither)
    } cases[] = {
        {"-----BEGIN CSK V4.0-----\n", 4, 0},
        {"-----BEGIN CSK V3.0-----", 3, 0},
        {"-----BEGIN CSK V3.0----- and more", 3, 0},
        {"-----BEGIN CSK V4.0----", 0, 0},
        {"-----begin csk v4.0-----", 0, 0},
        {" -----BEGIN CSK V4.0-----", 0, 0},
        {"-----BEGIN CSK V5.0-----", 0, 0},
        {"-----END CSK V4.0-----\n", 0, 4},
        {"-----END CSK V3.0-----\r\n", 0, 3},
        {"-----END CSK V3.0----", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.line + "'");
        // Cases show beginVersion is case sensitive, needs the line to start with the five dashes,
        // accepts trailing text or a newline after them, and returns 0 for four dashes or V5.
        EXPECT_EQ(CskRecordCodec::beginVersion(c.line.data(), c.line.size()), c.begins);
        for (int version : {3, 4}) {
            // An end line matches only its own version, with a trailing LF or CRLF allowed, and
            // four trailing dashes are refused.
            EXPECT_EQ(CskRecordCodec::isEndLine(c.line.data(), c.line.size(), version), version == c.endsVersion);
        }
    }
    for (int version : {3, 4}) {
        // The codec's own armour lines must be recognised by its own parsers for both versions.
        const char* begin = CskRecordCodec::beginLine(version);
        const char* end = CskRecordCodec::endLine(version);
        EXPECT_EQ(CskRecordCodec::beginVersion(begin, std::strlen(begin)), version);
        EXPECT_TRUE(CskRecordCodec::isEndLine(end, std::strlen(end), version));
    }
}

}  // namespace
