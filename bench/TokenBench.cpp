// Token operations through the C table (one session per action, configured
// once), beside the floor: the same work done directly with OpenSSL in the
// best way it offers (HMAC fetched once, a keyed context per thread reset
// before each use; a new user session ID's 10 random bytes included, read
// ahead per thread as the best code would make them).
//   UserSessionID protect / unprotect / both (plain mode), version 2 with SHA-256;
//   CSKHMAC version 2 (SHA-256) protect / unprotect of 64 bytes and of 4 KiB.
// Threads: the same token work on 1 and 2 threads, each thread with its own
// session, beside the floor's HMAC and a spin loop that needs no memory: its
// 2-thread/1-thread figure shows whether the machine gave two cores.
#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/CSKStoreReader.h"
#include "core/ProviderConfiguration.h"

namespace {

// The same version 2, SHA-256 settings used for every UserSessionID and CSKHMAC session opened in
// Setup.
const char kDigestSettings[] = "<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg>"
                               "</digestAlgs></qopInfo>";

// Shared by all benchmarks through setup(). Every session is configured once here, so the timed
// loops include no set-info. The tokens are made by the provider itself, so the unprotect runs and
// the floor comparisons check real output.
struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    // Used by the single-thread benchmarks. The thread benchmarks use the per-thread pairs
    // instead, so the two groups never share a session.
    ProviderSessionHandle usid = nullptr, hmac = nullptr;
    // One pair per thread of the thread benchmarks.
    ProviderSessionHandle usidPerThread[2] = {}, hmacPerThread[2] = {};
    // The token made from data64 in the usid session. The floors read its session ID at offset 17
    // and its MAC from its last 32 bytes.
    std::vector<uint8_t> usidToken;
    std::vector<uint8_t> data64 = std::vector<uint8_t>(64, 0x5A), data4k = std::vector<uint8_t>(4096, 0xA5);
    std::vector<uint8_t> token64, token4k;
    std::unique_ptr<vskbench::HmacFloor> floor;  // HMAC-SHA-256 under the CSK

