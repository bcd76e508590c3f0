// The CSK store file: entry encoding, block sealing and block reading.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "CSKStoreTestSupport.h"
#include "ChildProcess.h"
#include "TokenBytes.h"

using csktest::TestStore;

namespace {

// An encoded entry with arbitrary elements, to reach the decoder's refusals.
struct Element {
    // Decides both the ASN.1 type of the element and how encodeElements builds it from value. Any
    // type the switch does not list, V_ASN1_INTEGER included, ignores value and encodes the
    // integer 7.
    int type;           // V_ASN1_OBJECT, V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME, V_ASN1_OCTET_STRING, V_ASN1_INTEGER
    std::string value;  // dotted OID, time text or bytes
};

// Builds a store record by hand: one format byte, then the DER of a SEQUENCE with one ASN1_TYPE
// per element, in the order given. The test picks the element count, their types and the format
// byte, so it can make records the store's own encoder never writes. The stack and every element
// are freed before the function returns; only the vector is handed back.
std::vector<uint8_t> encodeElements(const std::vector<Element>& elements, uint8_t format = 0x01) {
    STACK_OF(ASN1_TYPE)* sequence = sk_ASN1_TYPE_new_null();
    for (const Element& e : elements) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        void* value = nullptr;
        switch (e.type) {
            // With no_name set to 1, OBJ_txt2obj takes the text only as a dotted OID and never as
            // a short or long name.
            case V_ASN1_OBJECT: value = OBJ_txt2obj(e.value.c_str(), 1); break;
            case V_ASN1_UTCTIME: {
                ASN1_UTCTIME* u = ASN1_UTCTIME_new();
                ASN1_UTCTIME_set_string(u, e.value.c_str());
                value = u;
                break;
            }
            case V_ASN1_GENERALIZEDTIME: {
                ASN1_GENERALIZEDTIME* g = ASN1_GENERALIZEDTIME_new();
                ASN1_GENERALIZEDTIME_set_string(g, e.value.c_str());
                value = g;
                break;
            }
            case V_ASN1_OCTET_STRING: {
                ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
                ASN1_OCTET_STRING_set(o, reinterpret_cast<const unsigned char*>(e.value.data()),
                                      static_cast<int>(e.value.size()));
                value = o;
                break;
            }
            default: {
                ASN1_INTEGER* i = ASN1_INTEGER_new();
                ASN1_INTEGER_set(i, 7);
                value = i;
            }
        }
        // ASN1_TYPE_set takes ownership of value, so freeing the stack with ASN1_TYPE_free also
        // releases it.
        ASN1_TYPE_set(t, e.type, value);
        sk_ASN1_TYPE_push(sequence, t);
    }
    unsigned char* der = nullptr;
    // With der null, i2d_ASN1_SEQUENCE_ANY allocates the buffer itself and returns its length,
    // which is why der is released with OPENSSL_free.
    int n = i2d_ASN1_SEQUENCE_ANY(sequence, &der);
    // The DER length plus one leading byte. The decoder reads byte 0 as the format and the rest as
    // DER.
    std::vector<uint8_t> out(static_cast<size_t>(n) + 1);
    out[0] = format;
    std::memcpy(out.data() + 1, der, static_cast<size_t>(n));
    OPENSSL_free(der);
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
    return out;
}

// Dotted OIDs and a time for encodeElements. kAes256 and the RC4 and RC2 OIDs reach the decoder's
// cipher lookup. kTime is UTCTime text in the YYMMDDHHMMSSZ form.
const char kAes256[] = "2.16.840.1.101.3.4.1.42";
const char kRc4[] = "1.2.840.113549.3.4";
const char kRc2[] = "1.2.840.113549.3.2";
const char kTime[] = "240102030405Z";

class CskFormatTest : public ::testing::Test {
protected:
    // Runs before each test body, after the fixture's members, store included, have been
    // constructed.
    void SetUp() override { ProviderConfiguration::initialiseCrypto(); }

    // Calls the store's decoder on a whole byte vector. It returns 0 on success and -13 on
    // refusal, and DecodingRefusals checks that entry stays empty on refusal.
    int32_t decode(const std::vector<uint8_t>& bytes, std::unique_ptr<CskEntry>& entry) {
        return store._decodeCSK20(bytes.data(), bytes.size(), entry);
    }

