// The one comparison of secrets (MACs, digests, keys): its time depends only
// on the lengths, never on where the bytes differ.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>

namespace vsk {

// True when both hold the same bytes; different lengths are unequal, and an
// empty MAC never matches.
inline bool constantTimeEquals(const void* a, size_t aLength, const void* b, size_t bLength) {
    if (aLength != bLength || aLength == 0 || !a || !b) return false;
    return CRYPTO_memcmp(a, b, aLength) == 0;
}

}  // namespace vsk
