// The CSK-keyed HMAC helper: known answers from the openssl command line,
// the key length rule, the keyed-context cache and its bound, and use from
// several threads while the cache is dropped.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "codec/ConstantTime.h"
#include "TokenBytes.h"
#include "keys/CskEntry.h"
#include "tokens/CSKHmac.h"

namespace {

using vsktest::hexOf;

// Byte i is seed + 7*i, wrapping modulo 256. Seed 0x31, for example, gives 0x31, 0x38, 0x3F and so
// on, so different seeds give different keys.
std::string patternKey(size_t n, uint8_t seed) {
    std::string key;
    for (size_t i = 0; i < n; ++i) key += static_cast<char>(seed + 7 * i);
    return key;
}

// Stamps the entry with the current UTC time. The tests check whether the result is null before
// they use it.
std::unique_ptr<CskEntry> entry(const std::string& key, const EVP_CIPHER* cipher) {
    vsk::UniquePtr<ASN1_STRING> time(ASN1_UTCTIME_set(nullptr, std::time(nullptr)));
    return CskEntry::create(reinterpret_cast<const uint8_t*>(key.data()), key.size(), std::move(time), cipher);
}

// Each string becomes one (pointer, length) segment. The output is cut to the length compute
// reports, so a refused call gives an empty string.
std::string compute(const CskEntry& key, size_t length, const EVP_MD* digest, std::initializer_list<std::string> parts) {
    std::vector<CSKHmac::Segment> segments;
    for (const auto& p : parts) segments.push_back({p.data(), p.size()});
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = CSKHmac::compute(key, length, digest, segments.data(), segments.size(), out);
    return std::string(reinterpret_cast<char*>(out), n);
}

class CSKHmacTest : public ::testing::Test {
protected:
    // Clearing before and after each test means cacheSize counts only the contexts this test
    // created.
    void SetUp() override { CSKHmac::clearCache(); }
    void TearDown() override { CSKHmac::clearCache(); }

    // `openssl mac` over `data`, in hex.
    std::string commandLine(const char* digest, const std::string& keyHex, const std::string& data) {
        // The data goes through a file, so the non-text bytes in it reach openssl unchanged; the
        // key is passed as hex.
        vsktest::writeFileText(m_scratch.path("mac.in"), data);
        std::string out;
        EXPECT_EQ(vsktest::runCommand("openssl mac -digest " + std::string(digest) + " -macopt hexkey:" + keyHex +
                                          " -in '" + m_scratch.path("mac.in") + "' HMAC",
                                      &out),
                  0);
        // Lowercased and stripped of line ends, so it can be compared directly with hexOf's text.
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return vsktest::withoutLineEnds(out);
    }