    // Temporary installation whose path() builds file names inside it; every file these fixtures
    // use lives there.
    vsktest::TempInstall install;
    // Store under test, built on the password "pw". CskFileTest also uses it as the default sealer
    // for blocks.
    TestStore store{install.path("configuration/csk.txt"), "pw"};
};

TEST_F(CskFormatTest, EveryCipherRoundTrips) {
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_256_cbc(), EVP_des_ede3_cbc(), EVP_des_cbc(),
                                   EVP_rc4(),         EVP_rc4_40(),      EVP_rc2_cbc(),      EVP_rc2_40_cbc()};
    // Each cipher the store takes must survive encode then decode with the same cipher object, key
    // bytes, identifier and creation time.
    for (const EVP_CIPHER* cipher : ciphers) {
        SCOPED_TRACE(EVP_CIPHER_get0_name(cipher));
        auto entry = csktest::newKey(cipher, 12345);
        ASSERT_TRUE(entry);
        // newKey makes a key as long as the cipher asks for, for example 32 bytes for AES-256-CBC
        // and 5 for RC4-40.
        EXPECT_EQ(entry->keyLength(), static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
        CskSecretBytes encoded;
        ASSERT_EQ(store._encodeCSK20(&encoded, entry.get()), 0);
        ASSERT_GT(encoded.size(), 9u);
        // Byte 0 of every record the encoder writes is the format marker 0x01.
        EXPECT_EQ(encoded[0], 0x01);

        std::unique_ptr<CskEntry> back;
        ASSERT_EQ(store._decodeCSK20(encoded.data(), encoded.size(), back), 0);
        EXPECT_EQ(back->cipher(), cipher);
        EXPECT_EQ(csktest::keyBytes(*back), csktest::keyBytes(*entry));
        EXPECT_EQ(back->identifier(), entry->identifier());
        // The identifier is 20 bytes for every cipher, whatever the key length.
        EXPECT_EQ(back->identifier().size(), 20u);
        EXPECT_EQ(back->creationTimeT(), entry->creationTimeT());
        // The time objects are compared as well as the time_t values, so the stored UTCTime text
        // must also come back unchanged.
        EXPECT_EQ(ASN1_STRING_cmp(back->creationTime(), entry->creationTime()), 0);
    }
}

TEST_F(CskFormatTest, EncodingNeedsOutputAndEntry) {
    auto entry = csktest::newKey();
    CskSecretBytes encoded;
    // A null output buffer or a null entry makes the encoder return -1.
    EXPECT_EQ(store._encodeCSK20(nullptr, entry.get()), -1);
    EXPECT_EQ(store._encodeCSK20(&encoded, nullptr), -1);
}

// A record carries only the OID, so for RC4 and RC2 the decoder picks the variant from the key
// length. 16 bytes gives the full cipher. 5 or 8 bytes for RC4, and 5 or 24 bytes for RC2, give
// the 40-bit variant, and the stored length is kept as it is.
TEST_F(CskFormatTest, Rc4AndRc2KeyLengthSelectsTheVariant) {
    struct Case {
        const char* oid;
        size_t keyLength;
        const EVP_CIPHER* expected;
    } cases[] = {
        {kRc4, 16, EVP_rc4()},     {kRc4, 5, EVP_rc4_40()},     {kRc4, 8, EVP_rc4_40()},
        {kRc2, 16, EVP_rc2_cbc()}, {kRc2, 5, EVP_rc2_40_cbc()}, {kRc2, 24, EVP_rc2_40_cbc()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oid) + " / " + std::to_string(c.keyLength));
        // The key bytes are a fixed pattern; only their count matters in this test.
        std::string key(c.keyLength, '\x5a');
        std::unique_ptr<CskEntry> entry;
        ASSERT_EQ(decode(encodeElements({{V_ASN1_OBJECT, c.oid}, {V_ASN1_UTCTIME, kTime},
                                         {V_ASN1_OCTET_STRING, key}}),
                         entry),
                  0);
        EXPECT_EQ(entry->cipher(), c.expected);
        EXPECT_EQ(entry->keyLength(), c.keyLength);
    }
}

