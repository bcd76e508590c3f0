#include "keys/SystemPasswordProtection.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "logging/VSKLog.h"
#include "platform/VSKUniquePtr.h"
#include "core/ProviderConfiguration.h"
#include "codec/TokenFields.h"
#include "codec/VSKBase64.h"
#include "codec/TokenReader.h"
#include "vsk/provider.h"
#include "codec/TokenWriter.h"

namespace {

using Key = SystemPasswordProtection::Key;

constexpr size_t kBlobHeaderLength = 16;
constexpr size_t kSeedLength = 4;
// /etc/machine-id holds 33 bytes; anything beyond this is not an identifier.
constexpr size_t kMaxMachineIdLength = 4096;
// Base64 characters that can still decode to at most kMaxDecodedLength bytes.
constexpr size_t kMaxEncodedLength = (SystemPasswordProtection::kMaxDecodedLength + 2) / 3 * 4;

// Bytes that may hold a password or key material: wiped before release.
// Sized once, never grown, so no stale copy is left behind by a reallocation.
class SecretBytes {
public:
    explicit SecretBytes(size_t capacity = 0) : m_data(capacity) {}
    ~SecretBytes() { wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return m_data.data(); }
    const unsigned char* data() const { return m_data.data(); }
    size_t capacity() const { return m_data.size(); }
    size_t length() const { return m_length; }
    void setLength(size_t n) { m_length = n <= m_data.size() ? n : m_data.size(); }
    void reset(size_t capacity) {
        wipe();
        std::vector<unsigned char>(capacity).swap(m_data);
        m_length = 0;
    }

private:
    void wipe() {
        if (!m_data.empty()) OPENSSL_cleanse(m_data.data(), m_data.size());
    }
    std::vector<unsigned char> m_data;
    size_t m_length = 0;
};

struct WipedKey {
    Key bytes{};
    ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Failed attempts are expected here; their errors must not reach the
// caller's error queue, while what was queued before stays.
struct ErrorMark {
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with "=" padding; white space is skipped. Refuses anything
// that would not fit the 1024-byte buffer before writing a byte of it. Not the
// codec's decoder: this one writes the secret only into wiped memory of a
// bounded size, never into a growing vector.
bool decodeBase64(const std::string& text, SecretBytes& out) {
    SecretBytes compact(text.size() < kMaxEncodedLength ? text.size() : kMaxEncodedLength);
    size_t n = 0;
    for (char c : text) {
        if (isBlank(c)) continue;
        if (n == compact.capacity()) return false;  // too long for the buffer
        compact.data()[n++] = static_cast<unsigned char>(c);
    }
    if (n % 4 != 0) return false;
    const char* chars = reinterpret_cast<const char*>(compact.data());
    size_t padding = 0;
    if (n >= 4 && chars[n - 1] == '=') ++padding;
    if (n >= 4 && padding == 1 && chars[n - 2] == '=') ++padding;
    for (size_t i = 0; i < n - padding; ++i)
        if (!isBase64Character(chars[i])) return false;
    const size_t groupBytes = n / 4 * 3;
    const size_t exact = groupBytes - padding;
    if (exact > SystemPasswordProtection::kMaxDecodedLength) return false;
    out.reset(groupBytes);
    if (n == 0) return true;
    // Padding characters decode as zero bits; the exact length drops them.
    int written = EVP_DecodeBlock(out.data(), compact.data(), static_cast<int>(n));
    if (written < 0 || static_cast<size_t>(written) != groupBytes) return false;
    out.setLength(exact);
    return true;
}

bool sha256Prefix(const unsigned char* data, size_t length, Key& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool ok = EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) == 1 &&
              digestLength >= key.size();
    if (ok)
        for (size_t i = 0; i < key.size(); ++i) key[i] = digest[i];
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

// One whole decryption or encryption with PKCS padding; `out` gets the result.
bool runCipher(bool encrypt, const char* cipherName, const unsigned char* key, size_t keyLength,
               const unsigned char* iv, const unsigned char* in, size_t inLength, SecretBytes& out) {
    vsk::UniquePtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, cipherName, nullptr));
    if (!cipher) return false;  // e.g. DES without the legacy provider
    if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != keyLength) return false;
    const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
    if (block == 0 || inLength > SystemPasswordProtection::kMaxDecodedLength) return false;
    if (!encrypt && (inLength == 0 || inLength % block != 0)) return false;
    vsk::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    bool ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key, iv, nullptr) == 1
                      : EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key, iv, nullptr) == 1;
    if (!ok) return false;
    out.reset(inLength + block);
    int updated = 0;
    int finished = 0;
    const int inLen = static_cast<int>(inLength);
    if (encrypt) {
        ok = EVP_EncryptUpdate(ctx.get(), out.data(), &updated, in, inLen) == 1 &&
             EVP_EncryptFinal_ex(ctx.get(), out.data() + updated, &finished) == 1;
    } else {
        ok = EVP_DecryptUpdate(ctx.get(), out.data(), &updated, in, inLen) == 1 &&
             EVP_DecryptFinal_ex(ctx.get(), out.data() + updated, &finished) == 1;
    }
    if (!ok) {
        out.reset(0);
        return false;
    }
    out.setLength(static_cast<size_t>(updated) + static_cast<size_t>(finished));
    return true;
}

