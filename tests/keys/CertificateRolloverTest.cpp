// Renewal of an expired identity through a loopback automatic CA.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "AutoCaPeer.h"
#include "CSKStoreTestSupport.h"
#include "PKCS12TestPki.h"
#include "TestSupport.h"
#include "core/ProviderConfiguration.h"
#include "keys/CertificateRollover.h"
#include "keys/OpenSSLCertManager.h"
#include "transport/AutoCAClient.h"

namespace {

using p12test::makeCert;
using vsktest::AutoCaPeer;

// The CA name is both subject and issuer, so the CA certificate made from it in SetUp is
// self-signed; kIdentity shares C and O with it and differs only in CN.
const p12test::NameParts kCA = {{"C", "CA"}, {"O", "Example"}, {"CN", "Installation CA"}};
const p12test::NameParts kIdentity = {{"C", "CA"}, {"O", "Example"}, {"CN", "server one"}};

// Returns a copy of `cert` whose validity began 400 days ago (86400 * 400 = 34,560,000 seconds
// back) and ended a minute ago; `cert` itself is left as it was and stays the caller's.
vsk::UniquePtr<X509> expire(X509* cert, EVP_PKEY* issuerKey) {
    vsk::UniquePtr<X509> old(X509_dup(cert));
    X509_gmtime_adj(X509_getm_notBefore(old.get()), -86400L * 400);
    X509_gmtime_adj(X509_getm_notAfter(old.get()), -60);
    // The signature covers the validity dates, so the copy must be signed again with the issuer
    // key; otherwise it would no longer verify against the CA.
    X509_sign(old.get(), issuerKey, EVP_sha256());
    return old;
}

// Each test gets a fresh temporary install whose keystore holds the self-signed CA and an identity
// that has already expired.
class RolloverTest : public ::testing::Test {
protected:
    // Crypto is initialised before any key is made. The still-valid identity certificate from
    // makeCert only serves as the template for the expired copy and is never stored.
    void SetUp() override {
        ProviderConfiguration::initialiseCrypto();
        caKey = p12test::makeKey();
        ca = makeCert(kCA, kCA, "1", caKey.get(), caKey.get(), true);
        idKey = p12test::makeRsaKey();
        auto current = makeCert(kIdentity, kCA, "77", idKey.get(), caKey.get());
        oldIdentity = expire(current.get(), caKey.get());
        keystore = install.path("configuration/identity.p12");
        // The keystore holds the CA pair under the alias "ca" and the expired identity with its
        // key under "encryption", sealed with "ks-pass".
        ASSERT_TRUE(p12test::writeP12(
            keystore, {{ca.get(), caKey.get(), "ca"}, {oldIdentity.get(), idKey.get(), "encryption"}}, "ks-pass"));
    }

    // The ASSERTs here only leave this helper on failure; the calling test goes on unless it
    // checks for fatal failures itself.
    void configure(OpenSSLCertManager& manager, const std::string& url, bool thirdParty = false) {
        ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
        ASSERT_EQ(manager.setAutoCaInfo(url, false, "", thirdParty).code(), 0);
        manager.setRemoteTimeout(10);
    }

    vsktest::TempInstall install;
    vsk::UniquePtr<EVP_PKEY> caKey, idKey;
    vsk::UniquePtr<X509> ca, oldIdentity;
    std::string keystore;
};

// Encryption keeps the old key (old data still opens), signing drops it.
TEST_F(RolloverTest, ExpiredIdentityIsRenewedOnce) {
    // Both passes rewrite the keystore first, because the pass before replaced the pair in the
    // file, as the end of the loop checks.
    for (bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signing" : "encryption");
        ASSERT_TRUE(p12test::writeP12(
            keystore, {{ca.get(), caKey.get(), "ca"}, {oldIdentity.get(), idKey.get(), "encryption"}}, "ks-pass"));
        // The data is sealed to the old certificate before renewal; in the encryption pass it must
        // still open with the old key taken from the history.
        const std::string oldData = p12test::envelopeTo(oldIdentity.get(), "sealed before the rollover");
        // A fresh peer on each pass, so issued() counts only that pass's certificates.
        AutoCaPeer peer(ca.get(), caKey.get());
        ASSERT_TRUE(peer.ok());
        OpenSSLCertManager manager;
        configure(manager, peer.url());

        // Either check renews the same identity: the result is always read back through the
        // encryption-identity getters.
        vsk::Status renewed = signing ? manager.checkForSigningCertExpiry() : manager.checkForEncryptionCertExpiry();
        ASSERT_EQ(renewed.code(), 0) << renewed.message().format();
        EXPECT_EQ(peer.issued(), 1);
        auto cert = manager.getEncryptionIdentityCert();
        auto key = manager.getEncryptionIdentityPrivateKey();
        ASSERT_TRUE(cert && key);
        EXPECT_FALSE(OpenSSLCertManager::isExpired(cert.get()));
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_subject_name(oldIdentity.get())), 0);
        EXPECT_EQ(X509_verify(cert.get(), caKey.get()), 1) << "issued by the installation CA";
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
        // The renewed certificate keeps the old subject but must carry a freshly generated key,
        // not the old one.
        EXPECT_NE(EVP_PKEY_eq(key.get(), idKey.get()), 1) << "a new key";
        ASSERT_EQ(peer.answeredCertificates().size(), 1u);

