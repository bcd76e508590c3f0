// The benchmarks' host: the built library loaded with dlopen, used through its table.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestPaths.h"
#include "keys/CSKStoreReader.h"
#include "core/ProviderConfiguration.h"
#include "vsk/provider.h"

namespace vskbench {

inline const ProviderInterface& table() {
    static ProviderInterface t = [] {
        ProviderInterface loaded{};
        void* library = dlopen(VSK_PROVIDER_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!library) throw std::runtime_error(dlerror());
        auto getInterface = reinterpret_cast<GetInterfaceFn>(dlsym(library, "GetInterface"));
        if (!getInterface || getInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&loaded)) != 0)
            throw std::runtime_error("GetInterface failed");
        if (loaded.ProviderInitialize(nullptr, &std::malloc, nullptr) != 0)
            throw std::runtime_error("ProviderInitialize failed");
        return loaded;
    }();
    return t;
}

// A set-info document for `action` over the CSK store `storeFile` (password "pw").
inline std::string cskDocument(const std::string& action, const std::string& storeFile,
                               const std::string& extra = "") {
    return "<setInfoDocument><action>" + action + "</action>" + extra +
           "<csk><file>" + storeFile + "</file><cached>true</cached><lifetime>30</lifetime><password><value>pw"
           "</value></password></csk></setInfoDocument>";
}

// A new session configured by `document`; throws when either step fails.
inline ProviderSessionHandle openConfigured(const std::string& document) {
    const ProviderInterface& t = table();
    ProviderSessionHandle session = nullptr;
    if (t.ProviderOpenSession(&session, nullptr) != 0) throw std::runtime_error("open session");
    if (t.ProviderSetInfoDocument(session, document.c_str(), nullptr) != 0)
        throw std::runtime_error("set-info: " + document);
    return session;
}

// One protect (or unprotect) of `input`; its output copied. Throws on failure.
inline std::vector<uint8_t> call(ProviderSessionHandle session, std::vector<uint8_t>& input, bool unprotect = false) {
    const ProviderInterface& t = table();
    ProviderBuffer in{input.data(), input.size()}, out{nullptr, 0};
    int32_t status = unprotect ? t.ProviderUnprotectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr)
                               : t.ProviderProtectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr);
    if (status != 0) throw std::runtime_error(unprotect ? "unprotect" : "protect");
    std::vector<uint8_t> result(out.data, out.data + out.length);
    std::free(out.data);
    return result;
}

