/*
 * Maps the accepted cipher names onto OpenSSL ciphers through two static tables. Each row names a
 * slot of the algorithm table for its cipher and, for RC2-40 and RC4-40, a second slot for the
 * export variant. Every public lookup resolves to a slot and ends in slotCipher. slotCipher
 * fetches the cipher once and caches it in a per-slot atomic shared by all threads. The reverse
 * lookups (by NID, by DER object identifier, by an existing cipher object) also end in slotCipher,
 * so callers get the cached fetched object or null, never a fresh fetch of their own.
 */
#include "codec/CipherTable.h"

#include <openssl/objects.h>

#include <array>
#include <atomic>
#include <cstring>

#include "platform/VSKUniquePtr.h"

namespace {

// The distinct ciphers the rows refer to.
struct Algorithm {
    // Algorithm name handed to EVP_CIPHER_fetch with the default library context and no
    // properties.
    const char* fetchName;
    // What cipherByNid, cipherByObject and fetched match against.
    int nid;
};

// Indexes both kAlgorithms and g_fetched, and kSlots sizes both, so a new cipher needs an
// enumerator before kSlots and an entry at the same position in kAlgorithms.
enum Slot { k3DES, kRC2, kRC4, kRC2_40, kRC4_40, kDES, kBF, kCAST5, kAES128, kAES256, kAES256ECB, kSlots };

const Algorithm kAlgorithms[kSlots] = {
    {"DES-EDE3-CBC", NID_des_ede3_cbc}, {"RC2-CBC", NID_rc2_cbc},         {"RC4", NID_rc4},
    {"RC2-40-CBC", NID_rc2_40_cbc},     {"RC4-40", NID_rc4_40},           {"DES-CBC", NID_des_cbc},
    {"BF-CBC", NID_bf_cbc},             {"CAST5-CBC", NID_cast5_cbc},     {"AES-128-CBC", NID_aes_128_cbc},
    {"AES-256-CBC", NID_aes_256_cbc},   {"AES-256-ECB", NID_aes_256_ecb},
};

// cipher and exportVariant hold slots, not rows; keyBits 0 leaves the cipher's own key length.
struct Row {
    const char* name;
    Slot cipher;
    int exportVariant;  // a Slot, or -1
    int32_t keyBits;
};

// Several names share one slot, so "AES", "AES-128" and "AES-128-CBC" are distinct rows but
// cipherAt gives all three the same cached kAES128 object. The array is sized by the header's
// kRows, which must change with it.
const Row kTable[CipherTable::kRows] = {
    {"3DES", k3DES, -1, 0},         {"RC2", kRC2, -1, 128},          {"RC4", kRC4, -1, 128},
    {"RC2-40", kRC2, kRC2_40, 40},  {"RC4-40", kRC4, kRC4_40, 40},   {"DES", kDES, -1, 0},
    {"DES-CBC", kDES, -1, 0},       {"BF", kBF, -1, 0},              {"CAST5", kCAST5, -1, 0},
    {"AES", kAES128, -1, 0},        {"AES-128", kAES128, -1, 0},     {"AES-128-CBC", kAES128, -1, 0},
    {"AES256", kAES256, -1, 0},     {"AES-256", kAES256, -1, 0},     {"AES-256-CBC", kAES256, -1, 0},
    {"AES-256-ECB", kAES256ECB, -1, 0},
};

// Fetched on first use and kept for the process. A failed fetch is not
// remembered, so a cipher becomes available once its provider is loaded.
std::atomic<EVP_CIPHER*> g_fetched[kSlots];

// The acquire load pairs with the acq_rel exchange, so a thread that sees a pointer also sees the
// finished cipher. Two threads may both fetch on first use; only one pointer is stored, and the
// loser's unique_ptr frees its copy. A slot outside 0..kSlots-1, including a -1 export variant,
// gives null.
const EVP_CIPHER* slotCipher(int slot) {
    if (slot < 0 || slot >= kSlots) return nullptr;
    EVP_CIPHER* cipher = g_fetched[slot].load(std::memory_order_acquire);
    if (cipher) return cipher;
    vsk::UniquePtr<EVP_CIPHER> fresh(EVP_CIPHER_fetch(nullptr, kAlgorithms[slot].fetchName, nullptr));
    if (!fresh) return nullptr;
    EVP_CIPHER* expected = nullptr;
    // Ownership passes to g_fetched, which keeps the cipher until the process ends.
    if (g_fetched[slot].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
    return expected;  // another thread was first; ours is freed
}

// Guard for every index accessor, so the -1 from a failed lookup yields null, 0 or false instead
// of reading outside kTable.
bool inTable(int32_t index) { return index >= 0 && index < CipherTable::kRows; }

}  // namespace

int32_t CipherTable::lookup(const std::string& name) {
    for (int32_t i = 0; i < kRows; ++i)
        if (name == kTable[i].name) return i;
    return -1;
}

const char* CipherTable::nameAt(int32_t index) { return inTable(index) ? kTable[index].name : nullptr; }

int32_t CipherTable::keyBitsAt(int32_t index) { return inTable(index) ? kTable[index].keyBits : 0; }

const EVP_CIPHER* CipherTable::cipherAt(int32_t index) {
    return inTable(index) ? slotCipher(kTable[index].cipher) : nullptr;
}

bool CipherTable::hasExportVariant(int32_t index) { return inTable(index) && kTable[index].exportVariant >= 0; }

const EVP_CIPHER* CipherTable::exportCipherAt(int32_t index) {
    if (!inTable(index)) return nullptr;
    // Row 4 ("RC4-40") gives the kRC4_40 slot; row 2 ("RC4") has no variant and gives kRC4, the
    // same as cipherAt.
    return slotCipher(hasExportVariant(index) ? kTable[index].exportVariant : kTable[index].cipher);
}

const EVP_CIPHER* CipherTable::cipherByNid(int nid) {
    if (nid == NID_undef) return nullptr;
    // Within a row the export variant is tested before the row's cipher. NID_rc2_40_cbc therefore
    // first matches row 3's variant and returns the kRC2_40 object.
    for (const Row& row : kTable) {
        if (row.exportVariant >= 0 && kAlgorithms[row.exportVariant].nid == nid) return slotCipher(row.exportVariant);
        if (kAlgorithms[row.cipher].nid == nid) return slotCipher(row.cipher);
    }
    return nullptr;
}

const EVP_CIPHER* CipherTable::cipherByObject(const uint8_t* oid, size_t length) {
    if (!oid || length == 0) return nullptr;
    // The identifiers' encodings, looked up once. The export variants have
    // none of their own and stay empty.
    struct Encoding {
        const unsigned char* data = nullptr;
        size_t length = 0;
    };
    // Built once, on the first call, by a thread-safe local static. Input of length 0 is refused
    // above, so an empty entry can never pass the length test and have its null data read.
    static const auto encodings = [] {
        std::array<Encoding, kSlots> all{};
        for (int slot = 0; slot < kSlots; ++slot) {
            const ASN1_OBJECT* object = OBJ_nid2obj(kAlgorithms[slot].nid);
            if (!object || !OBJ_get0_data(object)) continue;
            all[slot].data = OBJ_get0_data(object);
            all[slot].length = OBJ_length(object);
        }
        return all;
    }();
    // A match goes through cipherByNid rather than straight to slotCipher, so the same first-row
    // rule picks the result.
    for (int slot = 0; slot < kSlots; ++slot) {
        const Encoding& e = encodings[slot];
        // Identifiers of one arc share their first bytes: the last one tells them apart soonest.
        if (e.length == length && e.data[length - 1] == oid[length - 1] && std::memcmp(e.data, oid, length) == 0)
            return cipherByNid(kAlgorithms[slot].nid);
    }
    return nullptr;
}

// Searches slots in kAlgorithms order rather than rows. A cipher object with the NID of
// AES-128-CBC, for example, comes back as the kAES128 cached object.
const EVP_CIPHER* CipherTable::fetched(const EVP_CIPHER* cipher) {
    if (!cipher) return nullptr;
    int nid = EVP_CIPHER_get_nid(cipher);
    for (int slot = 0; slot < kSlots; ++slot)
        if (kAlgorithms[slot].nid == nid) return slotCipher(slot);
    return nullptr;
}