        vsk::UniquePtr<X509> oldCert;
        vsk::UniquePtr<EVP_PKEY> oldKey;
        auto ias = p12test::issuerAndSerial(oldIdentity.get());
        // The old pair is looked up by the expired certificate's issuer and serial. The lookup
        // succeeds in both passes, but only the encryption check keeps the old private key.
        ASSERT_TRUE(manager.getEncryptionIdentityKeyPair(ias.get(), &oldCert, &oldKey));
        if (signing) {
            EXPECT_EQ(oldKey, nullptr);
        } else {
            ASSERT_TRUE(oldKey);
            EXPECT_EQ(p12test::openEnvelope(p12test::parsePkcs7(oldData).get(), oldCert.get(), oldKey.get()),
                      "sealed before the rollover");
        }

        // Valid now: no second certificate; the file holds the new pair.
        EXPECT_EQ(manager.checkForSigningCertExpiry().code(), 0);
        // The identity is valid now, so neither check asks the CA again and issued() stays at 1.
        EXPECT_EQ(manager.checkForEncryptionCertExpiry().code(), 0);
        EXPECT_EQ(peer.issued(), 1);
        // A second manager reading the same file sees the new certificate, which shows the
        // rollover was written to disk.
        OpenSSLCertManager other;
        ASSERT_EQ(other.setCAKeystore(keystore, "ks-pass", false).code(), 0);
        EXPECT_EQ(X509_cmp(other.getEncryptionIdentityCert().get(), cert.get()), 0);
    }
}

