// Loading a CSK store of 1,000 and of 10,000 keys (a new reader each time,
// as the first set-info of a process does), beside the floor of the
// cryptographic work the format asks for: each record has its own salt, so
// every record costs its own PBKDF2-HMAC-SHA1 (100 iterations, 32 bytes)
// and a 3DES-CBC decryption of its entry; done here with the KDF and cipher
// fetched once and their contexts reused. Lookups of a known key in both
// stores show they stay flat.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "core/ProviderConfiguration.h"
#include "keys/CSKStoreReader.h"
#include "keys/CskEntry.h"
#include "keys/CskStoreFile.h"

namespace {

struct Store {
    std::string file;
    std::string someId;
};

struct Setup {
    vsktest::TempInstall install;
    Store small, large;

    static Store make(const std::string& path, int keys) {
        CskKeySet set;
        const time_t now = std::time(nullptr);
        for (int i = 0; i < keys; ++i) {
            CskStoreFile::insertLoaded(set, CskEntry::generate(EVP_aes_256_cbc(), now - i));
        }
        CskStoreFile file(path, "pw");
        if (!file.save(set)) throw std::runtime_error("save");
        return {path, set.map.rbegin()->first};
    }

    Setup() {
        ProviderConfiguration::initialiseCrypto();
        small = make(install.path("small.store"), 1000);
        large = make(install.path("large.store"), 10000);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void load(benchmark::State& state, const Store& store) {
    for (auto _ : state) {
        CSKStoreReader reader(store.file, "pw", 3650, true, {});
        if (!reader.init()) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(&reader);
    }
}

// Per record: PBKDF2 over its salt, then 3DES-CBC over an entry's length.
void loadFloor(benchmark::State& state, int records) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* keyed = EVP_KDF_CTX_new(kdf);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    unsigned int iterations = 100;
    char password[] = "pw", digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, password, 2),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_end(),
    };
    if (!keyed || !cipher || !context || EVP_KDF_CTX_set_params(keyed, params) != 1) state.SkipWithError("setup");
    uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[72] = {}, out[96];
    for (auto _ : state) {
        for (int i = 0; i < records; ++i) {
            uint8_t material[32];
            int n = 0;
            salt[0] = static_cast<uint8_t>(i);
            OSSL_PARAM saltParams[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
                                       OSSL_PARAM_construct_end()};
            if (EVP_KDF_derive(keyed, material, sizeof material, saltParams) != 1 ||
                EVP_CipherInit_ex2(context, cipher, material, material + 24, 0, nullptr) != 1 ||
                EVP_CIPHER_CTX_set_padding(context, 0) != 1 ||
                EVP_CipherUpdate(context, out, &n, in, sizeof in) != 1) {
                state.SkipWithError("floor failed");
                break;
            }
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    EVP_KDF_CTX_free(keyed);
    EVP_KDF_free(kdf);
}

void lookup(benchmark::State& state, const Store& store) {
    CSKStoreReader reader(store.file, "pw", 3650, true, {});
    if (!reader.init()) state.SkipWithError("load failed");
    for (auto _ : state) benchmark::DoNotOptimize(reader.getCSK(store.someId));
}

void Load1000_provider(benchmark::State& state) { load(state, setup().small); }
void Load1000_floor(benchmark::State& state) { loadFloor(state, 1000); }
void Load10000_provider(benchmark::State& state) { load(state, setup().large); }
void Load10000_floor(benchmark::State& state) { loadFloor(state, 10000); }
void Lookup1000(benchmark::State& state) { lookup(state, setup().small); }
void Lookup10000(benchmark::State& state) { lookup(state, setup().large); }

}  // namespace

BENCHMARK(Load1000_provider)->Name("CskStoreLoad1000/provider")->Unit(benchmark::kMillisecond);
BENCHMARK(Load1000_floor)->Name("CskStoreLoad1000/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(Load10000_provider)->Name("CskStoreLoad10000/provider")->Unit(benchmark::kMillisecond);
BENCHMARK(Load10000_floor)->Name("CskStoreLoad10000/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(Lookup1000)->Name("CskStoreLookup/1000");
BENCHMARK(Lookup10000)->Name("CskStoreLookup/10000");
