// HMAC keyed by a CSK, for the token actions. Runs on every token request, so
// the keyed HMAC state is built once per (CSK, key length, digest) and kept in
// a small process-wide cache; each call duplicates it, feeds the data and
// finishes.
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

    // Keyed contexts kept at most; the whole cache is dropped when it is full.
    static constexpr size_t kCacheLimit = 64;

    // HMAC(digest, key.key()[0..keyLength), segments in order) into `out`,
    // which holds at least EVP_MAX_MD_SIZE bytes. Returns the MAC length, or
    // 0 when the arguments are unusable or OpenSSL fails.
    static size_t compute(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                          std::initializer_list<Segment> segments, uint8_t* out);
    static size_t compute(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const Segment* segments,
                          size_t count, uint8_t* out);

    // Frees (and so wipes) every cached context.
    static void clearCache();
    static size_t cacheSize();
};
