// Names of the digests tokens may use, searched in row order.
#pragma once

#include <cstdint>
#include <string_view>

#include <openssl/evp.h>

class DigestTable {
public:
    static constexpr int32_t kRows = 6;
    // Row of the exact, case-sensitive name; -1 when none.
    static int32_t lookup(std::string_view name);
    // Digest of a row; null outside 0..5.
    static const EVP_MD* digestAt(int32_t index);
    static const char* nameAt(int32_t index);
    // First row whose digest matches (SHA-1 gives "SHA1"); null when none.
    static const char* nameOf(const EVP_MD* digest);
    // That row's index (the same as lookup(nameOf(digest)), without the
    // string compares); -1 when none.
    static int32_t indexOf(const EVP_MD* digest);
};
