// An installation whose identity keystore holds an RSA pair issued by its
// CA, configured in a certificate manager of the test's own: what a CSK
// request is signed with and its answer encrypted to.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include <string>
#include <vector>

#include "PKCS12TestPki.h"
#include "TestSupport.h"
#include "core/ProviderConfiguration.h"
#include "keys/OpenSSLCertManager.h"

namespace csktest {

// Names as attribute/value pairs: the CA is its own issuer, and the identity is issued under the
// CA's name.
inline const p12test::NameParts kCA = {{"C", "CA"}, {"O", "Example"}, {"CN", "Root"}};
inline const p12test::NameParts kIdentity = {{"C", "CA"}, {"O", "Example"}, {"CN", "requesting server"}};

// Serialises a certificate to DER in two passes: the call with a null output returns the size, and
// the second call writes into the buffer and advances p past the bytes.
inline std::vector<uint8_t> certDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

class CSKIdentityTest : public ::testing::Test {
protected:
    // Order matters: crypto is initialised before any key is made, and the CA key signs both
    // certificates (the CA's own is flagged as a CA). The identity pair and the CA chain go into a
    // PKCS#12 file under the name "encryption", which must be on disk before the manager is
    // pointed at it.
    void SetUp() override {
        ProviderConfiguration::initialiseCrypto();
        caKey = p12test::makeRsaKey();
        caCert = p12test::makeCert(kCA, kCA, "1", caKey.get(), caKey.get(), true);
        idKey = p12test::makeRsaKey();
        idCert = p12test::makeCert(kIdentity, kCA, "2", idKey.get(), caKey.get());
        ASSERT_TRUE(caCert && idCert);
        STACK_OF(X509)* cas = sk_X509_new_null();
        sk_X509_push(cas, caCert.get());
        vsk::UniquePtr<PKCS12> p12(
            PKCS12_create("ks-pass", "encryption", idKey.get(), idCert.get(), cas, 0, 0, 0, 0, 0));
        // Frees only the stack; the certificate in it stays owned by caCert.
        sk_X509_free(cas);
        ASSERT_TRUE(p12);
        unsigned char* out = nullptr;
        int len = i2d_PKCS12(p12.get(), &out);
        vsktest::writeFileText(install.path("identity.p12"),
                               std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)));
        // i2d_PKCS12 allocated out itself because it was given a null pointer, so OpenSSL's
        // allocator releases it.
        OPENSSL_free(out);
        ASSERT_EQ(manager.setCAKeystore(install.path("identity.p12"), "ks-pass", false).code(), 0);
        // The CA in PEM form is what the loopback content managers are built with in the tests.
        caPem = p12test::certPem(caCert.get());
        vsktest::writeFileText(install.path("ca.pem"), caPem);
        vsktest::writeFileText(install.path("id.pem"), p12test::certPem(idCert.get()));
    }

    vsktest::TempInstall install;
    OpenSSLCertManager manager;
    vsk::UniquePtr<EVP_PKEY> caKey, idKey;
    vsk::UniquePtr<X509> caCert, idCert;
    std::string caPem;
};

}  // namespace csktest
