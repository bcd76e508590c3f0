/*
 * Builds the immutable key entries. create checks the key bytes, copies them and derives the
 * identifier. generate draws random bytes for a cipher and hands them to create. The destructor
 * wipes the key storage.
 */
#include "keys/CskEntry.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "codec/VSKRandom.h"

namespace {

// Accepts only a well-formed UTCTime and converts it with timegm, so the broken-down time is read
// as UTC rather than local time.
bool utcTimeToEpoch(const ASN1_STRING* time, time_t& out) {
    if (!time || ASN1_STRING_type(time) != V_ASN1_UTCTIME || !ASN1_UTCTIME_check(time)) return false;
    struct tm tm {};
    if (ASN1_TIME_to_tm(time, &tm) != 1) return false;
    out = timegm(&tm);
    return true;
}

}  // namespace

std::unique_ptr<CskEntry> CskEntry::create(const uint8_t* key, size_t keyLength,
                                           vsk::UniquePtr<ASN1_STRING> creationTime, const EVP_CIPHER* cipher) {
    if (!key || !cipher) return nullptr;
    int cipherKeyLength = EVP_CIPHER_get_key_length(cipher);
    if (cipherKeyLength <= 0 || keyLength < static_cast<size_t>(cipherKeyLength)) return nullptr;
    time_t epoch = 0;
    if (!utcTimeToEpoch(creationTime.get(), epoch)) return nullptr;

    std::unique_ptr<CskEntry> entry(new CskEntry());
    // Storage never falls below EVP_MAX_KEY_LENGTH and is zero-filled, so a 16-byte key fills only
    // its first 16 bytes.
    entry->m_keyStorage = std::max<size_t>(keyLength, EVP_MAX_KEY_LENGTH);
    entry->m_key.reset(new uint8_t[entry->m_keyStorage]());
    std::memcpy(entry->m_key.get(), key, keyLength);
    entry->m_keyLength = keyLength;
    entry->m_creationTime = std::move(creationTime);
    entry->m_creationTimeT = epoch;
    entry->m_cipher = cipher;

    unsigned char digest[SHA_DIGEST_LENGTH];
    // The hash covers the cipher's key length, not keyLength: a 24-byte buffer given for a 16-byte
    // cipher gets the identifier of its first 16 bytes.
    SHA1(entry->m_key.get(), static_cast<size_t>(cipherKeyLength), digest);
    entry->m_identifier.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    return entry;
}

std::unique_ptr<CskEntry> CskEntry::generate(const EVP_CIPHER* cipher, time_t creation) {
    if (!cipher) return nullptr;
    int length = EVP_CIPHER_get_key_length(cipher);
    if (length <= 0) return nullptr;
    vsk::UniquePtr<ASN1_STRING> time(ASN1_UTCTIME_set(nullptr, creation));
    if (!time) return nullptr;
    CskSecretBytes key(static_cast<size_t>(length));
    VSKRandom::bytes(key.data(), key.size());
    return create(key.data(), key.size(), std::move(time), cipher);
}

CskEntry::~CskEntry() {
    if (m_key) OPENSSL_cleanse(m_key.get(), m_keyStorage);
}
