// Sign and Encrypt of 1 KiB and 1 MiB through the C table, beside the floor:
// PKCS7_sign / PKCS7_encrypt called directly on the same key, certificate and
// data, DER out. What the provider adds is its streams, copies and lookups.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/OpenSSLCertManager.h"
#include "keys/PKCS12Keystore.h"
#include "core/ProviderConfiguration.h"

namespace {

// Subject of the server certificate. It is also used as the signing identity and as the Encrypt
// recipient, so both sessions name this certificate.
constexpr const char* kSubject = "C=CA, O=Bench, CN=Server Identity";
constexpr const char* kPassword = "bench-pw";

// Builds an X.509 v3 certificate (version value 2) valid from five minutes ago for 30 days.
// Passing the same name as subject and issuer and the same key as key and signer makes it
// self-signed.
vsk::UniquePtr<X509> makeCert(X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* key, EVP_PKEY* signer, long serial,
                              bool ca) {
    vsk::UniquePtr<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuer);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    // The CA gets a critical basicConstraints CA:TRUE, the leaf CA:FALSE.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // A signing failure throws, so Setup stops before the keystore is written.
    if (!X509_sign(cert.get(), signer, EVP_sha256())) throw std::runtime_error("certificate");
    return cert;
}

struct Setup {
    vsktest::TempInstall install;
    vsk::UniquePtr<EVP_PKEY> caKey{EVP_RSA_gen(2048)}, key{EVP_RSA_gen(2048)};
    vsk::UniquePtr<X509> caCert, cert;
    EVP_CIPHER* cipher = nullptr;
    ProviderSessionHandle sign = nullptr, encrypt = nullptr;

    Setup() {
        const ProviderInterface& t = vskbench::table();
        // Runs before any name conversion or certificate work in Setup.
        ProviderConfiguration::initialiseCrypto();
        OpenSSLCertManager names;
        vsk::UniquePtr<X509_NAME> subject = names.convertDN(kSubject);
        vsk::UniquePtr<X509_NAME> caName = names.convertDN("C=CA, O=Bench, CN=Installation CA");
        // The CA certificate is self-signed with serial 1. The server certificate, serial 2, is
        // issued by it and signed with the CA key.
        caCert = makeCert(caName.get(), caName.get(), caKey.get(), caKey.get(), 1, true);
        cert = makeCert(subject.get(), caName.get(), key.get(), caKey.get(), 2, false);
        const std::string keystore = install.path("identity.p12");
        PKCS12Keystore ks(keystore, kPassword);
        // Both entries go into the keystore under the CA and encryption aliases before it is
        // saved; any failure throws.
        if (ks.rolloverCert(PKCS12Keystore::kCAAlias, caCert.get(), caKey.get(), true) != 0 ||
            ks.rolloverCert(PKCS12Keystore::kEncryptionAlias, cert.get(), key.get(), true) != 0 ||
            !ks.saveKeystore2()) {
            throw std::runtime_error("keystore");
        }
        // Fetched once for Encrypt_floor and released by the destructor.
        cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);

        // Shared by both sessions: the signing identity by subject, the CA keystore file with its
        // password, and in-memory data.
        const std::string configuration =
            std::string("<identities><identity><signing><subject>") + kSubject +
            "</subject></signing></identity></identities><caInfo><ca><file>" + keystore +
            "</file><keyInfo><password><value>" + kPassword +
            "</value></password></keyInfo></ca></caInfo><dataLocation>memory</dataLocation>";
        // Opens a session and applies the action, the shared configuration and the extra settings,
        // throwing if either step fails.
        auto open = [&](const std::string& action, const std::string& settings) {
            ProviderSessionHandle s = nullptr;
            std::string doc = "<setInfoDocument><action>" + action + "</action>" + configuration + settings +
                              "</setInfoDocument>";
            if (t.ProviderOpenSession(&s, nullptr) != 0 || t.ProviderSetInfoDocument(s, doc.c_str(), nullptr) != 0)
                throw std::runtime_error("set-info " + action);
            return s;
        };
        sign = open("Sign", "");
        // The recipient is the server's own subject, the same certificate Encrypt_floor passes
        // directly.
        encrypt = open("Encrypt", std::string("<recipients><recipient><subject>") + kSubject +
                                      "</subject></recipient></recipients>");
    }
    ~Setup() { EVP_CIPHER_free(cipher); }
};

