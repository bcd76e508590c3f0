// PDFEncrypt2 protect of 64 KiB through the C table, whole and in 4 KiB update
// steps, beside the floor: the same AES-128-CBC work done directly with
// OpenSSL (fetched cipher, one reused context, output buffer made beforehand).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"

namespace {

// kDataLength must be a multiple of kStep, since both update loops always pass full steps: 64 KiB
// gives 16 steps of 4 KiB.
constexpr size_t kDataLength = 64 * 1024;
constexpr size_t kStep = 4 * 1024;
constexpr size_t kBlockSize = 16;

std::string base64(const uint8_t* data, size_t length) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, so the buffer holds
    // 4*ceil(length/3)+1. For the 16-byte key that is 25, and resizing to the returned 24 drops
    // the NUL.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(length));
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Setup {
    vsktest::TempInstall install;
    ProviderSessionHandle session = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(kDataLength, 0x5A);
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Only the first seven IV bytes are given; aggregate initialisation zeroes the other nine.
    uint8_t iv[kBlockSize] = {7, 6, 5, 4, 3, 2, 1};

    Setup() {
        const ProviderInterface& t = vskbench::table();
        if (t.ProviderOpenSession(&session, nullptr) != 0) throw std::runtime_error("open session");
        // Key and IV are sent base64-encoded, and cipherFloor uses the same raw bytes, so both
        // sides get the same key and IV.
        std::string doc = "<setInfoDocument><action>PDFEncrypt2</action><algorithm>AES-128-CBC</algorithm>"
                          "<keylength>128</keylength><keydata>" + base64(key, sizeof key) + "</keydata>"
                          "<encryptionInfo><initializationVector>" + base64(iv, sizeof iv) +
                          "</initializationVector><initializationVectorLength>16</initializationVectorLength>"
                          "</encryptionInfo></setInfoDocument>";
        if (t.ProviderSetInfoDocument(session, doc.c_str(), nullptr) != 0) throw std::runtime_error("set-info");
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void PDFEncrypt2Protect64K_provider(benchmark::State& state) {
    vskbench::loop(state, setup().session, &setup().data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataLength));
}

void PDFEncrypt2Update64K_provider(benchmark::State& state) {
    Setup& s = setup();
    const ProviderInterface& t = vskbench::table();
    for (auto _ : state) {
        bool ok = true;
        // Sixteen 4 KiB update calls. A failure clears ok and stops the loop, and each step's
        // output is freed as it comes.
        for (size_t at = 0; ok && at < kDataLength; at += kStep) {
            ProviderBuffer in{s.data.data() + at, kStep}, out{nullptr, 0};
            ok = t.ProviderProtectDataUpdate(s.session, &in, &out, nullptr) == 0;
            benchmark::DoNotOptimize(out.data);
            std::free(out.data);
        }
        ProviderBuffer out{nullptr, 0};
        // Final runs only if every update succeeded, because !ok short-circuits the condition.
        if (!ok || t.ProviderProtectDataFinal(s.session, &out, nullptr) != 0) {
            state.SkipWithError("staged protect failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        std::free(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataLength));
}

// The floor: one AES-128-CBC message over the same data per iteration, in
// one update or in 4 KiB updates, into a buffer made beforehand.
void cipherFloor(benchmark::State& state, size_t step) {
    Setup& s = setup();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Room for the data plus one block: 65536 is a multiple of 16, so padding adds a full block,
    // giving 65552 bytes.
    std::vector<uint8_t> out(kDataLength + kBlockSize);
    // Cipher and key are set once before the timed loop.
    EVP_EncryptInit_ex2(ctx, cipher, s.key, s.iv, nullptr);
    for (auto _ : state) {
        int n = 0, produced = 0;
        // The context keeps its cipher and key schedule; the IV starts the message.
        bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, s.iv, nullptr) == 1;
        for (size_t at = 0; ok && at < kDataLength; at += step) {
            ok = EVP_EncryptUpdate(ctx, out.data() + produced, &n, s.data.data() + at, static_cast<int>(step)) == 1;
            // produced advances by each update's output, so the next update and the final write
            // land right after the previous output.
            produced += n;
        }
        if (!ok || EVP_EncryptFinal_ex(ctx, out.data() + produced, &n) != 1) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataLength));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// A step of kDataLength makes one update call; kStep makes sixteen, matching the provider's staged
// run.
void PDFEncrypt2Protect64K_floor(benchmark::State& state) { cipherFloor(state, kDataLength); }
void PDFEncrypt2Update64K_floor(benchmark::State& state) { cipherFloor(state, kStep); }

}  // namespace

BENCHMARK(PDFEncrypt2Protect64K_provider)->Name("PDFEncrypt2Protect64K/provider");
BENCHMARK(PDFEncrypt2Protect64K_floor)->Name("PDFEncrypt2Protect64K/floor");
BENCHMARK(PDFEncrypt2Update64K_provider)->Name("PDFEncrypt2Update64K/provider");
BENCHMARK(PDFEncrypt2Update64K_floor)->Name("PDFEncrypt2Update64K/floor");
