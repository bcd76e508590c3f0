#include "tokens/CSKHmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <mutex>
#include <shared_mutex>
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

struct Cache {
    Cache() : mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {}
    vsk::UniquePtr<EVP_MAC> mac;
    std::shared_mutex lock;  // read-mostly: a miss happens once per key
    std::vector<KeyedContext> entries;
};

// Lives until the process ends, like the key store it serves: sessions of
// other threads may still compute while the process exits.
Cache& cache() {
    static Cache* instance = new Cache();
    return *instance;
}

const EVP_MAC_CTX* find(const Cache& c, const std::string& identifier, size_t keyLength, int digestType) {
    for (const auto& e : c.entries) {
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
    Cache& c = cache();
    if (!c.mac) return 0;

    // The identifier covers the cipher's key length; bytes past it are zero
    // unless the entry carries a longer key, which is then not cached.
    const size_t covered = key.cipherKeyLength();
    if (key.identifier().empty() || (keyLength > covered && key.keyLength() > covered)) {
        auto context = newKeyedContext(c.mac.get(), key.key(), keyLength, digest);
        return context ? finish(context.get(), segments, count, out) : 0;
    }

    const int digestType = EVP_MD_get_type(digest);
    vsk::UniquePtr<EVP_MAC_CTX> working;
    {
        std::shared_lock<std::shared_mutex> guard(c.lock);
        if (const EVP_MAC_CTX* keyed = find(c, key.identifier(), keyLength, digestType)) {
            working.reset(EVP_MAC_CTX_dup(keyed));
            if (!working) return 0;
        }
    }
    if (!working) {
        auto keyed = newKeyedContext(c.mac.get(), key.key(), keyLength, digest);
        if (!keyed) return 0;
        std::unique_lock<std::shared_mutex> guard(c.lock);
        const EVP_MAC_CTX* existing = find(c, key.identifier(), keyLength, digestType);
        if (!existing) {
            if (c.entries.size() >= kCacheLimit) c.entries.clear();
            c.entries.push_back({key.identifier(), keyLength, digestType, std::move(keyed)});
            existing = c.entries.back().context.get();
        }
        working.reset(EVP_MAC_CTX_dup(existing));
        if (!working) return 0;
    }
    return finish(working.get(), segments, count, out);
}

void CSKHmac::clearCache() {
    Cache& c = cache();
    std::unique_lock<std::shared_mutex> guard(c.lock);
    c.entries.clear();
}

size_t CSKHmac::cacheSize() {
    Cache& c = cache();
    std::shared_lock<std::shared_mutex> guard(c.lock);
    return c.entries.size();
}
