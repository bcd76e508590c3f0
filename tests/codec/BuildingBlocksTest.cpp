/*
 * Tests the codec building blocks: base64 with strict decoding, little-endian integer token
 * fields, a bounds-checked token reader and writer, a growable byte array, the digest name table
 * and a constant-time comparison. The writer test reads its output back through TokenReader, so it
 * pins the layout both sides share. Each refusal case checks that nothing past the end is read or
 * written.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/ConstantTime.h"
#include "codec/TokenReader.h"
#include "codec/TokenWriter.h"
#include "codec/VSKBase64.h"
#include "codec/VSK_ByteArray.h"

namespace {

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(VSKBase64Test, EncodesWithPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) EXPECT_EQ(VSKBase64::encode(c.in), c.out) << c.in;
}

TEST(VSKBase64Test, DecodingRules) {
    struct Case {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"QUJD", true, "ABC"},
        {"QU JD\n", true, "ABC"},
        {"\tQ\r\nUJD  ", true, "ABC"},
        {"QUI=", true, "AB"},
        {"QUI=garbage!!", true, "AB"},
        {"QQ==", true, "A"},
        {"", true, ""},
        {"QUJDR", false, ""},
        {"QU!D", false, ""},
        {"QU-D", false, ""},
        {"QU_D", false, ""},
        {"QU\xc3\xa9" "D", false, ""},
    };
    for (const auto& c : cases) {
        // Prefilled, so a successful decode must replace what `out` held. The empty input must
        // leave it empty.
        std::vector<uint8_t> out{1, 2, 3};
        EXPECT_EQ(VSKBase64::decode(std::string(c.in), out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(str(out), c.out) << c.in;
        }
    }
}

TEST(VSKBase64Test, RoundTripsEveryLengthAndMatchesOpenSSL) {
    std::string data;
    for (int n = 0; n < 70; ++n) {
        std::vector<uint8_t> back;
        std::string text = VSKBase64::encode(data);
        ASSERT_TRUE(VSKBase64::decode(text, back));
        EXPECT_EQ(str(back), data);
        // EVP_EncodeBlock writes 4·ceil(n/3) characters plus a NUL. For n = 4 that is 4·2 + 1 = 9
        // bytes.
        std::vector<unsigned char> ref(4 * ((data.size() + 2) / 3) + 1);
        int len = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
        EXPECT_EQ(text, std::string(reinterpret_cast<char*>(ref.data()), static_cast<size_t>(len)));
        data.push_back(static_cast<char>(n * 37 + 11));
    }
}

// A width of 8 writes the low 32 bits little-endian twice, and reading returns those 32 bits. A
// width of 4 puts the lowest byte first (D4 … A1).
TEST(TokenFieldsTest, EightByteFieldRepeatsTheLow32Bits) {
    uint8_t out[8];
    TokenFields::writeInt(0x12345678, 8, out);
    const uint8_t expected[8] = {0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(expected, expected + 8));
    EXPECT_EQ(TokenFields::readInt(out, 8), 0x12345678u);
    TokenFields::writeInt(0xA1B2C3D4, 4, out);
    EXPECT_EQ(out[0], 0xD4);
    EXPECT_EQ(out[3], 0xA1);
    EXPECT_EQ(TokenFields::readInt(out, 4), 0xA1B2C3D4u);
}

TEST(TokenReaderTest, RefusesEveryReadPastTheEnd) {
    // A little-endian length 3, then "abc", then a declared length of 0x7FFFFFFF with only 'x'
    // after it. After the first read 5 bytes remain, and a refused read leaves all 5.
    const uint8_t bytes[] = {3, 0, 0, 0, 'a', 'b', 'c', 0xff, 0xff, 0xff, 0x7f, 'x'};
    TokenReader r(bytes, sizeof bytes);
    const uint8_t* p;
    uint32_t n;
    ASSERT_TRUE(r.readLengthPrefixed(p, n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), "abc");
    // A declared length far larger than what is left is refused and consumes nothing.
    EXPECT_FALSE(r.readLengthPrefixed(p, n));
    EXPECT_EQ(r.remaining(), 5u);
    EXPECT_FALSE(r.readBytes(6, p));
    EXPECT_FALSE(r.readInt(n, 8));
    EXPECT_TRUE(r.skip(4));
    uint8_t b = 0;
    EXPECT_TRUE(r.readByte(b));
    EXPECT_EQ(b, 'x');
    EXPECT_FALSE(r.readByte(b));
    // A null source counts as empty whatever length is given.
    TokenReader empty(nullptr, 10);
    EXPECT_EQ(empty.remaining(), 0u);
}

TEST(VSK_ByteArrayTest, GrowthRule) {
    VSK_ByteArray a;
    EXPECT_EQ(a.capacity(), 20);
    for (int i = 0; i < 18; ++i) a.append(static_cast<uint8_t>(i));
    EXPECT_EQ(a.capacity(), 20);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    a.append(five, 5);
    // The expected capacities fit twice the old capacity plus the bytes being appended: 2·20 + 5 =
    // 45 here, and 2·20 + 1 = 41 below.
    EXPECT_EQ(a.capacity(), 45);
    EXPECT_EQ(a.length(), 23);

    VSK_ByteArray full;
    for (int i = 0; i < 20; ++i) full.append(static_cast<uint8_t>(i));
    full.append(static_cast<uint8_t>(20));
    EXPECT_EQ(full.capacity(), 41);
    full.append(std::string("xyz"));
    std::vector<uint8_t> copy(static_cast<size_t>(full.length()));
    full.copyTo(copy.data());
    EXPECT_EQ(copy[20], 20);
    EXPECT_EQ(copy.back(), 'z');
}

// Lookup is exact: case and a trailing space both fail. "SHA1" and "SHA-1" are separate rows for
// one digest, and indexOf returns the first of them. Indices outside the rows, and unknown or null
// digests, give null or −1.
TEST(DigestTableTest, LookupIsExactAndReverseGivesFirstRow) {
    EXPECT_EQ(DigestTable::lookup("SHA1"), 0);
    EXPECT_EQ(DigestTable::lookup("SHA-1"), 1);
    EXPECT_EQ(DigestTable::lookup("SHA-512"), 5);
    EXPECT_EQ(DigestTable::lookup("sha-256"), -1);
    EXPECT_EQ(DigestTable::lookup("SHA-256 "), -1);
    EXPECT_STREQ(DigestTable::nameOf(EVP_sha1()), "SHA1");
    EXPECT_STREQ(DigestTable::nameOf(EVP_sha384()), "SHA-384");
    EXPECT_EQ(DigestTable::digestAt(6), nullptr);
    EXPECT_EQ(DigestTable::digestAt(-1), nullptr);
    EXPECT_EQ(EVP_MD_get_type(DigestTable::digestAt(2)), NID_sha224);
    // The reverse by index: SHA-1 gives the first of its two rows.
    EXPECT_EQ(DigestTable::indexOf(EVP_sha1()), 0);
    EXPECT_EQ(DigestTable::indexOf(EVP_sha512()), 5);
    EXPECT_EQ(DigestTable::indexOf(EVP_md5()), -1);
    EXPECT_EQ(DigestTable::indexOf(nullptr), -1);
    EXPECT_EQ(DigestTable::nameOf(EVP_md5()), nullptr);
}

}  // namespace

// 1 byte, plus a 4-byte length and "abc", plus an 8-byte int makes 16, filling the buffer exactly.
TEST(TokenWriterTest, WritesTheLayoutTheReaderReadsAndRefusesToOverflow) {
    uint8_t buffer[16] = {};
    TokenWriter writer(buffer, sizeof buffer);
    const uint8_t name[] = {'a', 'b', 'c'};
    EXPECT_TRUE(writer.writeByte(7));
    EXPECT_TRUE(writer.writeLengthPrefixed(name, sizeof name));
    EXPECT_TRUE(writer.writeInt(0x01020304u, 8));
    EXPECT_EQ(writer.written(), 16u);
    EXPECT_TRUE(writer.ok());

    TokenReader reader(buffer, writer.written());
    uint8_t version = 0;
    const uint8_t* field = nullptr;
    uint32_t length = 0, stamp = 0;
    ASSERT_TRUE(reader.readByte(version) && reader.readLengthPrefixed(field, length) && reader.readInt(stamp, 8));
    EXPECT_EQ(version, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), length), "abc");
    EXPECT_EQ(stamp, 0x01020304u);

    // A full buffer refuses one more byte, and the failure sticks even for
    // a write that would fit on its own.
    EXPECT_FALSE(writer.writeByte(1));
    EXPECT_FALSE(writer.ok());
    // A length-prefixed "abc" needs 7 bytes, so it is refused with nothing written. After that the
    // writer refuses even a single byte that would fit, and reserve(0) returns null.
    TokenWriter small(buffer, 5);
    EXPECT_FALSE(small.writeLengthPrefixed(name, sizeof name));
    EXPECT_EQ(small.written(), 0u);
    EXPECT_FALSE(small.writeByte(1));
    EXPECT_EQ(small.reserve(0), nullptr);
}

// True only for equal lengths with equal, non-empty bytes. Zero lengths and a null pointer both
// compare unequal.
TEST(ConstantTimeTest, EqualOnlyForSameNonEmptyBytes) {
    const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_TRUE(vsk::constantTimeEquals(a, 3, a, 3));
    EXPECT_FALSE(vsk::constantTimeEquals(a, 3, b, 3));
    EXPECT_FALSE(vsk::constantTimeEquals(a, 3, a, 2));
    EXPECT_FALSE(vsk::constantTimeEquals(a, 0, a, 0));
    EXPECT_FALSE(vsk::constantTimeEquals(nullptr, 3, a, 3));
}