    Setup() {
        CSKStoreAdmin admin;
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        usid = vskbench::openConfigured(vskbench::cskDocument("UserSessionID", storeFile, kDigestSettings));
        hmac = vskbench::openConfigured(vskbench::cskDocument("CSKHMAC", storeFile, kDigestSettings));
        // Two extra sessions of each kind, one per thread index, for the Threads benchmarks with
        // up to two threads.
        for (int i = 0; i < 2; ++i) {
            usidPerThread[i] = vskbench::openConfigured(vskbench::cskDocument("UserSessionID", storeFile, kDigestSettings));
            hmacPerThread[i] = vskbench::openConfigured(vskbench::cskDocument("CSKHMAC", storeFile, kDigestSettings));
        }
        usidToken = vskbench::call(usid, data64);
        token64 = vskbench::call(hmac, data64);
        token4k = vskbench::call(hmac, data4k);
        // The floor is keyed with the store's current CSK. The unprotect floors compare their MACs
        // with the provider's tokens, so any other key would fail them at the first iteration.
        floor = std::make_unique<vskbench::HmacFloor>(vskbench::currentCskKey(storeFile));
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// --- UserSessionID ----------------------------------------------------------

void USIDProtect_provider(benchmark::State& state) { vskbench::loop(state, setup().usid, nullptr); }
void USIDUnprotect_provider(benchmark::State& state) { vskbench::loop(state, setup().usid, &setup().usidToken, true); }

// A new token's work: its random session ID and its MAC.
bool usidProtectFloorOnce(EVP_MAC_CTX* ctx, uint8_t* out) {
    // The MAC runs only if reading random bytes succeeded. usidHmac returns the MAC length, and
    // zero counts as failure.
    uint8_t sessionId[10];
    return vskbench::sessionIdFloor(sessionId) && vskbench::usidHmac(ctx, sessionId, out) != 0;
}

// Verifies a token the way unprotect must. The 10-byte session ID is read from token offset 17,
// and the MAC is compared with the token's last 32 bytes. For a token of N bytes, that is bytes
// N-32 to N-1. The length check rejects anything but a 32-byte SHA-256 MAC before the
// constant-time compare.
bool usidUnprotectFloorOnce(EVP_MAC_CTX* ctx, const std::vector<uint8_t>& token) {
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t length = vskbench::usidHmac(ctx, token.data() + 17, out);
    return length == 32 && CRYPTO_memcmp(out, token.data() + token.size() - 32, length) == 0;
}

// On failure the loop breaks right after SkipWithError, so no further iterations run on a broken
// floor. The other loops in this file do the same.
void USIDProtect_floor(benchmark::State& state) {
    EVP_MAC_CTX* ctx = setup().floor->context();
    for (auto _ : state) {
        uint8_t out[EVP_MAX_MD_SIZE];
        if (!usidProtectFloorOnce(ctx, out)) {
            state.SkipWithError("floor failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

// The random-bytes part of USIDProtect_floor measured alone, so its share of the protect floor can
// be seen.
void SessionIDRandom_floor(benchmark::State& state) {
    for (auto _ : state) {
        uint8_t sessionId[10];
        if (!vskbench::sessionIdFloor(sessionId)) {
            state.SkipWithError("RAND_bytes failed");
            break;
        }
        benchmark::DoNotOptimize(sessionId);
    }
}

// Each iteration recomputes the MAC over the stored token's session ID. A mismatch means the
// floor's key or layout differs from the provider's.
void USIDUnprotect_floor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    for (auto _ : state) {
        if (!usidUnprotectFloorOnce(ctx, s.usidToken)) {
            state.SkipWithError("HMAC differs from the provider's");
            break;
        }
    }
}

// Protect, then unprotect of the new token.
bool usidBothProvider(ProviderSessionHandle session, std::vector<uint8_t>& data) {
    // The fresh token from protect is what gets unprotected, so each iteration checks its own
    // output.
    const ProviderInterface& t = vskbench::table();
    ProviderBuffer in{data.data(), data.size()}, out{nullptr, 0};
    if (t.ProviderProtectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0) return false;
    ProviderBuffer token{out.data, out.length}, checked{nullptr, 0};
    int32_t status = t.ProviderUnprotectData(session, &token, nullptr, nullptr, nullptr, &checked, nullptr);
    // Both output buffers are freed whatever unprotect returned, and the unprotect status alone
    // decides the result.
    std::free(out.data);
    std::free(checked.data);
    return status == 0;
}

// The floor of protect plus unprotect. Its protect half builds no whole token, so its unprotect
// half checks the stored provider token instead of the fresh MAC.
bool usidBothFloor(EVP_MAC_CTX* ctx, const std::vector<uint8_t>& token) {
    uint8_t out[EVP_MAX_MD_SIZE];
    return usidProtectFloorOnce(ctx, out) && usidUnprotectFloorOnce(ctx, token);
}

void USIDBoth_provider(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        if (!usidBothProvider(s.usid, s.data64)) {
            state.SkipWithError("provider failed");
            break;
        }
    }
}

void USIDBoth_floor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    for (auto _ : state) {
        if (!usidBothFloor(ctx, s.usidToken)) {
            state.SkipWithError("floor failed");
            break;
        }
    }
}

// --- CSKHMAC version 2 ------------------------------------------------------

void hmacUnprotectProvider(benchmark::State& state, std::vector<uint8_t>& data, std::vector<uint8_t>& token) {
    // For CSKHMAC, unprotect receives the original data as input and the token as the value to
    // check. hmacBothProvider passes them the same way.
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

// With a null token this is the protect floor: one HMAC per iteration. With a token, it also
// compares the MAC with the token's last 32 bytes, as unprotect must. A length other than 32 fails
// either way.
void hmacFloor(benchmark::State& state, std::vector<uint8_t>& data, const std::vector<uint8_t>* token) {
    EVP_MAC_CTX* ctx = setup().floor->context();
    for (auto _ : state) {
        uint8_t out[EVP_MAX_MD_SIZE];
        size_t length = vskbench::HmacFloor::once(ctx, {{data.data(), data.size()}}, out);
        if (length != 32 || (token && CRYPTO_memcmp(out, token->data() + token->size() - 32, 32) != 0)) {
            state.SkipWithError("HMAC differs from the provider's");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

// Protect floors pass no token and unprotect floors pass the provider's token of the same size, so
// each pair does matching work.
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

// --- Threads ----------------------------------------------------------------

bool hmacBothProvider(ProviderSessionHandle session, std::vector<uint8_t>& data) {
    const ProviderInterface& t = vskbench::table();
    ProviderBuffer in{data.data(), data.size()}, out{nullptr, 0};
    if (t.ProviderProtectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0) return false;
    // The token just made is checked against the same input buffer. Only the protect output is
    // freed, since no other buffer was allocated here.
    ProviderBuffer checked{out.data, out.length};
    int32_t status = t.ProviderUnprotectData(session, &in, nullptr, nullptr, nullptr, &checked, nullptr);
    std::free(out.data);
    return status == 0;
}

// One session per thread, each doing protect + unprotect of 64 bytes.
void runPerThread(benchmark::State& state, ProviderSessionHandle session,
                  bool (*both)(ProviderSessionHandle, std::vector<uint8_t>&)) {
    // Each thread copies data64, so the two threads never share the vector that the provider call
    // receives.
    std::vector<uint8_t> data = setup().data64;
    for (auto _ : state) {
        if (!both(session, data)) {
            state.SkipWithError("provider failed");
            break;
        }
    }
    // Items per second summed over threads is the figure to compare between the 1- and 2-thread
    // runs.
    state.SetItemsProcessed(state.iterations());
}

void ThreadsCSKHMAC(benchmark::State& state) {
    // thread_index() is 0 or 1, so each thread gets its own session. With one thread only index 0
    // is used.
    runPerThread(state, setup().hmacPerThread[state.thread_index() % 2], hmacBothProvider);
}

void ThreadsUSID(benchmark::State& state) {
    runPerThread(state, setup().usidPerThread[state.thread_index() % 2], usidBothProvider);
}

// The floor of CSKHMAC protect + unprotect: two HMACs over 64 bytes.
void ThreadsHMACFloor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    for (auto _ : state) {
        uint8_t out[EVP_MAX_MD_SIZE];
        // Two HMACs with the same context, as in protect plus unprotect. Each call must return 32
        // bytes.
        if (vskbench::HmacFloor::once(ctx, {{s.data64.data(), s.data64.size()}}, out) != 32 ||
            vskbench::HmacFloor::once(ctx, {{s.data64.data(), s.data64.size()}}, out) != 32) {
            state.SkipWithError("HMAC failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void ThreadsUSIDFloor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    for (auto _ : state) {
        if (!usidBothFloor(ctx, s.usidToken)) {
            state.SkipWithError("floor failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The control: arithmetic in registers only.
void ThreadsSpin(benchmark::State& state) {
    for (auto _ : state) {
        // Xorshift64 steps from a fixed seed: 2000 rounds of register-only work per iteration,
        // kept alive by DoNotOptimize.
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < 2000; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(USIDProtect_provider)->Name("USIDProtect/provider");
BENCHMARK(USIDProtect_floor)->Name("USIDProtect/floor");
BENCHMARK(SessionIDRandom_floor)->Name("SessionIDRandom/floor");
BENCHMARK(USIDUnprotect_provider)->Name("USIDUnprotect/provider");
BENCHMARK(USIDUnprotect_floor)->Name("USIDUnprotect/floor");
BENCHMARK(USIDBoth_provider)->Name("USIDProtectUnprotect/provider");
BENCHMARK(USIDBoth_floor)->Name("USIDProtectUnprotect/floor");
BENCHMARK(HMACProtect64_provider)->Name("HMACv2Protect64/provider");
BENCHMARK(HMACProtect64_floor)->Name("HMACv2Protect64/floor");
BENCHMARK(HMACUnprotect64_provider)->Name("HMACv2Unprotect64/provider");
BENCHMARK(HMACUnprotect64_floor)->Name("HMACv2Unprotect64/floor");
BENCHMARK(HMACProtect4K_provider)->Name("HMACv2Protect4K/provider");
BENCHMARK(HMACProtect4K_floor)->Name("HMACv2Protect4K/floor");
BENCHMARK(HMACUnprotect4K_provider)->Name("HMACv2Unprotect4K/provider");
BENCHMARK(HMACUnprotect4K_floor)->Name("HMACv2Unprotect4K/floor");
// Each of these runs once with one thread and once with two. Real time is used because per-thread
// CPU time would not show whether the two threads actually ran in parallel.
BENCHMARK(ThreadsSpin)->Name("Threads/spin-control")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(ThreadsHMACFloor)->Name("Threads/HMAC64x2-floor")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(ThreadsCSKHMAC)->Name("Threads/CSKHMAC64-protect-unprotect")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(ThreadsUSIDFloor)->Name("Threads/USID-floor")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(ThreadsUSID)->Name("Threads/UserSessionID-protect-unprotect")->Threads(1)->Threads(2)->UseRealTime();
