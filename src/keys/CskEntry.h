// One common symmetric key (CSK): key bytes, creation time and cipher, with
// its 20-byte identifier (SHA-1 of the key bytes).
//
// Entries are immutable once made and shared: the store's map holds
// std::shared_ptr<const CskEntry>, and so does every caller that was handed a
// key, so the bytes stay valid while another thread reloads the store.
#pragma once

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/VSKUniquePtr.h"

// Wipes what it releases, so that a key copied through a vector (growth
// included) leaves no trace in freed memory.
template <class T>
struct CskCleansingAllocator {
    using value_type = T;
    CskCleansingAllocator() = default;
    template <class U>
    CskCleansingAllocator(const CskCleansingAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const CskCleansingAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CskCleansingAllocator<U>&) const { return false; }
};

// Bytes that may hold key material (encoded entries, decrypted records).
using CskSecretBytes = std::vector<uint8_t, CskCleansingAllocator<uint8_t>>;

class CskEntry {
public:
    static constexpr size_t kIdentifierLength = 20;

    // Takes a copy of `keyLength` key bytes. Null when the key is shorter than
    // the cipher's key length, when the time is not a valid UTCTime or when
    // the cipher is missing.
    static std::unique_ptr<CskEntry> create(const uint8_t* key, size_t keyLength,
                                            vsk::UniquePtr<ASN1_STRING> creationTime, const EVP_CIPHER* cipher);
    // A fresh random key of the cipher's key length, made at `creation`.
    static std::unique_ptr<CskEntry> generate(const EVP_CIPHER* cipher, time_t creation);

    ~CskEntry();
    CskEntry(const CskEntry&) = delete;
    CskEntry& operator=(const CskEntry&) = delete;

    // The key bytes. The storage is at least EVP_MAX_KEY_LENGTH bytes long and
    // zero past keyLength(), so a caller that reads another cipher's key
    // length from an older, shorter key stays inside it.
    const uint8_t* key() const { return m_key.get(); }
    size_t keyLength() const { return m_keyLength; }
    // The cipher's key length: the bytes the identifier and the encoding cover.
    size_t cipherKeyLength() const { return static_cast<size_t>(EVP_CIPHER_get_key_length(m_cipher)); }
    const ASN1_UTCTIME* creationTime() const { return m_creationTime.get(); }
    // The creation time in seconds since the epoch, parsed once.
    time_t creationTimeT() const { return m_creationTimeT; }
    // Not owned: one of OpenSSL's built-in cipher objects.
    const EVP_CIPHER* cipher() const { return m_cipher; }
    // The 20 raw bytes of SHA-1 over the key (cipher key length).
    const std::string& identifier() const { return m_identifier; }

private:
    CskEntry() = default;

    std::unique_ptr<uint8_t[]> m_key;
    size_t m_keyLength = 0;
    size_t m_keyStorage = 0;
    vsk::UniquePtr<ASN1_STRING> m_creationTime;
    time_t m_creationTimeT = 0;
    const EVP_CIPHER* m_cipher = nullptr;
    std::string m_identifier;
};