TEST_F(CskFormatTest, DecodingRefusals) {
    // key32 fits AES-256-CBC exactly. Each case below changes one thing from a valid record: the
    // length, the format byte, the element count, the key's type or length, whether the bytes are
    // DER, or the time type.
    const std::string key32(32, '\x11');
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"8 bytes", {0x01, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01}},
        {"format byte 2",
         encodeElements({{V_ASN1_OBJECT, kAes256}, {V_ASN1_UTCTIME, kTime}, {V_ASN1_OCTET_STRING, key32}}, 0x02)},
        {"two elements", encodeElements({{V_ASN1_OBJECT, kAes256}, {V_ASN1_OCTET_STRING, key32}})},
        {"four elements", encodeElements({{V_ASN1_OBJECT, kAes256},
                                          {V_ASN1_UTCTIME, kTime},
                                          {V_ASN1_OCTET_STRING, key32},
                                          {V_ASN1_OCTET_STRING, key32}})},
        {"empty key", encodeElements({{V_ASN1_OBJECT, kAes256}, {V_ASN1_UTCTIME, kTime}, {V_ASN1_OCTET_STRING, ""}})},
        {"key not an octet string",
         encodeElements({{V_ASN1_OBJECT, kAes256}, {V_ASN1_UTCTIME, kTime}, {V_ASN1_INTEGER, ""}})},
        {"not DER", {0x01, 0xff, 0x00, 0x13, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"key shorter than the cipher's",
         encodeElements({{V_ASN1_OBJECT, kAes256}, {V_ASN1_UTCTIME, kTime}, {V_ASN1_OCTET_STRING, key32.substr(16)}})},
        {"time not a UTCTime",
         encodeElements(
             {{V_ASN1_OBJECT, kAes256}, {V_ASN1_GENERALIZEDTIME, "20240102030405Z"}, {V_ASN1_OCTET_STRING, key32}})},
    };
    // Every case must return -13 and leave entry empty, so a refused record never hands back a
    // half-built entry.
    for (const Case& c : cases) {
        std::unique_ptr<CskEntry> entry;
        EXPECT_EQ(decode(c.bytes, entry), -13) << c.name;
        EXPECT_FALSE(entry) << c.name;
    }
    std::unique_ptr<CskEntry> entry;
    // A null buffer with a nonzero length is refused with the same code.
    EXPECT_EQ(store._decodeCSK20(nullptr, 40, entry), -13);
}

// An OID the store does not map to a cipher is refused. The last error message then carries that
// OID in dotted form, both as its only parameter and in its formatted text.
TEST_F(CskFormatTest, UnknownCipherNamesTheDottedOid) {
    std::unique_ptr<CskEntry> entry;
    // aes-192-cbc is a real cipher the store does not take.
    ASSERT_EQ(decode(encodeElements({{V_ASN1_OBJECT, "2.16.840.1.101.3.4.1.22"},
                                     {V_ASN1_UTCTIME, kTime},
                                     {V_ASN1_OCTET_STRING, std::string(24, 'k')}}),
                     entry),
              -13);
    // The decoder records its reason in the store as well as returning -13, so the message can be
    // read after the call.
    CCryptoMessage m = store.getLastErrorMessage();
    EXPECT_EQ(m.getId(), 0x9573E8C7u);
    ASSERT_EQ(m.getParameters().size(), 1u);
    EXPECT_EQ(m.getParameters()[0], "2.16.840.1.101.3.4.1.22");
    EXPECT_NE(m.format().find("2.16.840.1.101.3.4.1.22"), std::string::npos);
}

// --- Reading files ------------------------------------------------------------

class CskFileTest : public CskFormatTest {
protected:
    // Seals e into block text with the fixture's store and its password "pw"; the version is 3
    // unless another is given.
    std::string block(const CskEntry& e, int version = 3) { return blockWith(store, e, version); }
    // Takes any store as the sealer, so tests can make blocks under other passwords. A scratch
    // file in the installation is passed to blockText, apart from path.
    std::string blockWith(TestStore& sealer, const CskEntry& e, int version) {
        return csktest::blockText(sealer, e, version, install.path("scratch.txt"));
    }
    // Replaces the file at path with text and loads it into reader, returning load's status.
    // reader must be built on path, or it will not read what was just written.
    int32_t loadText(const std::string& text, TestStore& reader) {
        vsktest::writeFileText(path, text);
        return reader.load();
    }

