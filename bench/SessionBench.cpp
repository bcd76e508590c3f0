// A whole request as a host makes it: open a session, a set-info document
// with the CSK settings, one CSKHMAC protect, close. The floor is what cannot
// be avoided for it: a bare Xerces parse of the same document plus the HMAC
// done directly with OpenSSL (fetched MAC, keyed context duplicated).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"

namespace {

struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    std::string document;
    std::vector<uint8_t> data = std::vector<uint8_t>(64, 0x5A);
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* keyed = nullptr;

    Setup() {
        CSKStoreAdmin admin;
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        document = "<setInfoDocument><action>CSKHMAC</action><csk><file>" + storeFile +
                   "</file><cached>true</cached><lifetime>30</lifetime><password><value>pw</value></password></csk>"
                   "<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>"
                   "</setInfoDocument>";
        vskbench::table();
        // The floor's key: any 32 bytes cost the same.
        unsigned char key[32] = {1};
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        keyed = EVP_MAC_CTX_new(mac);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                               OSSL_PARAM_construct_end()};
        if (!EVP_MAC_init(keyed, key, sizeof key, params)) throw std::runtime_error("HMAC init");
        xercesc::XMLPlatformUtils::Initialize();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void WholeSession_provider(benchmark::State& state) {
    Setup& s = setup();
    const ProviderInterface& t = vskbench::table();
    for (auto _ : state) {
        ProviderSessionHandle h = nullptr;
        t.ProviderOpenSession(&h, nullptr);
        if (t.ProviderSetInfoDocument(h, s.document.c_str(), nullptr) != 0) state.SkipWithError("set-info");
        ProviderBuffer in{s.data.data(), s.data.size()}, out{nullptr, 0};
        if (t.ProviderProtectData(h, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0) state.SkipWithError("protect");
        std::free(out.data);
        t.ProviderCloseSession(h, nullptr);
    }
}

void WholeSession_floor(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        xercesc::XercesDOMParser parser;
        parser.setDoNamespaces(true);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(s.document.data()), s.document.size(),
                                          "bench");
        parser.parse(source);
        benchmark::DoNotOptimize(parser.getDocument());
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(s.keyed);
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t n = 0;
        EVP_MAC_update(ctx, s.data.data(), s.data.size());
        EVP_MAC_final(ctx, out, &n, sizeof out);
        EVP_MAC_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK(WholeSession_provider)->Name("WholeSession/provider");
BENCHMARK(WholeSession_floor)->Name("WholeSession/floor");
