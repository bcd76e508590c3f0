/*
 * Checks CipherTable, a fixed list of cipher names mapped to OpenSSL ciphers, against an expected
 * copy of every row, including each row's index, key bits and any 40-bit export variant. It also
 * checks the reverse lookups by NID and by DER object identifier, and that provider-fetched
 * ciphers are cached. Each test first runs the start-up crypto initialisation, so ciphers from the
 * legacy provider such as RC2, RC4, DES, Blowfish and CAST5 can be fetched. Unknown names and
 * indices outside the table are expected to give -1, null or 0.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>

#include "core/ProviderConfiguration.h"
#include "codec/CipherTable.h"

namespace {

class CipherTableTest : public ::testing::Test {
protected:
    // The legacy ciphers need the providers the start-up loads.
    void SetUp() override { ProviderConfiguration::initialiseCrypto(); }
};

// Turns a null cipher into NID_undef so a missing cipher can be compared as a number. For example,
// cipherByNid(NID_aes_192_cbc) returns null, and nidOf gives NID_undef, which is that case's
// expected value.
int nidOf(const EVP_CIPHER* cipher) { return cipher ? EVP_CIPHER_get_nid(cipher) : NID_undef; }

TEST_F(CipherTableTest, NamesMapToTheirCiphersInRowOrder) {
    // One expected row. exportCipher equals cipher when the row has no 40-bit variant. keyBits is
    // what keyBitsAt must report: only the RC2 and RC4 rows expect a non-zero value.
    struct Row {
        const char* name;
        int cipher;
        int exportCipher;
        int keyBits;
    } rows[] = {
        {"3DES", NID_des_ede3_cbc, NID_des_ede3_cbc, 0},  {"RC2", NID_rc2_cbc, NID_rc2_cbc, 128},
        {"RC4", NID_rc4, NID_rc4, 128},                   {"RC2-40", NID_rc2_cbc, NID_rc2_40_cbc, 40},
        {"RC4-40", NID_rc4, NID_rc4_40, 40},              {"DES", NID_des_cbc, NID_des_cbc, 0},
        {"DES-CBC", NID_des_cbc, NID_des_cbc, 0},         {"BF", NID_bf_cbc, NID_bf_cbc, 0},
        {"CAST5", NID_cast5_cbc, NID_cast5_cbc, 0},       {"AES", NID_aes_128_cbc, NID_aes_128_cbc, 0},
        {"AES-128", NID_aes_128_cbc, NID_aes_128_cbc, 0}, {"AES-128-CBC", NID_aes_128_cbc, NID_aes_128_cbc, 0},
        {"AES256", NID_aes_256_cbc, NID_aes_256_cbc, 0},  {"AES-256", NID_aes_256_cbc, NID_aes_256_cbc, 0},
        {"AES-256-CBC", NID_aes_256_cbc, NID_aes_256_cbc, 0}, {"AES-256-ECB", NID_aes_256_ecb, NID_aes_256_ecb, 0},
    };
    // The counts must match before the loop runs, so a row added to only one of the two lists
    // fails here instead of indexing past the shorter array.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(CipherTable::kRows));
    // Order matters: lookup(name) must return the row's own position, so "RC2-40" at position 3
    // must come back as 3. Aliases such as "AES", "AES-128" and "AES-128-CBC" each have their own
    // row with the same cipher.
    for (int32_t i = 0; i < CipherTable::kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(CipherTable::lookup(rows[i].name), i);
        EXPECT_STREQ(CipherTable::nameAt(i), rows[i].name);
        EXPECT_EQ(CipherTable::keyBitsAt(i), rows[i].keyBits);
        EXPECT_EQ(nidOf(CipherTable::cipherAt(i)), rows[i].cipher);
        EXPECT_EQ(nidOf(CipherTable::exportCipherAt(i)), rows[i].exportCipher);
        // Only RC2-40 and RC4-40 have an export NID that differs from their base NID, so those two
        // rows alone expect true.
        EXPECT_EQ(CipherTable::hasExportVariant(i), rows[i].cipher != rows[i].exportCipher);
    }
    // The export variants really are 40-bit ciphers.
    EXPECT_EQ(EVP_CIPHER_get_key_length(CipherTable::exportCipherAt(CipherTable::lookup("RC2-40"))), 5);
    // EVP key lengths are in bytes, so 5 bytes means a 40-bit key.
    EXPECT_EQ(EVP_CIPHER_get_key_length(CipherTable::exportCipherAt(CipherTable::lookup("RC4-40"))), 5);
}

// The lookup compares whole strings exactly. Lower case, a leading or trailing blank, a name with
// no row such as AES-192-CBC, and the empty string all give -1.
TEST_F(CipherTableTest, LookupIsExactAndCaseSensitive) {
    for (const std::string name : {"aes-256-cbc", "Aes", "AES-256-CBC ", " AES", "AES-192-CBC", "rc4", ""})
        EXPECT_EQ(CipherTable::lookup(name), -1) << name;
    // This string has length 4 because it holds a NUL after "AES". A lookup that stopped at the
    // NUL would match the "AES" row, so it must give -1.
    EXPECT_EQ(CipherTable::lookup(std::string("AES\0", 4)), -1);
    // -1, kRows itself and 1000 all lie outside the table: each accessor must give null or 0
    // rather than read a row.
    for (int32_t outside : {-1, CipherTable::kRows, 1000}) {
        EXPECT_EQ(CipherTable::nameAt(outside), nullptr);
        EXPECT_EQ(CipherTable::cipherAt(outside), nullptr);
        EXPECT_EQ(CipherTable::exportCipherAt(outside), nullptr);
        EXPECT_EQ(CipherTable::keyBitsAt(outside), 0);
    }
}

// A 40-bit NID must return the 40-bit export cipher and a base NID the base cipher. NIDs with no
// row (AES-192, 64-bit RC2) and NID_undef must return null.
TEST_F(CipherTableTest, ReverseMappingPrefersTheExportVariantThatMatched) {
    struct Case {
        int nid;
        int expected;
    } cases[] = {
        {NID_rc2_40_cbc, NID_rc2_40_cbc}, {NID_rc4_40, NID_rc4_40},       {NID_rc2_cbc, NID_rc2_cbc},
        {NID_rc4, NID_rc4},               {NID_des_ede3_cbc, NID_des_ede3_cbc}, {NID_aes_256_ecb, NID_aes_256_ecb},
        {NID_aes_128_cbc, NID_aes_128_cbc}, {NID_aes_192_cbc, NID_undef}, {NID_rc2_64_cbc, NID_undef},
        {NID_undef, NID_undef},
    };
    // OBJ_nid2sn names the NID in the failure message.
    for (const auto& c : cases) EXPECT_EQ(nidOf(CipherTable::cipherByNid(c.nid)), c.expected) << OBJ_nid2sn(c.nid);
}

TEST_F(CipherTableTest, ObjectIdentifiersMapToPlainCiphers) {
    // In DER the 40-bit variants carry their base cipher's identifier.
    for (int nid : {NID_rc2_cbc, NID_rc4, NID_aes_128_cbc, NID_aes_256_cbc, NID_aes_256_ecb, NID_des_cbc,
                    NID_des_ede3_cbc, NID_bf_cbc, NID_cast5_cbc}) {
        // The DER content bytes and their length are taken from OpenSSL's own object for the NID
        // and passed to cipherByObject.
        const ASN1_OBJECT* object = OBJ_nid2obj(nid);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(nidOf(CipherTable::cipherByObject(OBJ_get0_data(object), OBJ_length(object))), nid)
            << OBJ_nid2sn(nid);
        // A prefix of an identifier is another identifier, not this one.
        EXPECT_EQ(CipherTable::cipherByObject(OBJ_get0_data(object), OBJ_length(object) - 1), nullptr);
    }
    // AES-192-CBC has a valid identifier but no row in the table, so it maps to null.
    const ASN1_OBJECT* aes192 = OBJ_nid2obj(NID_aes_192_cbc);
    EXPECT_EQ(CipherTable::cipherByObject(OBJ_get0_data(aes192), OBJ_length(aes192)), nullptr);
    // A null data pointer gives null whatever length is passed.
    EXPECT_EQ(CipherTable::cipherByObject(nullptr, 9), nullptr);
}

// fetched maps a built-in EVP_CIPHER to a provider-fetched cipher with the same NID. A cipher with
// no row, or null, gives null.
TEST_F(CipherTableTest, FetchedCiphersStandInForBuiltInOnes) {
    for (const EVP_CIPHER* builtIn : {EVP_aes_256_cbc(), EVP_aes_128_cbc(), EVP_des_ede3_cbc(), EVP_rc4()}) {
        const EVP_CIPHER* fetched = CipherTable::fetched(builtIn);
        ASSERT_NE(fetched, nullptr) << EVP_CIPHER_get0_name(builtIn);
        EXPECT_EQ(EVP_CIPHER_get_nid(fetched), EVP_CIPHER_get_nid(builtIn));
        EXPECT_NE(EVP_CIPHER_get0_provider(fetched), nullptr);  // a provider's object, not a built-in one
        EXPECT_EQ(CipherTable::fetched(builtIn), fetched);      // fetched once
    }
    EXPECT_EQ(CipherTable::fetched(EVP_aes_192_cbc()), nullptr);
    EXPECT_EQ(CipherTable::fetched(nullptr), nullptr);
}

}  // namespace
