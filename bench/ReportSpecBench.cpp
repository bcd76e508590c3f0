// ReportSpecSign protect and unprotect of a 16 KiB report definition text
// through the C table, beside the floor: the same two HMAC-SHA1 passes (the
// salted first stage over the fields and the text, the second over the text
// and the first stage's value) done directly with OpenSSL, from a fetched
// HMAC and a keyed context duplicated per pass.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

constexpr size_t kTextLength = 16 * 1024;

struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    ProviderSessionHandle session = nullptr;
    std::vector<uint8_t> text;
    std::vector<uint8_t> signedText;  // text followed by a provider envelope
    std::vector<uint8_t> key;         // the CSK, read back from the store
    // The first stage's fields: version 2, timestamp, salt, label.
    std::vector<uint8_t> fields;

    Setup() {
        text.resize(kTextLength);
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("<report/> abcdefgh"[i % 18]);
        CSKStoreAdmin admin;
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        session = vskbench::openConfigured(
            vskbench::cskDocument("ReportSpecSign", storeFile, "<dataLocation>memory</dataLocation>"));
        signedText = text;
        const std::vector<uint8_t> envelope = vskbench::call(session, text);
        signedText.insert(signedText.end(), envelope.begin(), envelope.end());

        key = vskbench::currentCskKey(storeFile);
        fields = {2, 1, 2, 3, 4, 1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9};
        const char label[] = "ReportSpecSign";
        fields.insert(fields.end(), label, label + sizeof label - 1);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void call(benchmark::State& state, bool protect) {
    Setup& s = setup();
    const ProviderInterface& t = vskbench::table();
    std::vector<uint8_t>& input = protect ? s.text : s.signedText;
    for (auto _ : state) {
        ProviderBuffer in{input.data(), input.size()}, out{nullptr, 0};
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        if (fn(s.session, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0 ||
            (!protect && out.length != s.text.size())) {
            state.SkipWithError("provider call failed");
            break;
        }
        benchmark::DoNotOptimize(out.length);
        std::free(out.data);
    }
}

void ReportSpecSignProtect_provider(benchmark::State& state) { call(state, true); }
void ReportSpecSignUnprotect_provider(benchmark::State& state) { call(state, false); }

// The floor: both HMAC passes over the text from a pre-keyed context.
void hmacFloor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(keyed, s.key.data(), s.key.size(), params) != 1) state.SkipWithError("HMAC init failed");
    unsigned char inner[EVP_MAX_MD_SIZE], value[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        size_t innerLength = 0, valueLength = 0;
        EVP_MAC_CTX* first = EVP_MAC_CTX_dup(keyed);
        EVP_MAC_update(first, s.fields.data(), s.fields.size());
        EVP_MAC_update(first, s.text.data(), s.text.size());
        EVP_MAC_final(first, inner, &innerLength, sizeof inner);
        EVP_MAC_CTX_free(first);
        EVP_MAC_CTX* second = EVP_MAC_CTX_dup(keyed);
        EVP_MAC_update(second, s.text.data(), s.text.size());
        EVP_MAC_update(second, inner, innerLength);
        EVP_MAC_final(second, value, &valueLength, sizeof value);
        EVP_MAC_CTX_free(second);
        benchmark::DoNotOptimize(value);
    }
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
}

void ReportSpecSignProtect_floor(benchmark::State& state) { hmacFloor(state); }
void ReportSpecSignUnprotect_floor(benchmark::State& state) { hmacFloor(state); }

}  // namespace

BENCHMARK(ReportSpecSignProtect_provider)->Name("ReportSpecSignProtect/provider");
BENCHMARK(ReportSpecSignProtect_floor)->Name("ReportSpecSignProtect/floor");
BENCHMARK(ReportSpecSignUnprotect_provider)->Name("ReportSpecSignUnprotect/provider");
BENCHMARK(ReportSpecSignUnprotect_floor)->Name("ReportSpecSignUnprotect/floor");
