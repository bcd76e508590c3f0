// Names of the symmetric ciphers the encryption actions accept, searched in
// row order, with the OpenSSL cipher of each row and its 40-bit export variant.
//
// Ciphers are fetched from the loaded OpenSSL providers once, on first use
// (after the provider start-up has loaded "default" and "legacy"), and kept
// for the life of the process: a fetched cipher spares every later cipher
// initialisation a name lookup in the provider store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

class CipherTable {
public:
    static constexpr int32_t kRows = 16;

    // Row of the exact, case-sensitive name; -1 when none.
    static int32_t lookup(const std::string& name);
    static const char* nameAt(int32_t index);
    // Key bits the row names (128 or 40 for RC2 and RC4); 0 where the
    // cipher's own key length applies. Null-safe: 0 outside the table.
    static int32_t keyBitsAt(int32_t index);
    // The row's cipher; null outside 0..15 or when the loaded providers do
    // not offer it (legacy ciphers without the legacy provider, FIPS mode).
    static const EVP_CIPHER* cipherAt(int32_t index);
    // The export variant where the row has one (RC2-40-CBC, RC4-40), else
    // the row's cipher: what a PKCS#7 envelope is made with.
    static const EVP_CIPHER* exportCipherAt(int32_t index);
    static bool hasExportVariant(int32_t index);

    // Reverse mapping from an OpenSSL cipher identifier (NID): the first row
    // whose export variant or cipher has it gives the export variant if that
    // matched, else its cipher. Null when no row has it.
    static const EVP_CIPHER* cipherByNid(int nid);
    // The same for the content of a DER object identifier (no tag, no
    // length), as found in an AlgorithmIdentifier.
    static const EVP_CIPHER* cipherByObject(const uint8_t* oid, size_t length);
    // The fetched cipher of the table with the NID of `cipher` (for example
    // for one of OpenSSL's built-in cipher objects); null when none.
    static const EVP_CIPHER* fetched(const EVP_CIPHER* cipher);
};
