#include "tokens/CSKHmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "keys/CskEntry.h"
#include "platform/VSKUniquePtr.h"

namespace {

// The MAC of a fixed input under one key: as secret as the key, so wiped
// whenever it goes (vector moves hand the buffer over without copies).
struct FixedMac {
    std::vector<uint8_t> input;
    uint8_t mac[EVP_MAX_MD_SIZE] = {};
    size_t length = 0;

    FixedMac(const uint8_t* in, size_t inLength, const uint8_t* value, size_t valueLength)
        : input(in, in + inLength), length(valueLength) {
        std::memcpy(mac, value, valueLength);
    }
    FixedMac(const FixedMac& other) : input(other.input), length(other.length) {
        std::memcpy(mac, other.mac, sizeof mac);
    }
    FixedMac& operator=(const FixedMac&) = delete;
    ~FixedMac() { OPENSSL_cleanse(mac, sizeof mac); }
};

struct KeyedContext {
    std::string identifier;
    size_t keyLength;
    int digestType;
    // Holds the key schedule; EVP_MAC_CTX_free wipes it.
    vsk::UniquePtr<EVP_MAC_CTX> context;
    std::vector<FixedMac> fixed;
};

// Fetched once for the process; never freed, as sessions of other threads may
// still compute while the process exits.
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// Raised by clearCache: a thread whose cache is older drops it.
std::atomic<uint64_t> g_generation{0};

// One per thread, freed (and wiped) when the thread ends.
struct ThreadCache {
    uint64_t generation = 0;
    std::vector<KeyedContext> entries;

    void refresh() {
        uint64_t now = g_generation.load(std::memory_order_acquire);
        if (now != generation) {
            entries.clear();
            generation = now;
        }
    }
};

ThreadCache& threadCache() {
    thread_local ThreadCache cache;
    return cache;
}

KeyedContext* find(ThreadCache& c, const std::string& identifier, size_t keyLength, int digestType) {
    for (auto& e : c.entries) {
        if (e.digestType == digestType && e.keyLength == keyLength && e.identifier == identifier) return &e;
    }
    return nullptr;
}

// Whether the thread cache may hold this key's state: the identifier covers
// the cipher's key length; bytes past it are zero unless the entry carries a
// longer key, which is then not cached.
bool cacheable(const CskEntry& key, size_t keyLength) {
    const size_t covered = key.cipherKeyLength();
    return !key.identifier().empty() && !(keyLength > covered && key.keyLength() > covered);
}

vsk::UniquePtr<EVP_MAC_CTX> newKeyedContext(EVP_MAC* mac, const uint8_t* key, size_t keyLength,
                                            const EVP_MD* digest) {
    vsk::UniquePtr<EVP_MAC_CTX> context(EVP_MAC_CTX_new(mac));
    const char* name = EVP_MD_get0_name(digest);
    if (!context || !name) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(context.get(), key, keyLength, params) != 1) return nullptr;
    return context;
}

size_t finish(EVP_MAC_CTX* context, const CSKHmac::Segment* segments, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        if (segments[i].length == 0) continue;
        if (!segments[i].data) return 0;
        if (EVP_MAC_update(context, static_cast<const unsigned char*>(segments[i].data), segments[i].length) != 1)
            return 0;
    }
    size_t length = 0;
    if (EVP_MAC_final(context, out, &length, EVP_MAX_MD_SIZE) != 1) return 0;
    return length;
}

}  // namespace

size_t CSKHmac::compute(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                        std::initializer_list<Segment> segments, uint8_t* out) {
    return compute(key, keyLength, digest, segments.begin(), segments.size(), out);
}

size_t CSKHmac::compute(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const Segment* segments,
                        size_t count, uint8_t* out) {
    // The key storage is at least EVP_MAX_KEY_LENGTH bytes, zero past the key.
    if (!digest || !key.key() || !out || (count && !segments) || keyLength > EVP_MAX_KEY_LENGTH) return 0;
    EVP_MAC* mac = hmacAlgorithm();
    if (!mac) return 0;

    if (!cacheable(key, keyLength)) {
        auto context = newKeyedContext(mac, key.key(), keyLength, digest);
        return context ? finish(context.get(), segments, count, out) : 0;
    }

    ThreadCache& c = threadCache();
    c.refresh();
    const int digestType = EVP_MD_get_type(digest);
    KeyedContext* entry = find(c, key.identifier(), keyLength, digestType);
    EVP_MAC_CTX* keyed = entry ? entry->context.get() : nullptr;
    if (keyed) {
        // Back to the keyed state: the key schedule stays, no copy is made.
        if (EVP_MAC_init(keyed, nullptr, 0, nullptr) != 1) return 0;
    } else {
        auto made = newKeyedContext(mac, key.key(), keyLength, digest);
        if (!made) return 0;
        if (c.entries.size() >= kCacheLimit) c.entries.clear();
        c.entries.push_back({key.identifier(), keyLength, digestType, std::move(made), {}});
        keyed = c.entries.back().context.get();
    }
    size_t length = finish(keyed, segments, count, out);
    if (length == 0) {
        // A context OpenSSL failed on is not used again.
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->context.get() == keyed) {
                c.entries.erase(it);
                break;
            }
        }
    }
    return length;
}

size_t CSKHmac::computeFixed(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const uint8_t* input,
                             size_t inputLength, uint8_t* out) {
    if (!digest || !cacheable(key, keyLength) || inputLength > kFixedInputLimit)
        return compute(key, keyLength, digest, {{input, inputLength}}, out);
    ThreadCache& c = threadCache();
    c.refresh();
    const int digestType = EVP_MD_get_type(digest);
    if (KeyedContext* entry = find(c, key.identifier(), keyLength, digestType)) {
        for (const FixedMac& f : entry->fixed) {
            if (f.input.size() == inputLength && (inputLength == 0 || std::memcmp(f.input.data(), input, inputLength) == 0)) {
                std::memcpy(out, f.mac, f.length);
                return f.length;
            }
        }
    }
    const size_t length = compute(key, keyLength, digest, {{input, inputLength}}, out);
    if (length == 0) return 0;
    // compute() has just kept this key's context, unless OpenSSL failed on it.
    if (KeyedContext* entry = find(c, key.identifier(), keyLength, digestType)) {
        if (entry->fixed.size() >= kFixedLimit) entry->fixed.clear();
        entry->fixed.emplace_back(input, inputLength, out, length);
    }
    return length;
}

void CSKHmac::clearCache() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    threadCache().refresh();
}

size_t CSKHmac::cacheSize() {
    ThreadCache& c = threadCache();
    c.refresh();
    return c.entries.size();
}