Setup& setup() {
    static Setup s;
    return s;
}

std::vector<uint8_t> data(benchmark::State& state) {
    // Size comes from the benchmark argument. Each byte is i*131+7 truncated to 8 bits, e.g. 7,
    // 138 and 13 for i = 0, 1 and 2.
    std::vector<uint8_t> d(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
    return d;
}

void provider(benchmark::State& state, ProviderSessionHandle session) {
    const ProviderInterface& t = vskbench::table();
    std::vector<uint8_t> in = data(state);
    for (auto _ : state) {
        ProviderBuffer input{in.data(), in.size()}, output{nullptr, 0};
        if (t.ProviderProtectData(session, &input, nullptr, nullptr, nullptr, &output, nullptr) != 0) {
            state.SkipWithError("protect failed");
            break;
        }
        benchmark::DoNotOptimize(output.data);
        std::free(output.data);
    }
    // Bytes per run are iterations times the argument, the same count floor uses.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The floor: the OpenSSL call over a memory BIO of the data and its DER.
template <class Make>
void floor(benchmark::State& state, Make&& make) {
    std::vector<uint8_t> in = data(state);
    for (auto _ : state) {
        // A read-only memory BIO is made inside the loop, so every iteration reads the input from
        // byte 0.
        vsk::UniquePtr<BIO> bio(BIO_new_mem_buf(in.data(), static_cast<int>(in.size())));
        vsk::UniquePtr<PKCS7> message(make(bio.get()));
        unsigned char* der = nullptr;
        // A null message from make gives length 0 and is reported as a failure. Otherwise
        // i2d_PKCS7 allocates the DER into der, freed below with OPENSSL_free.
        int length = message ? i2d_PKCS7(message.get(), &der) : 0;
        if (length <= 0) {
            state.SkipWithError("floor failed");
            break;
        }
        benchmark::DoNotOptimize(der);
        OPENSSL_free(der);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sign_provider(benchmark::State& state) { provider(state, setup().sign); }
void Encrypt_provider(benchmark::State& state) { provider(state, setup().encrypt); }

void Sign_floor(benchmark::State& state) {
    Setup& s = setup();
    // No extra certificates are added, and PKCS7_BINARY keeps the data bytes as given rather than
    // translating line endings.
    floor(state, [&](BIO* in) { return PKCS7_sign(s.cert.get(), s.key.get(), nullptr, in, PKCS7_BINARY); });
}

void Encrypt_floor(benchmark::State& state) {
    Setup& s = setup();
    STACK_OF(X509)* recipients = sk_X509_new_null();
    // The stack borrows s.cert: sk_X509_free releases only the stack, and Setup keeps owning the
    // certificate.
    sk_X509_push(recipients, s.cert.get());
    floor(state, [&](BIO* in) { return PKCS7_encrypt(recipients, in, s.cipher, PKCS7_BINARY); });
    sk_X509_free(recipients);
}

}  // namespace

// Each row runs at two sizes, 1 KiB and 1 MiB.
BENCHMARK(Sign_provider)->Name("PKCS7Sign/provider")->Arg(1024)->Arg(1 << 20);
BENCHMARK(Sign_floor)->Name("PKCS7Sign/floor")->Arg(1024)->Arg(1 << 20);
BENCHMARK(Encrypt_provider)->Name("PKCS7Encrypt/provider")->Arg(1024)->Arg(1 << 20);
BENCHMARK(Encrypt_floor)->Name("PKCS7Encrypt/floor")->Arg(1024)->Arg(1 << 20);
