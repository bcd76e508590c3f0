// Token operations through the C table (one session per action, configured
// once), beside the floor: the same HMACs done directly with OpenSSL (fetched
// MAC, keyed context made beforehand and duplicated per HMAC).
//   UserSessionID protect / unprotect (plain mode), version 2 with SHA-256;
//   CSKHMAC version 2 (SHA-256) protect / unprotect of 64 bytes and of 4 KiB.
// A new user session ID also costs its 10 random bytes, which the HMAC floor
// leaves out: "SessionIDRandom/floor" shows what OpenSSL takes for them.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/CSKStoreReader.h"
#include "core/ProviderConfiguration.h"

namespace {

const char kDigestSettings[] = "<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg>"
                               "</digestAlgs></qopInfo>";

struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    ProviderSessionHandle usid = nullptr, hmac = nullptr;
    std::vector<uint8_t> usidToken;
    std::vector<uint8_t> data64 = std::vector<uint8_t>(64, 0x5A), data4k = std::vector<uint8_t>(4096, 0xA5);
    std::vector<uint8_t> token64, token4k;
    std::vector<uint8_t> key;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* keyed = nullptr;  // HMAC-SHA-256 under the CSK

    Setup() {
        CSKStoreAdmin admin;
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        usid = vskbench::openConfigured(vskbench::cskDocument("UserSessionID", storeFile, kDigestSettings));
        hmac = vskbench::openConfigured(vskbench::cskDocument("CSKHMAC", storeFile, kDigestSettings));
        usidToken = vskbench::call(usid, data64);
        token64 = vskbench::call(hmac, data64);
        token4k = vskbench::call(hmac, data4k);

        key = vskbench::currentCskKey(storeFile);

        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        keyed = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!keyed || EVP_MAC_init(keyed, key.data(), key.size(), params) != 1) throw std::runtime_error("HMAC");
    }

    // One HMAC over two segments from a duplicate of the keyed context.
    size_t hmacOnce(const void* a, size_t aLength, const void* b, size_t bLength, uint8_t* out) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
        size_t length = 0;
        bool ok = ctx && EVP_MAC_update(ctx, static_cast<const uint8_t*>(a), aLength) == 1 &&
                  (bLength == 0 || EVP_MAC_update(ctx, static_cast<const uint8_t*>(b), bLength) == 1) &&
                  EVP_MAC_final(ctx, out, &length, EVP_MAX_MD_SIZE) == 1;
        EVP_MAC_CTX_free(ctx);
        return ok ? length : 0;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// --- UserSessionID ----------------------------------------------------------

void USIDProtect_provider(benchmark::State& state) { vskbench::loop(state, setup().usid, nullptr); }
void USIDUnprotect_provider(benchmark::State& state) { vskbench::loop(state, setup().usid, &setup().usidToken, true); }

// The two HMACs of a token: over version byte and label, then over the
// session ID and that inner value.
size_t usidHmac(Setup& s, const uint8_t* sessionId, uint8_t* out) {
    static const uint8_t label[] = "\x02UserSessionID";
    uint8_t inner[EVP_MAX_MD_SIZE];
    size_t innerLength = s.hmacOnce(label, sizeof label - 1, nullptr, 0, inner);
    return s.hmacOnce(sessionId, 10, inner, innerLength, out);
}

