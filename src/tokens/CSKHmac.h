// HMAC keyed by a CSK, for the token actions. Runs on every token request, so
// the keyed HMAC state is built once per (CSK, key length, digest) and thread
// and kept in that thread's small cache; each call resets it, feeds the data
// and finishes. Nothing is shared between threads on this path (a duplicated
// context would take reference counts that bounce between cores).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

class CskEntry;

class CSKHmac {
public:
    struct Segment {
        const void* data;
        size_t length;
    };

    // Keyed contexts a thread keeps at most; its whole cache is dropped when full.
    static constexpr size_t kCacheLimit = 64;

    // HMAC(digest, key.key()[0..keyLength), segments in order) into `out`,
    // which holds at least EVP_MAX_MD_SIZE bytes. Returns the MAC length, or
    // 0 when the arguments are unusable or OpenSSL fails.
    static size_t compute(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                          std::initializer_list<Segment> segments, uint8_t* out);
    static size_t compute(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const Segment* segments,
                          size_t count, uint8_t* out);

    // HMAC of an input that is the same on every call (a version byte and a
    // label, say): computed once per thread and key, then remembered beside
    // the keyed context and wiped with it. Inputs longer than
    // kFixedInputLimit are computed every time.
    static constexpr size_t kFixedInputLimit = 64;
    static constexpr size_t kFixedLimit = 4;  // inputs remembered per key
    static size_t computeFixed(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const uint8_t* input,
                               size_t inputLength, uint8_t* out);

    // Frees (and so wipes) the calling thread's cached contexts at once and
    // every other thread's at its next call.
    static void clearCache();
    // The calling thread's cached contexts.
    static size_t cacheSize();
};
