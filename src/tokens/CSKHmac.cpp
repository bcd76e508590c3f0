#include "tokens/CSKHmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <atomic>
#include <string>
#include <vector>

#include "keys/CskEntry.h"
#include "platform/VSKUniquePtr.h"

namespace {

struct KeyedContext {
    std::string identifier;
    size_t keyLength;
    int digestType;
    // Holds the key schedule; EVP_MAC_CTX_free wipes it.
    vsk::UniquePtr<EVP_MAC_CTX> context;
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

EVP_MAC_CTX* find(ThreadCache& c, const std::string& identifier, size_t keyLength, int digestType) {
    for (auto& e : c.entries) {
        if (e.digestType == digestType && e.keyLength == keyLength && e.identifier == identifier)
            return e.context.get();
    }
    return nullptr;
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

    // The identifier covers the cipher's key length; bytes past it are zero
    // unless the entry carries a longer key, which is then not cached.
    const size_t covered = key.cipherKeyLength();
    if (key.identifier().empty() || (keyLength > covered && key.keyLength() > covered)) {
        auto context = newKeyedContext(mac, key.key(), keyLength, digest);
        return context ? finish(context.get(), segments, count, out) : 0;
    }

    ThreadCache& c = threadCache();
    c.refresh();
    const int digestType = EVP_MD_get_type(digest);
    EVP_MAC_CTX* keyed = find(c, key.identifier(), keyLength, digestType);
    if (keyed) {
        // Back to the keyed state: the key schedule stays, no copy is made.
        if (EVP_MAC_init(keyed, nullptr, 0, nullptr) != 1) return 0;
    } else {
        auto made = newKeyedContext(mac, key.key(), keyLength, digest);
        if (!made) return 0;
        if (c.entries.size() >= kCacheLimit) c.entries.clear();
        c.entries.push_back({key.identifier(), keyLength, digestType, std::move(made)});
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

void CSKHmac::clearCache() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    threadCache().refresh();
}

size_t CSKHmac::cacheSize() {
    ThreadCache& c = threadCache();
    c.refresh();
    return c.entries.size();
}