    vsktest::TempInstall m_scratch;
};

// Five key cases times five digests, each checked against the command line. The split input {a,
// "", b} and the joined a+b must both match, which shows that segments are hashed as one run and
// that an empty segment adds nothing.
TEST_F(CSKHmacTest, MatchesTheCommandLineForEveryDigestAndKeyLength) {
    const std::string key16 = patternKey(16, 0x31), key32 = patternKey(32, 0x90);
    auto aes128 = entry(key16, EVP_aes_128_cbc());
    auto aes256 = entry(key32, EVP_aes_256_cbc());
    ASSERT_TRUE(aes128 && aes256);
    struct Case {
        const CskEntry* key;
        size_t length;
        std::string keyHex;  // the bytes the HMAC must be keyed with
    } keys[] = {
        {aes256.get(), 32, hexOf(key32)},
        {aes256.get(), 16, hexOf(key32.substr(0, 16))},  // a shorter current cipher takes a prefix
        {aes128.get(), 16, hexOf(key16)},
        {aes128.get(), 32, hexOf(key16) + std::string(32, '0')},  // a longer one reads zeros past the key
        {aes128.get(), 5, hexOf(key16.substr(0, 5))},
    };
    const struct {
        const EVP_MD* md;
        const char* name;
    } digests[] = {{EVP_sha1(), "SHA1"}, {EVP_sha224(), "SHA224"}, {EVP_sha256(), "SHA256"},
                   {EVP_sha384(), "SHA384"}, {EVP_sha512(), "SHA512"}};
    // b is 1000 bytes, longer than the block size of every digest here, so the input spans several
    // blocks.
    const std::string a = "\x01UserSessionID", b(1000, '\xA5');
    for (const auto& k : keys) {
        for (const auto& d : digests) {
            SCOPED_TRACE(std::string(d.name) + " key " + k.keyHex);
            const std::string expected = commandLine(d.name, k.keyHex, a + b);
            // Twice: the first call builds the cached context, the second uses it.
            for (int round = 0; round < 2; ++round) {
                std::string split = compute(*k.key, k.length, d.md, {a, "", b});
                EXPECT_EQ(split.size(), static_cast<size_t>(EVP_MD_get_size(d.md)));
                EXPECT_EQ(hexOf(split), expected);
            }
            EXPECT_EQ(hexOf(compute(*k.key, k.length, d.md, {a + b})), expected);
        }
    }
    // The five key cases differ in key or in length, so each of the 25 key, length and digest
    // combinations gets one context. The joined-input calls reuse those contexts.
    EXPECT_EQ(CSKHmac::cacheSize(), 5u * 5u);
}

TEST_F(CSKHmacTest, CacheIsBoundedAndDroppedWholeWhenFull) {
    auto key = entry(patternKey(32, 1), EVP_aes_256_cbc());
    ASSERT_TRUE(key);
    const std::string first = compute(*key, 32, EVP_sha256(), {"data"});
    ASSERT_EQ(CSKHmac::cacheSize(), 1u);
    EXPECT_EQ(compute(*key, 32, EVP_sha256(), {"data"}), first);
    EXPECT_EQ(CSKHmac::cacheSize(), 1u) << "the same key, length and digest share one context";

    std::vector<std::unique_ptr<CskEntry>> others;
    // Fills the cache exactly to kCacheLimit with contexts for distinct keys.
    for (size_t i = 1; i < CSKHmac::kCacheLimit; ++i) {
        others.push_back(entry(patternKey(32, static_cast<uint8_t>(2 + i)), EVP_aes_256_cbc()));
        ASSERT_FALSE(compute(*others.back(), 32, EVP_sha256(), {"data"}).empty());
    }
    EXPECT_EQ(CSKHmac::cacheSize(), CSKHmac::kCacheLimit);
    // One combination past the limit drops the whole cache and then stores only the new context,
    // so the size is 1, not the limit.
    ASSERT_FALSE(compute(*key, 32, EVP_sha1(), {"data"}).empty());
    EXPECT_EQ(CSKHmac::cacheSize(), 1u);
    // The dropped SHA-256 context is built again, gives the same result, and brings the size to 2.
    EXPECT_EQ(compute(*key, 32, EVP_sha256(), {"data"}), first);
    EXPECT_EQ(CSKHmac::cacheSize(), 2u);
}

TEST_F(CSKHmacTest, KeyBytesPastTheIdentifierAreNeverTakenFromTheCache) {
    // Same first 32 bytes, so the same identifier; the HMAC over 40 bytes differs.
    const std::string base = patternKey(32, 0x40);
    auto one = entry(base + "ABCDEFGH", EVP_aes_256_cbc());
    auto two = entry(base + "abcdefgh", EVP_aes_256_cbc());
    ASSERT_TRUE(one && two);
    // The identifiers are equal, so a cache keyed only by identifier would mix the two keys up.
    // Length 40 reads the 8 bytes where they differ.
    ASSERT_EQ(one->identifier(), two->identifier());
    EXPECT_EQ(hexOf(compute(*one, 40, EVP_sha1(), {"x"})), commandLine("SHA1", hexOf(base + "ABCDEFGH"), "x"));
    EXPECT_EQ(hexOf(compute(*two, 40, EVP_sha1(), {"x"})), commandLine("SHA1", hexOf(base + "abcdefgh"), "x"));
    // At length 32 both keys use the same bytes, so their results agree.
    EXPECT_EQ(compute(*one, 32, EVP_sha1(), {"x"}), compute(*two, 32, EVP_sha1(), {"x"}));
}

std::string computeFixed(const CskEntry& key, size_t length, const EVP_MD* digest, const std::string& input) {
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = CSKHmac::computeFixed(key, length, digest, reinterpret_cast<const uint8_t*>(input.data()),
                                     input.size(), out);
    return std::string(reinterpret_cast<char*>(out), n);
}

// The inputs include an empty one and 64- and 65-byte ones on either side of the SHA-256 block
// size. The cases vary key, length and digest, and include a longer key that shares an identifier.
TEST_F(CSKHmacTest, FixedInputsAreRememberedPerKeyDigestAndInput) {
    const std::string base = patternKey(32, 0x50);
    auto key = entry(base, EVP_aes_256_cbc()), other = entry(patternKey(32, 0x60), EVP_aes_256_cbc());
    // Same identifier as `key`, longer key bytes: never remembered under it.
    auto longer = entry(base + "ABCDEFGH", EVP_aes_256_cbc());
    ASSERT_TRUE(key && other && longer);
    const std::string inputs[] = {"\x01UserSessionID", "\x02UserSessionID", "a", "", std::string(64, 'x'),
                                  std::string(65, 'y'), "b", "c"};
    struct Case {
        const CskEntry* key;
        size_t length;
        const EVP_MD* digest;
    } cases[] = {{key.get(), 32, EVP_sha256()}, {key.get(), 32, EVP_sha1()}, {key.get(), 16, EVP_sha256()},
                 {other.get(), 32, EVP_sha256()}, {longer.get(), 40, EVP_sha256()}};
    // Twice over: the second round answers from what the first remembered,
    // with more inputs per key than are kept.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            for (const std::string& input : inputs) {
                EXPECT_EQ(hexOf(computeFixed(*c.key, c.length, c.digest, input)),
                          hexOf(compute(*c.key, c.length, c.digest, {input})))
                    << round << " " << c.length << " " << EVP_MD_get0_name(c.digest) << " " << input.size();
            }
        }
    }
    // The longer key under SHA-1, after its SHA-256 use, still matches the command line, so no
    // other key's remembered result was used.
    EXPECT_EQ(hexOf(computeFixed(*longer, 40, EVP_sha1(), "x")), commandLine("SHA1", hexOf(base + "ABCDEFGH"), "x"));
    // Dropped with the cache, then made again.
    const std::string before = computeFixed(*key, 32, EVP_sha256(), "a");
    // Clearing also drops what computeFixed remembered: the size reads 0, and one call builds it
    // back to 1 with the same answer.
    CSKHmac::clearCache();
    EXPECT_EQ(CSKHmac::cacheSize(), 0u);
    EXPECT_EQ(computeFixed(*key, 32, EVP_sha256(), "a"), before);
    EXPECT_EQ(CSKHmac::cacheSize(), 1u);
}