// A DSA identity, end to end through the automatic CA: a new DSA key of the
// same size in a PKCS#10 request the CA verifies, the answer checked and
// installed, the old pair kept in the history by the encryption check.
TEST_F(RolloverTest, DsaIdentityIsRenewedWithADsaKeyOfTheSameSize) {
    // DSA needs parameters before a key. `made` is cleared after its pointer moves into `params`,
    // so the keygen call writes into an empty slot.
    vsk::UniquePtr<EVP_PKEY_CTX> paramCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    EVP_PKEY* made = nullptr;
    ASSERT_TRUE(paramCtx && EVP_PKEY_paramgen_init(paramCtx.get()) > 0 &&
                EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 1024) > 0 &&
                EVP_PKEY_paramgen(paramCtx.get(), &made) > 0);
    vsk::UniquePtr<EVP_PKEY> params(made);
    made = nullptr;
    vsk::UniquePtr<EVP_PKEY_CTX> keyCtx(EVP_PKEY_CTX_new(params.get(), nullptr));
    ASSERT_TRUE(keyCtx && EVP_PKEY_keygen_init(keyCtx.get()) > 0 && EVP_PKEY_keygen(keyCtx.get(), &made) > 0);
    vsk::UniquePtr<EVP_PKEY> dsaKey(made);
    // Serial 78 gives this identity its own issuer-and-serial entry in the history.
    auto current = makeCert(kIdentity, kCA, "78", dsaKey.get(), caKey.get());
    vsk::UniquePtr<X509> oldDsa = expire(current.get(), caKey.get());
    ASSERT_TRUE(p12test::writeP12(keystore, {{ca.get(), caKey.get(), "ca"}, {oldDsa.get(), dsaKey.get(), "encryption"}},
                                  "ks-pass"));
    AutoCaPeer peer(ca.get(), caKey.get());
    ASSERT_TRUE(peer.ok());
    OpenSSLCertManager manager;
    configure(manager, peer.url());

    vsk::Status renewed = manager.checkForEncryptionCertExpiry();
    ASSERT_EQ(renewed.code(), 0) << renewed.message().format();
    EXPECT_EQ(peer.issued(), 1);
    // A request whose HMAC or signature failed would count as refused, not issued.
    EXPECT_EQ(peer.refused(), 0) << "the request's HMAC and signature verified";
    auto cert = manager.getEncryptionIdentityCert();
    auto key = manager.getEncryptionIdentityPrivateKey();
    ASSERT_TRUE(cert && key);
    EXPECT_FALSE(OpenSSLCertManager::isExpired(cert.get()));
    EXPECT_EQ(X509_verify(cert.get(), caKey.get()), 1);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_DSA);
    // 1024 bits matches the old key, so the size is carried over rather than taken from a default.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    EXPECT_NE(EVP_PKEY_eq(key.get(), dsaKey.get()), 1);

    vsk::UniquePtr<X509> oldCert;
    vsk::UniquePtr<EVP_PKEY> oldKey;
    auto ias = p12test::issuerAndSerial(oldDsa.get());
    ASSERT_TRUE(manager.getEncryptionIdentityKeyPair(ias.get(), &oldCert, &oldKey));
    ASSERT_TRUE(oldKey);
    EXPECT_EQ(EVP_PKEY_eq(oldKey.get(), dsaKey.get()), 1) << "the old pair stays in the history";
    // The identity was just renewed by the encryption check, so the signing check finds nothing
    // expired and no second certificate is issued.
    EXPECT_EQ(manager.checkForSigningCertExpiry().code(), 0);
    EXPECT_EQ(peer.issued(), 1);
}