bool decryptWith(const char* cipherName, const unsigned char* key, size_t keyLength, const unsigned char* in,
                 size_t inLength, SecretBytes& out) {
    static const unsigned char zeroIv[16] = {0};
    return runCipher(false, cipherName, key, keyLength, zeroIv, in, inLength, out);
}

bool systemKeyForDecryption(WipedKey& key) {
    if (SystemPasswordProtection::systemProtectionKey(key.bytes)) return true;
    logDebug(vsklog::kAuditPersistent, "Getting the System Protection Key (v3) failed.");
    return false;
}

// A versioned blob opens only when its header and its length agree exactly
// and its key type is known.
bool openVersionedBlob(const SecretBytes& decoded, SecretBytes& plain) {
    TokenReader reader(decoded.data(), decoded.length());
    for (int i = 0; i < 7; ++i) {
        uint8_t zero = 0;
        if (!reader.readByte(zero) || zero != 0) return false;
    }
    uint8_t version = 0;
    uint32_t keyType = 0;
    uint32_t payloadLength = 0;
    if (!reader.readByte(version) || version != 0x01 || !reader.readInt(keyType) || !reader.readInt(payloadLength))
        return false;
    if (reader.remaining() != payloadLength) return false;

    WipedKey key;
    if (keyType == SystemPasswordProtection::kSystemKeyType) {
        if (!systemKeyForDecryption(key)) return false;
    } else if (keyType == SystemPasswordProtection::kSeededKeyType) {
        uint32_t seed = 0;
        if (!reader.readInt(seed) || !SystemPasswordProtection::seededRawKey(seed, key.bytes)) return false;
    } else {
        return false;
    }
    const uint8_t* ciphertext = nullptr;
    const size_t ciphertextLength = reader.remaining();
    if (!reader.readBytes(ciphertextLength, ciphertext)) return false;
    return decryptWith("AES-128-ECB", key.bytes.data(), key.bytes.size(), ciphertext, ciphertextLength, plain);
}

bool openBareCiphertext(const SecretBytes& decoded, SecretBytes& plain) {
    WipedKey key;
    if (!systemKeyForDecryption(key)) return false;
    return decryptWith("AES-128-CBC", key.bytes.data(), key.bytes.size(), decoded.data(), decoded.length(), plain);
}

// DES_set_odd_parity: the low bit of each byte makes its bit count odd.
void setOddParity(unsigned char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned ones = 0;
        for (unsigned v = bytes[i] >> 1; v; v >>= 1) ones += v & 1u;
        bytes[i] = static_cast<unsigned char>((bytes[i] & 0xFEu) | ((ones % 2 == 0) ? 1u : 0u));
    }
}

// Values written by older installations: DES-ECB keyed by the first 8 bytes
// of the 16-byte system protection key, so nothing outside the key is read;
// first with DES odd parity applied to those bytes, then with the bytes as
// they are. OpenSSL's DES key schedule ignores the parity bits, so both
// forms decrypt alike here; both stay for the order older readers used.
bool openWithDes(const SecretBytes& decoded, SecretBytes& plain) {
    WipedKey key;
    if (!systemKeyForDecryption(key)) return false;
    unsigned char desKey[8];
    for (size_t i = 0; i < sizeof desKey; ++i) desKey[i] = key.bytes[i];
    setOddParity(desKey, sizeof desKey);
    logDebug(vsklog::kAuditPersistent, "OpenSSLCertManager: Trying with adjusted parity.");
    bool ok = decryptWith("DES-ECB", desKey, sizeof desKey, decoded.data(), decoded.length(), plain);
    if (!ok) {
        for (size_t i = 0; i < sizeof desKey; ++i) desKey[i] = key.bytes[i];
        logDebug(vsklog::kAuditPersistent, "OpenSSLCertManager: Trying with non-parity.");
        ok = decryptWith("DES-ECB", desKey, sizeof desKey, decoded.data(), decoded.length(), plain);
    }
    OPENSSL_cleanse(desKey, sizeof desKey);
    return ok;
}

// The key of this process, computed once; the file name is read with it.
struct MachineKeyCache {
    std::once_flag once;
    bool ok = false;
    Key key{};
};
MachineKeyCache g_machineKey;

}  // namespace