    // Same file name the fixture's store was built on.
    std::string path = install.path("configuration/csk.txt");
    // Two keys with different ciphers, so a loaded key can be matched to its block by cipher as
    // well as by identifier.
    std::shared_ptr<const CskEntry> e1 = csktest::newKey(EVP_aes_256_cbc());
    std::shared_ptr<const CskEntry> e2 = csktest::newKey(EVP_des_ede3_cbc());
};

// Puts a carriage return before every newline, so "a\nb" becomes "a\r\nb"; every other character
// is copied unchanged.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Drops the last line of a text that ends in a newline. Searching from size()-2 skips that final
// newline. For "x\nEND\n" (size 6) the search starts at index 4, finds the newline at 1, and
// returns "x\n". With no earlier newline, cut is npos, npos + 1 wraps to 0, and the result is
// empty.
std::string withoutLastLine(const std::string& text) {
    size_t cut = text.rfind('\n', text.size() - 2);
    return text.substr(0, cut + 1);
}

TEST_F(CskFileTest, BlocksAndTheTextAroundThem) {
    // V3 and V4 seals of both keys, which the cases below mix freely.
    const std::string b1 = block(*e1), b2 = block(*e2), b1v4 = block(*e1, 4), b2v4 = block(*e2, 4);
    // The message id every failing case expects; 0 in a case means no error was recorded.
    const uint32_t bad = 0x95770866;
    struct Case {
        const char* name;
        std::string text;
        int32_t status;
        size_t entries;
        uint32_t message;
    } cases[] = {
        {"text before, between and after", "# CSK store\n\nnoise\n" + b1 + "between\n" + b2 + "trailer", 4, 2, 0},
        {"V4 blocks", b1v4 + b2v4, 4, 2, 0},
        {"V4 then V3", b1v4 + b2, 4, 2, 0},
        {"CRLF line ends", crlf(b1) + crlf(b2), 4, 2, 0},
        {"empty file", "", -13, 0, bad},
        {"no BEGIN line", "just\nsome text\n", -13, 0, bad},
        {"END line missing at the end", b1 + withoutLastLine(b2), -13, 1, bad},
        {"body missing at the end", b1 + "-----BEGIN CSK V3.0-----\n", -13, 1, bad},
        {"body not base64", "-----BEGIN CSK V3.0-----\n!!!!\n-----END CSK V3.0-----\n" + b1, -13, 0, bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStore reader(path, "pw");
        // Blocks are read in order, and keys read before a failure stay loaded. With the END line
        // missing, b1 stays (one key). An unreadable first body stops the read before the b1
        // behind it is reached (no keys).
        EXPECT_EQ(loadText(c.text, reader), c.status);
        EXPECT_EQ(reader.size(), c.entries);
        // Whenever anything loaded, e1's block came first, so e1 must be the current key.
        if (c.entries) {
            ASSERT_TRUE(reader.current());
            EXPECT_EQ(reader.current()->identifier(), e1->identifier());
            EXPECT_TRUE(reader.holds(e1->identifier()));
        }
        // With both keys loaded, e2 must come back with its own key bytes and the 3DES cipher.
        if (c.entries == 2) {
            auto got = reader.getCSK(e2->identifier());
            ASSERT_TRUE(got);
            EXPECT_EQ(csktest::keyBytes(*got), csktest::keyBytes(*e2));
            EXPECT_EQ(got->cipher(), EVP_des_ede3_cbc());
        }
        EXPECT_EQ(reader.getLastErrorMessage().getId(), c.message);
    }
}

// Uses the block-by-block reader directly. It returns 0 after the one block and 4 once the
// trailing blank lines are passed and the file ends. The block read goes into store.
TEST_F(CskFileTest, ReadsOneBlockAtATimeAndEndsCleanly) {
    vsktest::writeFileText(path, block(*e1) + "\n\n");
    VSKCryptoCskFmFile file;
    ASSERT_TRUE(file.open(path, DUXFmFile::OpenExisting, DUXFmFile::Read));
    EXPECT_EQ(store._readNextCSKFromFile(file), 0);
    EXPECT_EQ(store._readNextCSKFromFile(file), 4);
    EXPECT_EQ(store.size(), 1u);
}

// A third block repeats e1's key with a later creation time. The load still ends with 4, but the
// first block's entry is kept, so size stays 2 and the creation time is e1's.
TEST_F(CskFileTest, DuplicateKeyKeepsTheFirstBlock) {
    // Same key bytes, another creation time: the identifier is the same.
    vsk::UniquePtr<ASN1_STRING> later(ASN1_UTCTIME_set(nullptr, e1->creationTimeT() + 5000));
    std::shared_ptr<const CskEntry> again(
        CskEntry::create(e1->key(), e1->keyLength(), std::move(later), e1->cipher()));
    ASSERT_EQ(again->identifier(), e1->identifier());
    TestStore reader(path, "pw");
    ASSERT_EQ(loadText(block(*e1) + block(*e2) + block(*again), reader), 4);
    EXPECT_EQ(reader.size(), 2u);
    EXPECT_EQ(reader.getCSK(e1->identifier())->creationTimeT(), e1->creationTimeT());
}

TEST_F(CskFileTest, BodyLineLimitIs1022Characters) {
    // White space inside the body is skipped by the decoder, so padding the
    // line in front moves only its length. An AES-128 record is 72 bytes: its
    // base64 has no "=", so the character cut off is data.
    const auto blocks = csktest::parseBlocks(block(*csktest::newKey(EVP_aes_128_cbc())));
    ASSERT_EQ(blocks.size(), 1u);
    const std::string body = blocks[0].body;
    ASSERT_EQ(body.size(), 96u);
    ASSERT_EQ(body.find('='), std::string::npos);
    // Worked numbers: 72 bytes encode to 72 / 3 * 4 = 96 base64 characters. Padding to 1022 adds
    // 926 spaces and to 1023 adds 927. The 1022-character line loads one key; the 1023-character
    // line is refused with -13 and loads nothing.
    for (size_t length : {size_t(1022), size_t(1023)}) {
        SCOPED_TRACE(length);
        std::string padded = std::string(length - body.size(), ' ') + body;
        TestStore reader(path, "pw");
        int32_t status =
            loadText("-----BEGIN CSK V3.0-----\n" + padded + "\n-----END CSK V3.0-----\n", reader);
        EXPECT_EQ(status, length == 1022 ? 4 : -13);
        EXPECT_EQ(reader.size(), length == 1022 ? 1u : 0u);
    }
}

// Under either seal version a wrong password fails the load with the same message id. Its single
// parameter is the file path, and no key is kept.
TEST_F(CskFileTest, WrongPasswordNamesTheFile) {
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        TestStore reader(path, "not the password");
        ASSERT_EQ(loadText(block(*e1, version), reader), -13);
        CCryptoMessage m = reader.getLastErrorMessage();
        EXPECT_EQ(m.getId(), 0x957B65E2u);
        ASSERT_EQ(m.getParameters().size(), 1u);
        EXPECT_EQ(m.getParameters()[0], path);
        EXPECT_EQ(reader.size(), 0u);
    }
}

