/*
 * Maps digest names to OpenSSL's built-in digests through one table of names and accessor
 * functions. "SHA1" and "SHA-1" both call EVP_sha1, so the reverse lookups stop at the first,
 * "SHA1".
 */
#include "codec/DigestTable.h"

#include <cstring>

namespace {

struct Row {
    std::string_view name;  // views of literals: nameAt() hands out data()
    // Called on each use instead of storing the digest pointer.
    const EVP_MD* (*digest)();
};

const Row kTable[DigestTable::kRows] = {
    {"SHA1", &EVP_sha1},       {"SHA-1", &EVP_sha1},     {"SHA-224", &EVP_sha224},
    {"SHA-256", &EVP_sha256}, {"SHA-384", &EVP_sha384}, {"SHA-512", &EVP_sha512},
};

}  // namespace

int32_t DigestTable::lookup(std::string_view name) {
    for (int32_t i = 0; i < kRows; ++i)
        if (name == kTable[i].name) return i;
    return -1;
}

const EVP_MD* DigestTable::digestAt(int32_t index) {
    return index >= 0 && index < kRows ? kTable[index].digest() : nullptr;
}

const char* DigestTable::nameAt(int32_t index) { return index >= 0 && index < kRows ? kTable[index].name.data() : nullptr; }

int32_t DigestTable::indexOf(const EVP_MD* digest) {
    if (!digest) return -1;
    // Rows are compared by type, not by pointer, so a digest object that is not the built-in one
    // still finds its row.
    const int type = EVP_MD_get_type(digest);
    for (int32_t i = 0; i < kRows; ++i)
        if (EVP_MD_get_type(kTable[i].digest()) == type) return i;
    return -1;
}

// When indexOf returns -1, nameAt's range check turns it into null.
const char* DigestTable::nameOf(const EVP_MD* digest) { return nameAt(indexOf(digest)); }