// The measured loop: protect (or unprotect) `input` once per iteration and
// free the output; `input` null passes no input buffer.
inline void loop(benchmark::State& state, ProviderSessionHandle session, std::vector<uint8_t>* input,
                 bool unprotect = false) {
    const ProviderInterface& t = table();
    for (auto _ : state) {
        ProviderBuffer in{input ? input->data() : nullptr, input ? input->size() : 0}, out{nullptr, 0};
        ProviderBuffer* inPointer = input ? &in : nullptr;
        int32_t status = unprotect
                             ? t.ProviderUnprotectData(session, inPointer, nullptr, nullptr, nullptr, &out, nullptr)
                             : t.ProviderProtectData(session, inPointer, nullptr, nullptr, nullptr, &out, nullptr);
        if (status != 0) {
            state.SkipWithError(unprotect ? "unprotect failed" : "protect failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        std::free(out.data);
    }
}

// The current CSK's key bytes, read from the store directly (password "pw"),
// so a floor can key OpenSSL with them.
inline std::vector<uint8_t> currentCskKey(const std::string& storeFile) {
    ProviderConfiguration::initialiseCrypto();
    CSKStoreReader reader(storeFile, "pw", 30, true, {});
    if (!reader.init()) throw std::runtime_error("store");
    auto csk = reader.getCSK();
    if (!csk) throw std::runtime_error("store");
    return std::vector<uint8_t>(csk->key(), csk->key() + csk->keyLength());
}

// The best OpenSSL offers for many HMACs under one key: the algorithm fetched
// once, one keyed context per thread, reset with EVP_MAC_init(ctx, NULL, 0,
// NULL) before each use instead of duplicated (a duplicate takes shared
// reference counts that bounce between cores).
class HmacFloor {
public:
    explicit HmacFloor(std::vector<uint8_t> key, std::string digest = "SHA256")
        : m_key(std::move(key)), m_digest(std::move(digest)), m_mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
        if (!m_mac) throw std::runtime_error("HMAC fetch");
    }
    ~HmacFloor() { EVP_MAC_free(m_mac); }
    HmacFloor(const HmacFloor&) = delete;
    HmacFloor& operator=(const HmacFloor&) = delete;

    // The calling thread's keyed context (made on its first call).
    EVP_MAC_CTX* context() {
        thread_local std::map<const HmacFloor*, std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)>> contexts;
        auto found = contexts.find(this);
        if (found != contexts.end()) return found->second.get();
        std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_new(m_mac), &EVP_MAC_CTX_free);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, &m_digest[0], 0),
                               OSSL_PARAM_construct_end()};
        if (!ctx || EVP_MAC_init(ctx.get(), m_key.data(), m_key.size(), params) != 1)
            throw std::runtime_error("HMAC init");
        return contexts.emplace(this, std::move(ctx)).first->second.get();
    }

    // One HMAC over `segments` in order with the keyed context `ctx` (from
    // context()); the MAC length, 0 on failure.
    static size_t once(EVP_MAC_CTX* ctx, std::initializer_list<std::pair<const void*, size_t>> segments,
                       uint8_t* out) {
        if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return 0;
        for (const auto& segment : segments) {
            if (segment.second &&
                EVP_MAC_update(ctx, static_cast<const uint8_t*>(segment.first), segment.second) != 1)
                return 0;
        }
        size_t length = 0;
        return EVP_MAC_final(ctx, out, &length, EVP_MAX_MD_SIZE) == 1 ? length : 0;
    }

private:
    std::vector<uint8_t> m_key;
    std::string m_digest;
    EVP_MAC* m_mac;
};

// A UserSessionID's 10 random bytes as the best code makes many small public
// values: read ahead per thread in one generator call for 51 of them (each
// RAND_bytes call takes the generator's lock and a getpid, whatever its size).
inline bool sessionIdFloor(uint8_t* out) {
    struct ReadAhead {
        uint8_t bytes[512];
        size_t used = sizeof bytes;
    };
    thread_local ReadAhead ahead;
    if (sizeof ahead.bytes - ahead.used < 10) {
        if (RAND_bytes(ahead.bytes, sizeof ahead.bytes) != 1) return false;
        ahead.used = 0;
    }
    std::memcpy(out, ahead.bytes + ahead.used, 10);
    ahead.used += 10;
    return true;
}

// A UserSessionID's MAC: HMAC over the session ID and the inner value, the
// HMAC over version 2's byte and label. The inner value is the same for every
// token of a key, so it is made once per thread and context (as the provider
// keeps it per thread and key).
inline size_t usidHmac(EVP_MAC_CTX* ctx, const uint8_t* sessionId, uint8_t* out) {
    struct Inner {
        const EVP_MAC_CTX* ctx = nullptr;
        uint8_t value[EVP_MAX_MD_SIZE] = {};
        size_t length = 0;
    };
    thread_local Inner inner;
    if (inner.ctx != ctx || inner.length == 0) {
        static const uint8_t label[] = "\x02UserSessionID";
        inner.length = HmacFloor::once(ctx, {{label, sizeof label - 1}}, inner.value);
        inner.ctx = ctx;
        if (inner.length == 0) return 0;
    }
    return HmacFloor::once(ctx, {{sessionId, 10}, {inner.value, inner.length}}, out);
}

}  // namespace vskbench