// A file that is not there fails with -13 and a message whose only parameter is that path.
TEST_F(CskFileTest, MissingFileCannotBeOpened) {
    TestStore reader(install.path("configuration/none.txt"), "pw");
    EXPECT_EQ(reader.load(), -13);
    CCryptoMessage m = reader.getLastErrorMessage();
    EXPECT_EQ(m.getId(), 0x957888F5u);
    ASSERT_EQ(m.getParameters().size(), 1u);
    EXPECT_EQ(m.getParameters()[0], install.path("configuration/none.txt"));
}

TEST_F(CskFileTest, PasswordBytesAreUsedAsGiven) {
    // Passwords that differ only past a NUL or in non-ASCII bytes are different keys.
    const std::string withNul("p\0w", 3), utf8 = "p\xc3\xa4ss";
    TestStore a(path, withNul), b(path, "p"), c(path, utf8);
    // a's own V3 block opens, then c's V4 block fails under a's password. That leaves one key and
    // shows the NUL-bearing and UTF-8 passwords give different keys.
    ASSERT_EQ(loadText(blockWith(a, *e1, 3) + blockWith(c, *e2, 4), a), -13);
    EXPECT_EQ(a.size(), 1u);
    // b's password "p" is withNul cut at its NUL. Failing with the wrong-password id shows that
    // all three bytes of withNul are used.
    EXPECT_EQ(b.load(), -13);
    EXPECT_EQ(b.getLastErrorMessage().getId(), 0x957B65E2u);
    // With only c's block in the file, the UTF-8 password opens it and the load ends with 4.
    vsktest::writeFileText(path, blockWith(c, *e2, 4));
    EXPECT_EQ(c.load(), 4);
}

