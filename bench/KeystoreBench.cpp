// Loading a PKCS#12 keystore that asks for the most key derivation work the
// loader accepts: every derivation at the iteration cap, up to the per-load
// budget (MAC, certificate safe and two shrouded keys), for the algorithm
// pairs of the openssl command line's default and -legacy files; beside it
// the same file at the usual 2048 iterations.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "keys/PKCS12Keystore.h"
#include "platform/VSKUniquePtr.h"

namespace {

// The loader's cap on one derivation (src/keys/PKCS12Keystore.cpp).
constexpr int kCap = 100000;

struct Algorithms {
    int key;
    int certSafe;
    const EVP_MD* (*mac)();
};
const Algorithms kModern = {NID_aes_256_cbc, NID_aes_256_cbc, EVP_sha256};
const Algorithms kLegacy = {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, EVP_sha1};

X509* certificateFor(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

// Four derivations at `iterations`: the MAC, the certificate safe, the key
// under "encryption" and a second key under "ca".
std::string writeKeystore(const std::string& path, const Algorithms& algorithms, int iterations) {
    const char* password = "bench";
    vsk::UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256")), caKey(EVP_EC_gen("P-256"));
    vsk::UniquePtr<X509> cert(certificateFor(key.get())), caCert(certificateFor(caKey.get()));
    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, cert.get());
    PKCS12_add_friendlyname_asc(bag, "encryption", -1);
    bag = PKCS12_add_cert(&certBags, caCert.get());
    PKCS12_add_friendlyname_asc(bag, "ca", -1);
    bag = PKCS12_add_key(&keyBags, key.get(), 0, iterations, algorithms.key, password);
    PKCS12_add_friendlyname_asc(bag, "encryption", -1);
    bag = PKCS12_add_key(&keyBags, caKey.get(), 0, iterations, algorithms.key, password);
    PKCS12_add_friendlyname_asc(bag, "ca", -1);
    PKCS12_add_safe(&safes, certBags, algorithms.certSafe, iterations, password);
    PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    vsk::UniquePtr<PKCS12> p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!p12 || PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, iterations, algorithms.mac()) != 1)
        throw std::runtime_error("cannot make the keystore");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || i2d_PKCS12_fp(out, p12.get()) != 1) throw std::runtime_error("cannot write " + path);
    std::fclose(out);
    return path;
}

void load(benchmark::State& state, const Algorithms& algorithms, int iterations) {
    vsktest::TempInstall install;
    const std::string file = writeKeystore(install.path("configuration/bench.p12"), algorithms, iterations);
    for (auto _ : state) {
        PKCS12Keystore keystore(file, "bench");
        if (!keystore.loadKeystore()) {
            state.SkipWithError("the keystore was refused");
            break;
        }
        benchmark::DoNotOptimize(keystore.getPrivateKey(PKCS12Keystore::kCAAlias));
    }
}

void LoadAtCap_modern(benchmark::State& state) { load(state, kModern, kCap); }
void LoadAtCap_legacy(benchmark::State& state) { load(state, kLegacy, kCap); }
void LoadUsual_modern(benchmark::State& state) { load(state, kModern, 2048); }

}  // namespace

BENCHMARK(LoadAtCap_modern)->Name("KeystoreLoad/cap/modern")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(LoadAtCap_legacy)->Name("KeystoreLoad/cap/legacy")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(LoadUsual_modern)->Name("KeystoreLoad/2048/modern")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