void USIDProtect_floor(benchmark::State& state) {
    Setup& s = setup();
    const uint8_t sessionId[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (auto _ : state) {
        uint8_t out[EVP_MAX_MD_SIZE];
        if (usidHmac(s, sessionId, out) == 0) {
            state.SkipWithError("HMAC failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void SessionIDRandom_floor(benchmark::State& state) {
    for (auto _ : state) {
        uint8_t sessionId[10];
        if (RAND_bytes(sessionId, sizeof sessionId) != 1) {
            state.SkipWithError("RAND_bytes failed");
            break;
        }
        benchmark::DoNotOptimize(sessionId);
    }
}

void USIDUnprotect_floor(benchmark::State& state) {
    Setup& s = setup();
    const uint8_t* sessionId = s.usidToken.data() + 17;
    const uint8_t* stored = s.usidToken.data() + s.usidToken.size() - 32;
    for (auto _ : state) {
        uint8_t out[EVP_MAX_MD_SIZE];
        size_t length = usidHmac(s, sessionId, out);
        if (length != 32 || CRYPTO_memcmp(out, stored, length) != 0) {
            state.SkipWithError("HMAC differs from the provider's");
            break;
        }
    }
}

// --- CSKHMAC version 2 ------------------------------------------------------

void hmacUnprotectProvider(benchmark::State& state, std::vector<uint8_t>& data, std::vector<uint8_t>& token) {
    Setup& s = setup();
    const ProviderInterface& t = vskbench::table();
    for (auto _ : state) {
        ProviderBuffer in{data.data(), data.size()}, checked{token.data(), token.size()};
        if (t.ProviderUnprotectData(s.hmac, &in, nullptr, nullptr, nullptr, &checked, nullptr) != 0) {
            state.SkipWithError("unprotect failed");
            break;
        }
    }
}

void hmacFloor(benchmark::State& state, std::vector<uint8_t>& data, const std::vector<uint8_t>* token) {
    Setup& s = setup();
    for (auto _ : state) {
        uint8_t out[EVP_MAX_MD_SIZE];
        size_t length = s.hmacOnce(data.data(), data.size(), nullptr, 0, out);
        if (length != 32 || (token && CRYPTO_memcmp(out, token->data() + token->size() - 32, 32) != 0)) {
            state.SkipWithError("HMAC differs from the provider's");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void HMACProtect64_provider(benchmark::State& state) { vskbench::loop(state, setup().hmac, &setup().data64); }
void HMACProtect64_floor(benchmark::State& state) { hmacFloor(state, setup().data64, nullptr); }
void HMACUnprotect64_provider(benchmark::State& state) {
    hmacUnprotectProvider(state, setup().data64, setup().token64);
}
void HMACUnprotect64_floor(benchmark::State& state) { hmacFloor(state, setup().data64, &setup().token64); }
void HMACProtect4K_provider(benchmark::State& state) { vskbench::loop(state, setup().hmac, &setup().data4k); }
void HMACProtect4K_floor(benchmark::State& state) { hmacFloor(state, setup().data4k, nullptr); }
void HMACUnprotect4K_provider(benchmark::State& state) {
    hmacUnprotectProvider(state, setup().data4k, setup().token4k);
}
void HMACUnprotect4K_floor(benchmark::State& state) { hmacFloor(state, setup().data4k, &setup().token4k); }

}  // namespace

BENCHMARK(USIDProtect_provider)->Name("USIDProtect/provider");
BENCHMARK(USIDProtect_floor)->Name("USIDProtect/floor");
BENCHMARK(SessionIDRandom_floor)->Name("SessionIDRandom/floor");
BENCHMARK(USIDUnprotect_provider)->Name("USIDUnprotect/provider");
BENCHMARK(USIDUnprotect_floor)->Name("USIDUnprotect/floor");
BENCHMARK(HMACProtect64_provider)->Name("HMACv2Protect64/provider");
BENCHMARK(HMACProtect64_floor)->Name("HMACv2Protect64/floor");
BENCHMARK(HMACUnprotect64_provider)->Name("HMACv2Unprotect64/provider");
BENCHMARK(HMACUnprotect64_floor)->Name("HMACv2Unprotect64/floor");
BENCHMARK(HMACProtect4K_provider)->Name("HMACv2Protect4K/provider");
BENCHMARK(HMACProtect4K_floor)->Name("HMACv2Protect4K/floor");
BENCHMARK(HMACUnprotect4K_provider)->Name("HMACv2Unprotect4K/provider");
BENCHMARK(HMACUnprotect4K_floor)->Name("HMACv2Unprotect4K/floor");