// --- The seal, checked with the openssl command line -------------------------------

using vsktest::hexOf;

class CskOpensslTest : public CskFileTest {
protected:
    // Opens the block's body with the openssl tool and returns the
    // plaintext, leaving asn1parse's view of its DER in `asn1`.
    std::string openWithCli(const std::string& body, int version, const std::string& password, std::string& asn1) {
        const std::string dir = install.path("cli");
        vsktest::writeFileText(dir + "/body.b64", body);
        vsktest::writeFileText(dir + "/password", password);
        // The decoded body is 24 bytes of salt followed by ciphertext. set -e stops the script at
        // the first failing command, so the exit status and output show which step broke.
        std::string script =
            "set -e\ncd '" + dir + "'\n"
            "openssl base64 -d -A -in body.b64 -out sealed.bin\n"
            "head -c 24 sealed.bin > salt.bin\n"
            "tail -c +25 sealed.bin > ct.bin\n";
        // V4: the key is the first 32 hex digits of SHA-256 over the password file, that is 16
        // bytes for AES-128-ECB. The salt is not used.
        if (version == 4) {
            script +=
                "key=$(openssl dgst -sha256 -r password | cut -c1-32)\n"
                "openssl enc -d -aes-128-ecb -K \"$key\" -in ct.bin -out pt.bin\n";
        } else {
            // V3: PBKDF2 with HMAC-SHA1 over the salt, with 100 iterations, gives 32 bytes. Hex
            // digits 1-48 form the 24-byte 3DES key and digits 49-64 the 8-byte IV.
            script +=
                "salt=$(od -An -v -tx1 salt.bin | tr -d ' \\n')\n"
                "km=$(openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt \"pass:$(cat password)\" "
                "-kdfopt hexsalt:$salt -kdfopt iter:100 PBKDF2 | tr -d ':\\n')\n"
                "openssl enc -d -des-ede3-cbc -K $(echo $km | cut -c1-48) -iv $(echo $km | cut -c49-64) "
                "-in ct.bin -out pt.bin\n";
        }
        // Byte 0 of the plaintext is the format marker, so the DER for asn1parse starts at byte 2.
        script += "tail -c +2 pt.bin > der.bin\nopenssl asn1parse -inform DER -in der.bin\n";
        vsktest::writeFileText(dir + "/open.sh", script);
        // stderr is merged into the captured output, so the assertion message shows why the script
        // failed.
        int rc = vsktest::runCommand("sh '" + dir + "/open.sh' 2>&1", &asn1);
        EXPECT_EQ(rc, 0) << asn1;
        // Returns the whole plaintext, format byte included.
        return vsktest::readFileText(dir + "/pt.bin");
    }
};

// Both seals of e1, made with one password, open with the command-line tool. The record starts
// with 0x01, and its DER holds a SEQUENCE, the aes-256-cbc OID, a UTCTime and e1's key as an octet
// string.
TEST_F(CskOpensslTest, OpensslOpensBothSeals) {
    const std::string password = "cli pass 1";
    TestStore sealer(path, password);
    for (int version : {4, 3}) {
        SCOPED_TRACE(version);
        const auto blocks = csktest::parseBlocks(blockWith(sealer, *e1, version));
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_EQ(blocks[0].version, version);
        std::string asn1;
        std::string plain = openWithCli(blocks[0].body, version, password, asn1);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain[0], '\x01');
        EXPECT_NE(asn1.find("cons: SEQUENCE"), std::string::npos) << asn1;
        EXPECT_NE(asn1.find(":aes-256-cbc"), std::string::npos) << asn1;
        EXPECT_NE(asn1.find("UTCTIME"), std::string::npos) << asn1;
        std::string keyHex = hexOf(csktest::keyBytes(*e1));
        // asn1parse prints hex dumps in upper case, so the key's hex is upper-cased to match.
        for (auto& c : keyHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(asn1.find("OCTET STRING      [HEX DUMP]:" + keyHex), std::string::npos) << asn1;
    }
}

