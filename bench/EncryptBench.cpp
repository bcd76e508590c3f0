// CSKEncrypt protect and unprotect of 1 KiB through the C table, beside the
// floor: the same AES-256-CBC work on the same plaintext block done directly
// with OpenSSL (fetched cipher, one reused context, buffers made beforehand).
#include <benchmark/benchmark.h>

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

constexpr size_t kDataLength = 1024;
constexpr size_t kBlockSize = 16;

struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    ProviderSessionHandle session = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(kDataLength, 0x5A);
    std::vector<uint8_t> der;             // a provider result, for unprotect
    std::vector<uint8_t> key;             // the CSK, read back from the store
    std::vector<uint8_t> plainBlock;      // what the provider encrypts
    std::vector<uint8_t> cipherBlock;     // its encryption, for the decryption floor
    uint8_t iv[kBlockSize] = {7};

    Setup() {
        CSKStoreAdmin admin;
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        session = vskbench::openConfigured(
            vskbench::cskDocument("CSKEncrypt", storeFile, "<dataLocation>memory</dataLocation>"));
        der = vskbench::call(session, data);
        key = vskbench::currentCskKey(storeFile);

        plainBlock = {0x00, 0x56, 0x53, 0x4B, 0x00, 0x01, kBlockSize};
        plainBlock.resize(7 + kBlockSize, 0x33);
        plainBlock.insert(plainBlock.end(), data.begin(), data.end());
        cipherBlock.resize(plainBlock.size() + kBlockSize);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), key.data(), iv, nullptr);
        EVP_EncryptUpdate(ctx, cipherBlock.data(), &n, plainBlock.data(), static_cast<int>(plainBlock.size()));
        EVP_EncryptFinal_ex(ctx, cipherBlock.data() + n, &m);
        cipherBlock.resize(static_cast<size_t>(n + m));
        EVP_CIPHER_CTX_free(ctx);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void CSKEncryptProtect_provider(benchmark::State& state) { vskbench::loop(state, setup().session, &setup().data); }

void CSKEncryptUnprotect_provider(benchmark::State& state) {
    vskbench::loop(state, setup().session, &setup().der, true);
}

// The floor: one AES-256-CBC pass over the same block per iteration.
void cipherFloor(benchmark::State& state, bool encrypt) {
    Setup& s = setup();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::vector<uint8_t>& in = encrypt ? s.plainBlock : s.cipherBlock;
    std::vector<uint8_t> out(in.size() + kBlockSize);
    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
    for (auto _ : state) {
        int n = 0, m = 0;
        // The context keeps its cipher; only key and IV are set again.
        if (EVP_CipherInit_ex2(ctx, nullptr, s.key.data(), s.iv, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) != 1) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void CSKEncryptProtect_floor(benchmark::State& state) { cipherFloor(state, true); }
void CSKEncryptUnprotect_floor(benchmark::State& state) { cipherFloor(state, false); }

}  // namespace

BENCHMARK(CSKEncryptProtect_provider)->Name("CSKEncryptProtect/provider");
BENCHMARK(CSKEncryptProtect_floor)->Name("CSKEncryptProtect/floor");
BENCHMARK(CSKEncryptUnprotect_provider)->Name("CSKEncryptUnprotect/provider");
BENCHMARK(CSKEncryptUnprotect_floor)->Name("CSKEncryptUnprotect/floor");