TEST_F(RolloverTest, RefusedAnswersLeaveTheKeystoreAlone) {
    struct Case {
        const char* name;
        AutoCaPeer::Fault fault;
        std::string peerPassword;
        uint32_t code;
    };
    // The first two cases expect one message id and the last two another. In the HMAC case the
    // peer injects no fault; it only uses a password different from the manager's, so its answer
    // fails the HMAC check.
    const Case cases[] = {
        {"error text", AutoCaPeer::Fault::ErrorText, "kvrtwe", 0x957D061F},
        {"HMAC with another password", AutoCaPeer::Fault::None, "the CA's own", 0x957D061F},
        {"certificate for another key", AutoCaPeer::Fault::OtherKey, "kvrtwe", 0x9575D624},
        {"certificate not signed by the CA", AutoCaPeer::Fault::NotSignedByCA, "kvrtwe", 0x9575D624},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoCaPeer peer(ca.get(), caKey.get(), c.peerPassword);
        peer.setFault(c.fault);
        OpenSSLCertManager manager;
        configure(manager, peer.url());
        vsk::Status status = manager.checkForEncryptionCertExpiry();
        // Each refusal returns -13 and leaves the expired identity both in memory and in the file.
        EXPECT_EQ(status.code(), -13);
        EXPECT_EQ(status.message().getId(), c.code) << status.message().format();
        if (c.fault == AutoCaPeer::Fault::ErrorText) {
            EXPECT_NE(status.message().format().find(AutoCaPeer::kErrorText), std::string::npos);
        }
        EXPECT_EQ(X509_cmp(manager.getEncryptionIdentityCert().get(), oldIdentity.get()), 0);
        // The file still holds the old pair (a rollover saves it unchanged before it asks).
        OpenSSLCertManager reread;
        // A second manager rereads the file, so the check covers what was saved and not only the
        // first manager's state.
        ASSERT_EQ(reread.setCAKeystore(keystore, "ks-pass", false).code(), 0);
        EXPECT_EQ(X509_cmp(reread.getEncryptionIdentityCert().get(), oldIdentity.get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(reread.getEncryptionIdentityPrivateKey().get(), idKey.get()), 1);
    }
}

// With the third-party flag set, both checks fail with -13 and their own message ids, and the peer
// sees no request of any kind.
TEST_F(RolloverTest, OutsideCAIsNeverAsked) {
    AutoCaPeer peer(ca.get(), caKey.get());
    OpenSSLCertManager manager;
    configure(manager, peer.url(), true);
    vsk::Status signing = manager.checkForSigningCertExpiry();
    EXPECT_EQ(signing.code(), -13);
    EXPECT_EQ(signing.message().getId(), 0x9579DAB6u);
    vsk::Status encryption = manager.checkForEncryptionCertExpiry();
    EXPECT_EQ(encryption.code(), -13);
    EXPECT_EQ(encryption.message().getId(), 0x95726467u);
    EXPECT_EQ(peer.issued() + peer.refused(), 0);
}

// The DSA input is a parameters-only object, so newKeyLike must build the new key from the
// parameters alone. A key of any other kind (makeKey) gives null.
TEST(CertificateRolloverKeys, NewKeyHasTheSameKindAndSize) {
    ProviderConfiguration::initialiseCrypto();
    vsk::UniquePtr<EVP_PKEY> rsa(EVP_RSA_gen(2048));
    vsk::UniquePtr<EVP_PKEY_CTX> paramCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    EVP_PKEY* params = nullptr;
    ASSERT_TRUE(paramCtx && EVP_PKEY_paramgen_init(paramCtx.get()) > 0 &&
                EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 1024) > 0 &&
                EVP_PKEY_paramgen(paramCtx.get(), &params) > 0);
    vsk::UniquePtr<EVP_PKEY> dsaParams(params);
    for (EVP_PKEY* old : {rsa.get(), dsaParams.get()}) {
        vsk::UniquePtr<EVP_PKEY> fresh = CertificateRollover::newKeyLike(old);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(EVP_PKEY_get_base_id(fresh.get()), EVP_PKEY_get_base_id(old));
        EXPECT_EQ(EVP_PKEY_get_bits(fresh.get()), EVP_PKEY_get_bits(old));
        EXPECT_NE(EVP_PKEY_eq(fresh.get(), old), 1);
    }
    // EVP_PKEY_get_bn_param allocates the BIGNUM it returns, so `e` takes ownership to free it.
    vsk::UniquePtr<BIGNUM> e;
    BIGNUM* exponent = nullptr;
    vsk::UniquePtr<EVP_PKEY> fresh = CertificateRollover::newKeyLike(rsa.get());
    ASSERT_TRUE(EVP_PKEY_get_bn_param(fresh.get(), "e", &exponent));
    e.reset(exponent);
    EXPECT_EQ(BN_get_word(e.get()), 65537u);
    EXPECT_EQ(CertificateRollover::newKeyLike(p12test::makeKey().get()), nullptr) << "neither RSA nor DSA";
}

// Installed automatic CAs rely on the built-in password when none is
// configured; the operator is told once per process that it is in use.
TEST(AutoCaDefaultPassword, WarnedAboutOncePerProcess) {
    // The warning is given once per process, and an earlier test in this binary may already have
    // used the default. So the parent reruns only this test in a child process, with the marker
    // variable set, and the child does the counting.
    const char* kChild = "VSKTEST_DEFAULT_PASSWORD_CHILD";
    if (std::getenv(kChild)) {
        const std::string warning =
            "AutoCAClient: no automatic-CA password is configured; the built-in default password is used. "
            "Configure a password of the installation's own for the automatic CA.";
        // The capture has to exist before the first default lookup; otherwise the single warning
        // would go unseen.
        csktest::TraceCapture traces;
        EXPECT_EQ(AutoCAClient::passwordOrDefault("own"), "own");
        EXPECT_EQ(traces.count(vsklog::kAuditPersistent, "", warning), 0u);
        // Two empty passwords both get the default, yet the audit log holds only one warning; a
        // configured password adds none.
        EXPECT_EQ(AutoCAClient::passwordOrDefault(""), "kvrtwe");
        EXPECT_EQ(AutoCAClient::passwordOrDefault(""), "kvrtwe");
        EXPECT_EQ(traces.count(vsklog::kAuditPersistent, "", warning), 1u);
        return;
    }
    std::string output;
    // The child's exit status alone would also be 0 if the filter matched no test. Checking for
    // the one passed test rules that out.
    EXPECT_EQ(vsktest::runThisBinary("AutoCaDefaultPassword.WarnedAboutOncePerProcess", std::string(kChild) + "=1",
                                     &output),
              0)
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