// Seals e2 the V4 way outside the store, with a random 24-byte salt in front. The store opens it,
// so its V4 key does not depend on the salt.
TEST_F(CskOpensslTest, ReadsAV4BlockSealedByOpenssl) {
    const std::string password = "cli pass 2";
    CskSecretBytes encoded;
    ASSERT_EQ(store._encodeCSK20(&encoded, e2.get()), 0);
    const std::string dir = install.path("cli");
    vsktest::writeFileText(dir + "/entry.bin", std::string(encoded.begin(), encoded.end()));
    vsktest::writeFileText(dir + "/password", password);
    std::string body;
    int rc = vsktest::runCommand(
        "cd '" + dir + "' && key=$(openssl dgst -sha256 -r password | cut -c1-32) && "
        "openssl enc -e -aes-128-ecb -K \"$key\" -in entry.bin -out ct.bin && head -c 24 /dev/urandom > salt.bin && "
        "cat salt.bin ct.bin | openssl base64 -A",
        &body);
    ASSERT_EQ(rc, 0) << body;
    TestStore reader(path, password);
    ASSERT_EQ(loadText("-----BEGIN CSK V4.0-----\n" + body + "\n-----END CSK V4.0-----\n", reader), 4);
    ASSERT_TRUE(reader.current());
    EXPECT_EQ(csktest::keyBytes(*reader.current()), csktest::keyBytes(*e2));
}

// --- FIPS policy: fixed per process, so checked in a process of its own -----------

TEST(CskFipsTest, PolicyOnWritesV4AndRefusesV3) {
    // Hands the CskFipsChild tests to expectChildPasses with VSK_CSK_FIPS_CHILD=1. When that
    // variable is already set, this run is the child, so this parent test skips itself.
    if (std::getenv("VSK_CSK_FIPS_CHILD")) GTEST_SKIP() << "parent side";
    vsktest::expectChildPasses("CskFipsChild.*", "VSK_CSK_FIPS_CHILD=1");
}

TEST(CskFipsChild, PolicyOn) {
    // Skips unless the variable is set, so an ordinary run never puts its own process under the
    // FIPS policy.
    if (!std::getenv("VSK_CSK_FIPS_CHILD")) GTEST_SKIP() << "runs in its own process, started by CskFipsTest";
    vsktest::TempInstall install;
    // The FIPS.mode file is written before initialiseCrypto, and isFipsEnabled then confirms the
    // policy is on.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
    ProviderConfiguration::initialiseCrypto();
    ASSERT_TRUE(ProviderConfiguration::isFipsEnabled());

    const std::string path = install.path("configuration/csk.txt");
    auto e1 = csktest::newKey(), e2 = csktest::newKey(EVP_aes_128_cbc());

    // The writer picks V4, and what it writes reads back.
    TestStore writer(path, "fips pw");
    // e1 is added as current and e2 as not. The store then writes both, each as a V4 block, with
    // no V3 header anywhere.
    writer.add(e1, true);
    writer.add(e2, false);
    ASSERT_EQ(writer.store(), 0);
    const std::string text = vsktest::readFileText(path);
    auto blocks = csktest::parseBlocks(text);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].version, 4);
    EXPECT_EQ(blocks[1].version, 4);
    EXPECT_EQ(text.find("V3.0"), std::string::npos);
    TestStore reader(path, "fips pw");
    EXPECT_EQ(reader.load(), 4);
    EXPECT_EQ(reader.size(), 2u);

    // V3 is refused; a V4 block before it stays loaded.
    const std::string v3 = csktest::blockText(writer, *e2, 3, install.path("scratch"));
    const std::string v4 = csktest::blockText(writer, *e1, 4, install.path("scratch"));
    struct Case {
        std::string text;
        size_t entries;
    } cases[] = {{v3, 0}, {v4 + v3, 1}};
    for (const Case& c : cases) {
        vsktest::writeFileText(path, c.text);
        TestStore r(path, "fips pw");
        EXPECT_EQ(r.load(), -13);
        EXPECT_EQ(r.size(), c.entries);
        EXPECT_EQ(r.getLastErrorMessage().getId(), 0x95770866u);
    }
}

}  // namespace