// A null digest, a length over EVP_MAX_KEY_LENGTH, or a null segment with a nonzero length each
// gives 0. A null segment with length 0 is accepted and gives SHA-1's 20 bytes.
TEST_F(CSKHmacTest, RefusesUnusableArguments) {
    auto key = entry(patternKey(32, 9), EVP_aes_256_cbc());
    uint8_t out[EVP_MAX_MD_SIZE];
    EXPECT_EQ(CSKHmac::compute(*key, 32, nullptr, {{"a", 1}}, out), 0u);
    EXPECT_EQ(CSKHmac::compute(*key, EVP_MAX_KEY_LENGTH + 1, EVP_sha1(), {{"a", 1}}, out), 0u);
    EXPECT_EQ(CSKHmac::compute(*key, 32, EVP_sha1(), {{nullptr, 3}}, out), 0u);
    EXPECT_EQ(CSKHmac::compute(*key, 32, EVP_sha1(), {{nullptr, 0}}, out), 20u) << "an empty segment is no data";

    // constantTimeEquals reports false for different contents, different lengths or a null
    // pointer.
    const uint8_t x[] = {1, 2, 3}, y[] = {1, 2, 4};
    EXPECT_TRUE(vsk::constantTimeEquals(x, 3, x, 3));
    EXPECT_FALSE(vsk::constantTimeEquals(x, 3, y, 3));
    EXPECT_FALSE(vsk::constantTimeEquals(x, 2, x, 3));
    EXPECT_FALSE(vsk::constantTimeEquals(nullptr, 3, x, 3));
}

// The expected results are worked out on one thread first. Six workers then compute 300 times each
// while another thread keeps clearing the cache; any differing result counts as a mismatch.
TEST_F(CSKHmacTest, ThreadsAgreeWhileTheCacheIsDropped) {
    std::vector<std::unique_ptr<CskEntry>> keys;
    std::vector<std::string> expected;
    const EVP_MD* digests[] = {EVP_sha1(), EVP_sha256()};
    for (uint8_t i = 0; i < 4; ++i) {
        keys.push_back(entry(patternKey(32, static_cast<uint8_t>(0x10 * i)), EVP_aes_256_cbc()));
        for (const EVP_MD* md : digests) expected.push_back(compute(*keys.back(), 32, md, {"shared", "data"}));
    }
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        while (!done) CSKHmac::clearCache();
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                // k = (w + i) % 4 and d = i % 2. For example, w = 1 and i = 3 give key 0 and
                // digest 1, which is checked against expected[1].
                size_t k = static_cast<size_t>(w + i) % keys.size(), d = static_cast<size_t>(i) % 2;
                if (compute(*keys[k], 32, digests[d], {"shared", "data"}) != expected[k * 2 + d]) ++mismatches;
            }
        });
    }
    for (auto& t : workers) t.join();
    // Set only after every worker has joined, so the cache is being cleared for as long as any
    // worker runs.
    done = true;
    dropper.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
