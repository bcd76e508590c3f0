/*
 * Turns a CSK entry into a sealed base64 record line and back. encodeEntry writes the format byte
 * and a DER sequence of cipher OID, creation time and key. sealRecord puts a random salt before
 * that encoding, encrypted under a key taken from the password and version, and base64-encodes the
 * pair. openRecord reverses these steps and passes the plaintext to decodeEntry, which rebuilds
 * the entry through CskEntry::create. Plaintext key bytes are kept in CskSecretBytes buffers or
 * cleansed ASN.1 objects, and keys derived from the password are wiped after use.
 */
#include "keys/CskRecordCodec.h"
#include "core/MessageIds.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

#include "codec/TokenWriter.h"
#include "codec/VSKBase64.h"
#include "codec/VSKRandom.h"
#include "platform/VSKUniquePtr.h"

namespace CskRecordCodec {
namespace {

constexpr int32_t kFail = -1;
constexpr int32_t kCrypto = -13;

constexpr uint8_t kFormatByte = 0x01;
// Encodings shorter than this are rejected before any DER parsing.
constexpr size_t kMinimumEncoding = 9;
constexpr int kV3Iterations = 100;
// V3 derives 32 bytes: the first 24 are the DES-EDE3 key and the remaining 8 its IV. V4 takes 16
// of the SHA-256 digest's bytes as the AES-128 key.
constexpr size_t kV3KeyMaterial = 32;
constexpr size_t kV3KeyLength = 24;
constexpr size_t kV4KeyLength = 16;

const char kBeginV4[] = "-----BEGIN CSK V4.0-----";
const char kBeginV3[] = "-----BEGIN CSK V3.0-----";
const char kEndV4[] = "-----END CSK V4.0-----";
const char kEndV3[] = "-----END CSK V3.0-----";
static_assert(sizeof kBeginV4 - 1 == kBeginLength && sizeof kEndV4 - 1 == kEndLength, "armour lengths");

vsk::Status crypto() { return vsk::Status(kCrypto, CCryptoMessage()); }

void wipe(ASN1_STRING* s) {
    if (s && ASN1_STRING_length(s) > 0) {
        OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    }
}

// Appends `value` to the sequence, which then owns it; freed here otherwise,
// an octet string (the key) wiped first.
template <class T>
bool push(STACK_OF(ASN1_TYPE) * sequence, int type, vsk::UniquePtr<T> value) {
    // On success the element, and the value with it, belongs to the sequence. If the push fails,
    // the element's octet string is wiped before the element is freed. If the element could not be
    // made, the value is still held here, and a string value is wiped before it is freed.
    vsk::UniquePtr<ASN1_TYPE> element(ASN1_TYPE_new());
    if (element && value) {
        ASN1_TYPE_set(element.get(), type, value.release());
        if (sk_ASN1_TYPE_push(sequence, element.get()) > 0) {
            element.release();
            return true;
        }
        if (type == V_ASN1_OCTET_STRING) wipe(element->value.octet_string);
    }
    if constexpr (std::is_same_v<T, ASN1_STRING>) wipe(value.get());
    return false;
}

const EVP_CIPHER* cipherForNid(int nid, size_t keyLength) {
    switch (nid) {
        case NID_aes_128_cbc: return EVP_aes_128_cbc();
        case NID_aes_256_cbc: return EVP_aes_256_cbc();
        case NID_des_ede3_cbc: return EVP_des_ede3_cbc();
        case NID_des_cbc: return EVP_des_cbc();
        // The key length picks between the 128-bit and 40-bit variants: a 16-byte key gets the
        // full cipher, and any other length the 40-bit one. A 5-byte RC4 key then fits, while a
        // 3-byte one is rejected later by CskEntry::create.
        case NID_rc4: return keyLength == 16 ? EVP_rc4() : EVP_rc4_40();
        case NID_rc2_cbc: return keyLength == 16 ? EVP_rc2_cbc() : EVP_rc2_40_cbc();
        default: return nullptr;
    }
}

// One pass of a block cipher with PKCS padding.
bool runCipher(bool encrypt, const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
               size_t inLength, CskSecretBytes& out) {
    // The margin keeps both the input and the padded output within int, since the EVP calls take
    // int lengths.
    if (inLength > static_cast<size_t>(INT_MAX - 64)) return false;
    vsk::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // Room for one extra block of padding plus a byte: a 50-byte input with an 8-byte block gets
    // 59 bytes, of which encryption uses 56.
    out.assign(inLength + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)) + 1, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in, static_cast<int>(inLength)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
    return true;
}

// Seals (encrypt) or opens the entry part of a record under the version's key.
bool runSeal(bool encrypt, int version, const std::string& password, const uint8_t* salt, const uint8_t* in,
             size_t inLength, CskSecretBytes& out) {
    if (password.size() > static_cast<size_t>(INT_MAX)) return false;
    if (version == 3) {
        uint8_t material[kV3KeyMaterial];
        // The derivation and the cipher must both succeed; the derived bytes are wiped either way.
        bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                                    static_cast<int>(kSaltLength), kV3Iterations, EVP_sha1(),
                                    static_cast<int>(sizeof material), material) == 1 &&
                  runCipher(encrypt, EVP_des_ede3_cbc(), material, material + kV3KeyLength, in, inLength, out);
        OPENSSL_cleanse(material, sizeof material);
        return ok;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    static_assert(kV4KeyLength <= sizeof digest, "the V4 key comes from the digest");
    SHA256(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
    // ECB takes no IV, so nullptr is passed, and the digest is wiped whether or not the cipher
    // succeeded.
    bool ok = runCipher(encrypt, EVP_aes_128_ecb(), digest, nullptr, in, inLength, out);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

}  // namespace

vsk::Status encodeEntry(const CskEntry* entry, CskSecretBytes& out) {
    out.clear();
    if (!entry || !entry->key() || !entry->cipher() || !entry->creationTime()) {
        return vsk::Status(kFail, CCryptoMessage());
    }
    const ASN1_OBJECT* oid = OBJ_nid2obj(EVP_CIPHER_get_type(entry->cipher()));
    if (!oid || OBJ_length(oid) == 0) return crypto();

    vsk::CleansingAsn1SequencePtr sequence(sk_ASN1_TYPE_new_null());
    vsk::UniquePtr<ASN1_STRING> key(ASN1_OCTET_STRING_new());
    if (!sequence || !key ||
        !ASN1_OCTET_STRING_set(key.get(), entry->key(), static_cast<int>(entry->cipherKeyLength()))) {
        wipe(key.get());
        return crypto();
    }
    // The order is OID, time, key, which decodeEntry reads back by position.
    if (!push(sequence.get(), V_ASN1_OBJECT, vsk::UniquePtr<ASN1_OBJECT>(OBJ_dup(oid))) ||
        !push(sequence.get(), V_ASN1_UTCTIME, vsk::UniquePtr<ASN1_STRING>(ASN1_STRING_dup(entry->creationTime()))) ||
        !push(sequence.get(), V_ASN1_OCTET_STRING, std::move(key))) {
        return crypto();
    }

    // Encoded straight into the cleansed buffer, behind the format byte.
    int length = i2d_ASN1_SEQUENCE_ANY(sequence.get(), nullptr);
    if (length <= 0) return crypto();
    out.assign(static_cast<size_t>(length) + 1, 0);
    TokenWriter writer(out.data(), out.size());
    writer.writeByte(kFormatByte);
    unsigned char* der = writer.reserve(static_cast<size_t>(length));
    // The second pass must write exactly the measured length and end at the buffer's end, so the
    // two passes cannot disagree unnoticed.
    if (!der || i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der) != length || !writer.ok() ||
        writer.written() != out.size()) {
        out.clear();
        return crypto();
    }
    return vsk::Status::ok();
}

vsk::Status decodeEntry(const uint8_t* bytes, size_t length, std::unique_ptr<CskEntry>& out) {
    out.reset();
    if (!bytes || length < kMinimumEncoding || bytes[0] != kFormatByte ||
        length - 1 > static_cast<size_t>(LONG_MAX)) {
        return crypto();
    }
    const unsigned char* p = bytes + 1;
    vsk::CleansingAsn1SequencePtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(length - 1)));
    if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 3) return crypto();

    const ASN1_TYPE* first = sk_ASN1_TYPE_value(sequence.get(), 0);
    const ASN1_TYPE* second = sk_ASN1_TYPE_value(sequence.get(), 1);
    const ASN1_TYPE* third = sk_ASN1_TYPE_value(sequence.get(), 2);
    // A wrong type leaves oid or time null. The key is checked first because its length is needed
    // to choose the cipher.
    const ASN1_OBJECT* oid = first && first->type == V_ASN1_OBJECT ? first->value.object : nullptr;
    const ASN1_STRING* time = second && second->type == V_ASN1_UTCTIME ? second->value.utctime : nullptr;
    if (!third || third->type != V_ASN1_OCTET_STRING || !third->value.octet_string ||
        ASN1_STRING_length(third->value.octet_string) <= 0) {
        return crypto();
    }
    const ASN1_STRING* key = third->value.octet_string;
    size_t keyLength = static_cast<size_t>(ASN1_STRING_length(key));

    const EVP_CIPHER* cipher = oid ? cipherForNid(OBJ_obj2nid(oid), keyLength) : nullptr;
    if (!cipher) {
        char dotted[513] = "";
        if (oid) OBJ_obj2txt(dotted, sizeof dotted, oid, 1);
        return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kUnsupportedCipher).add(dotted));
    }
    // Without a creation time the expiry rule cannot be applied.
    if (!time) return crypto();
    // The time is copied because the sequence, and the time inside it, is freed on return; create
    // takes the copy and copies the key bytes.
    vsk::UniquePtr<ASN1_STRING> timeCopy(ASN1_STRING_dup(time));
    if (!timeCopy) return crypto();
    out = CskEntry::create(ASN1_STRING_get0_data(key), keyLength, std::move(timeCopy), cipher);
    return out ? vsk::Status::ok() : crypto();
}