bool SystemPasswordProtection::computeSystemProtectionKey(const std::string& machineIdPath, Key& key) {
    SecretBytes content(kMaxMachineIdLength);
    if (FILE* file = std::fopen(machineIdPath.c_str(), "rb")) {
        content.setLength(std::fread(content.data(), 1, content.capacity(), file));
        std::fclose(file);
    }
    // A missing or unreadable file leaves no bytes: the digest is over nothing.
    auto trimmed = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0;
    size_t end = content.length();
    while (begin < end && trimmed(content.data()[begin])) ++begin;
    while (end > begin && trimmed(content.data()[end - 1])) --end;
    return sha256Prefix(content.data() + begin, end - begin, key);
}

bool SystemPasswordProtection::systemProtectionKey(Key& key) {
    std::call_once(g_machineKey.once, [] {
        const char* overridden = std::getenv(kMachineIdFileVariable);
        std::string path = overridden && *overridden ? overridden : kDefaultMachineIdFile;
        g_machineKey.ok = computeSystemProtectionKey(path, g_machineKey.key);
    });
    if (!g_machineKey.ok) return false;
    key = g_machineKey.key;
    return true;
}

bool SystemPasswordProtection::seededRawKey(uint32_t seed, Key& key) {
    unsigned char stream[128 * 4];
    TokenWriter out(stream, sizeof stream);
    uint32_t state = seed;
    for (size_t i = 0; i < 128; ++i) {
        state = state * 1103515245u + 12345u;
        out.writeInt(state);
    }
    bool ok = sha256Prefix(stream, sizeof stream, key);
    OPENSSL_cleanse(stream, sizeof stream);
    return ok;
}

int32_t SystemPasswordProtection::decryptSystemPassword(const std::string& configured, std::string& out) {
    try {
        if (configured.empty()) {
            logDebug(vsklog::kAuditPersistent, "Configured password was *empty* - possible security hazard.");
            out.clear();
            return 0;
        }
        ErrorMark mark;
        SecretBytes decoded;
        if (!decodeBase64(configured, decoded)) {
            logFatal(vsklog::kAuditPersistent,
                     "An invalid Base-64 encoded password was encountered in the configuration file.");
            return VSK_E_CRYPTO;
        }
        SecretBytes plain;
        bool opened = openVersionedBlob(decoded, plain) || openBareCiphertext(decoded, plain);
        if (!opened) {
            if (ProviderConfiguration::isFipsEnabled()) return VSK_E_CRYPTO;
            opened = openWithDes(decoded, plain);
        }
        if (!opened) {
            logDebug(vsklog::kAuditPersistent, "Decryption decryptSystemPassword failed.");
            // A password that was never encrypted still works.
            out = configured;
            return 0;
        }
        // The plaintext is UTF-8, which is also the platform's encoding.
        out.assign(reinterpret_cast<const char*>(plain.data()), plain.length());
        return 0;
    } catch (...) {
        return VSK_E_CRYPTO;
    }
}

int32_t SystemPasswordProtection::encryptSystemPassword(const std::string& clear, int keyType, uint32_t seed,
                                                        std::string& outBase64) {
    try {
        if (keyType != static_cast<int>(kSystemKeyType) && keyType != static_cast<int>(kSeededKeyType))
            return VSK_E_CRYPTO;
        const bool seeded = keyType == static_cast<int>(kSeededKeyType);
        // Refuse what the reader could not take back: 16 + seed + padded text.
        const size_t padded = (clear.size() / 16 + 1) * 16;
        const size_t payloadLength = (seeded ? kSeedLength : 0) + padded;
        if (clear.size() > kMaxDecodedLength || kBlobHeaderLength + payloadLength > kMaxDecodedLength)
            return VSK_E_CRYPTO;

        ErrorMark mark;
        WipedKey key;
        bool haveKey = seeded ? seededRawKey(seed, key.bytes) : systemProtectionKey(key.bytes);
        if (!haveKey) return VSK_E_CRYPTO;
        SecretBytes ciphertext;
        if (!runCipher(true, "AES-128-ECB", key.bytes.data(), key.bytes.size(), nullptr,
                       reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), ciphertext) ||
            ciphertext.length() != padded)
            return VSK_E_CRYPTO;

        std::vector<unsigned char> blob(kBlobHeaderLength + payloadLength, 0);
        TokenWriter out(blob.data(), blob.size());
        const uint8_t version[8] = {0, 0, 0, 0, 0, 0, 0, 0x01};
        out.writeBytes(version, sizeof version);
        out.writeInt(static_cast<uint32_t>(keyType));
        out.writeInt(static_cast<uint32_t>(payloadLength));
        if (seeded) out.writeInt(seed);
        if (!out.writeBytes(ciphertext.data(), ciphertext.length())) return VSK_E_CRYPTO;
        outBase64 = VSKBase64::encode(blob.data(), blob.size());
        return 0;
    } catch (...) {
        return VSK_E_CRYPTO;
    }
}