vsk::Status sealRecord(const CskEntry& entry, int version, const std::string& password, std::string& body) {
    body.clear();
    if (version != 3 && version != 4) return crypto();
    CskSecretBytes encoded;
    if (!encodeEntry(&entry, encoded)) return crypto();
    uint8_t salt[kSaltLength];
    // A fresh salt is drawn for every record. V4 does not use it, but it is still written, so both
    // versions share one layout.
    VSKRandom::bytes(salt, sizeof salt);
    CskSecretBytes sealed;
    if (!runSeal(true, version, password, salt, encoded.data(), encoded.size(), sealed)) return crypto();
    std::vector<uint8_t> record(kSaltLength + sealed.size());
    TokenWriter writer(record.data(), record.size());
    writer.writeBytes(salt, sizeof salt);
    writer.writeBytes(sealed.data(), sealed.size());
    if (!writer.ok()) return crypto();
    body = VSKBase64::encode(record);
    return vsk::Status::ok();
}

vsk::Status openRecord(const char* body, size_t length, int version, const std::string& password,
                       const std::string& fileName, std::unique_ptr<CskEntry>& out) {
    out.reset();
    std::vector<uint8_t> record;
    // Text that is not base64, or too short to hold a salt, is reported before any key derivation.
    if ((version != 3 && version != 4) || !body || !VSKBase64::decode(body, length, record) ||
        record.size() < kSaltLength) {
        return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kNoUsableCsk));
    }
    CskSecretBytes encoded;
    if (!runSeal(false, version, password, record.data(), record.data() + kSaltLength, record.size() - kSaltLength,
                 encoded)) {
        return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskNotDecrypted).add(fileName));
    }
    vsk::Status decoded = decodeEntry(encoded.data(), encoded.size(), out);
    // The seal checks only its padding, which a wrong password passes about one
    // time in 256; what it then yields does not decode. Say the same as for a
    // seal that does not open, so a wrong password always reads the same.
    if (!decoded && !decoded.message().isSet()) {
        return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskNotDecrypted).add(fileName));
    }
    // Only the unsupported-cipher failure carries a message, so only that status passes through
    // unchanged.
    return decoded;
}

const char* beginLine(int version) { return version == 4 ? kBeginV4 : kBeginV3; }
const char* endLine(int version) { return version == 4 ? kEndV4 : kEndV3; }

// Only the first kBeginLength bytes are compared, so a line end or other trailing text after the
// armour still matches.
int beginVersion(const char* line, size_t length) {
    if (!line || length < kBeginLength) return 0;
    if (std::memcmp(line, kBeginV4, kBeginLength) == 0) return 4;
    if (std::memcmp(line, kBeginV3, kBeginLength) == 0) return 3;
    return 0;
}

// Only the end line of the block's own version matches, so a V3 end line does not close a V4
// block.
bool isEndLine(const char* line, size_t length, int version) {
    return line && length >= kEndLength && std::memcmp(line, endLine(version), kEndLength) == 0;
}

}  // namespace CskRecordCodec
