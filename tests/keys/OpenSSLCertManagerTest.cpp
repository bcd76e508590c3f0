/*
 * Tests OpenSSLCertManager against a temporary installation: SetUp makes a self-signed CA and an
 * identity certificate it issues, then writes them as a PKCS#12 keystore under
 * configuration/signkeypair. Each test configures a fresh manager from that keystore, sometimes
 * alongside a directory of client trust certificates. The tests cover identity lookups, trust
 * decisions, conversion and comparison of distinguished names, lookups in certificate files and
 * expiry reports. They also check that the manager reloads a keystore saved by another
 * PKCS12Keystore while keeping the loaded one if the file is damaged. Paths written as
 * "../configuration/..." name the same files as install.path("configuration/...").
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "PKCS12TestPki.h"
#include "TestSupport.h"
#include "keys/OpenSSLCertManager.h"
#include "platform/LogTypedLogger.h"
#include "core/ProviderConfiguration.h"

namespace {

using p12test::makeCert;
using p12test::makeKey;

// The CA is its own subject and issuer; the identity's RDN order C, O, OU, CN is the order that
// getExternalSubjectDnForCert prints.
const p12test::NameParts kCA = {{"C", "CA"}, {"O", "Example"}, {"CN", "Root"}};
const p12test::NameParts kIdentity = {{"C", "CA"}, {"O", "Example"}, {"OU", "Servers"}, {"CN", "server one"}};

// Writes the certificate as PEM text, the form that the trust directory and lookupCertInFile read.
void writePem(const std::string& path, X509* cert) { vsktest::writeFileText(path, p12test::certPem(cert)); }

// An installation with an identity keystore: CA and identity issued by it.
class CertManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProviderConfiguration::initialiseCrypto();
        caKey = makeKey();
        // The serial is passed as a string; the final true marks the certificate as a CA, and it
        // is signed with its own key.
        caCert = makeCert(kCA, kCA, "4660", caKey.get(), caKey.get(), true);
        idKey = makeKey();
        idCert = makeCert(kIdentity, kCA, "77", idKey.get(), caKey.get());
        ASSERT_TRUE(caCert && idCert);
        keystore = install.path("configuration/signkeypair/jCAKeystore");
        writeKeystore(keystore, idCert.get(), idKey.get(), "ks-pass");
    }

    void writeKeystore(const std::string& path, X509* cert, EVP_PKEY* key, const char* password) {
        // The stack only points at caCert; sk_X509_free frees the stack, not the certificate,
        // which the fixture still owns.
        STACK_OF(X509)* cas = sk_X509_new_null();
        sk_X509_push(cas, caCert.get());
        // Zero NIDs, iteration counts and key type make OpenSSL use its defaults; "encryption" is
        // the friendly name given to the identity.
        vsk::UniquePtr<PKCS12> p12(PKCS12_create(password, "encryption", key, cert, cas, 0, 0, 0, 0, 0));
        sk_X509_free(cas);
        ASSERT_TRUE(p12);
        unsigned char* der = nullptr;
        // i2d_PKCS12 allocates der itself, so it is released with OPENSSL_free once written.
        int len = i2d_PKCS12(p12.get(), &der);
        vsktest::writeFileText(path, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
        OPENSSL_free(der);
    }

    vsktest::TempInstall install;
    // Default-constructed for each test, so no keystore or trust store is configured until a test
    // sets one.
    OpenSSLCertManager manager;
    vsk::UniquePtr<EVP_PKEY> caKey, idKey;
    vsk::UniquePtr<X509> caCert, idCert;
    std::string keystore;
};

TEST_F(CertManagerTest, KeystoreIsConfiguredOnceAndGivesTheIdentity) {
    // An empty keystore path is refused with -13, and the message's only parameter is "ca".
    vsk::Status unnamed = manager.setCAKeystore("", "x", false);
    EXPECT_EQ(unnamed.code(), -13);
    EXPECT_EQ(unnamed.message().getId(), 0x9570587Eu);
    EXPECT_EQ(unnamed.message().getParameters(), std::vector<std::string>{"ca"});
    // With no keystore configured, no identity is available.
    EXPECT_EQ(manager.getEncryptionIdentityCert(), nullptr);

    ASSERT_EQ(manager.setCAKeystore("../configuration/signkeypair/jCAKeystore", "ks-pass", false).code(), 0);
    auto cert = manager.getEncryptionIdentityCert();
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_cmp(cert.get(), idCert.get()), 0);
    auto key = manager.getSigningIdentityPrivateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), idKey.get()), 1);

    // A second configuration naming another file keeps the first keystore.
    auto otherKey = makeKey();
    auto otherCert = makeCert({{"CN", "other"}}, kCA, "78", otherKey.get(), caKey.get());
    writeKeystore(install.path("other.p12"), otherCert.get(), otherKey.get(), "ks-pass");
    // The second call still returns 0, but the manager keeps the keystore it loaded first.
    EXPECT_EQ(manager.setCAKeystore(install.path("other.p12"), "ks-pass", false).code(), 0);
    EXPECT_EQ(X509_cmp(manager.getEncryptionIdentityCert().get(), idCert.get()), 0);

    auto chain = manager.getEncryptionIdentityCertChain();
    ASSERT_TRUE(chain);
    // The chain holds the identity and the CA certificate placed in the keystore by writeKeystore.
    EXPECT_EQ(sk_X509_num(chain.get()), 2);

    vsk::UniquePtr<X509> pairCert;
    vsk::UniquePtr<EVP_PKEY> pairKey;
    // The identity pair is chosen by the issuer and serial of its certificate.
    auto ias = p12test::issuerAndSerial(idCert.get());
    ASSERT_EQ(manager.getEncryptionIdentityKeyPair(ias.get(), &pairCert, &pairKey).code(), 0);
    EXPECT_EQ(X509_cmp(pairCert.get(), idCert.get()), 0);
    EXPECT_TRUE(pairKey);
}

TEST_F(CertManagerTest, WrongKeystorePasswordLeavesNoIdentity) {
    // A wrong password still returns 0; the failure only shows when the identity is asked for.
    ASSERT_EQ(manager.setCAKeystore(keystore, "wrong", false).code(), 0);  // a load failure is only traced
    const auto none = manager.getEncryptionIdentityCert();
    EXPECT_EQ(none, nullptr);
    // The null result carries its own status and message id.
    EXPECT_EQ(none.status().code(), -13);
    EXPECT_EQ(none.message().getId(), 0x9578156Au);
}

TEST_F(CertManagerTest, TrustFollowsTheKeystoreCAAndTheClientTrustStore) {
    ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    auto peerKey = makeKey();
    auto peer = makeCert({{"CN", "peer"}}, kCA, "90", peerKey.get(), caKey.get());
    // A certificate issued by the keystore's CA is trusted both ways, and a CA store is found for
    // it.
    EXPECT_TRUE(manager.isCertificateTrusted(peer.get()));
    EXPECT_TRUE(manager.isCACertificateTrusted(peer.get()));
    auto store = manager.getTrustedCAStoreForCert(peer.get());
    EXPECT_TRUE(store);

    auto strangerCAKey = makeKey();
    // The stranger's issuer key is in no store, so it gets neither trust nor a CA store.
    auto stranger = makeCert({{"CN", "stranger"}}, {{"CN", "Other Root"}}, "5", peerKey.get(), strangerCAKey.get());
    EXPECT_FALSE(manager.isCertificateTrusted(stranger.get()));
    EXPECT_EQ(manager.getTrustedCAStoreForCert(stranger.get()), nullptr);

    // Self-issued, signed by the key of the second certificate in the trust directory.
    auto k1 = makeKey(), k2 = makeKey();
    auto t1 = makeCert({{"CN", "first"}}, {{"CN", "first"}}, "1", k1.get(), k1.get());
    auto t2 = makeCert({{"CN", "second"}}, {{"CN", "second"}}, "2", k2.get(), k2.get());
    writePem(install.path("configuration/trust/a.pem"), t1.get());
    writePem(install.path("configuration/trust/b.cer"), t2.get());
    // A non-certificate file sits beside the two certificates; the trust check at 337 depends on
    // b.cer still being read.
    vsktest::writeFileText(install.path("configuration/trust/readme.txt"), "not a certificate");
    // Subject and issuer are both "client", yet the signature uses k2, the key of t2 in the trust
    // directory.
    auto selfIssued = makeCert({{"CN", "client"}}, {{"CN", "client"}}, "3", peerKey.get(), k2.get());
    EXPECT_FALSE(manager.isCertificateTrusted(selfIssued.get())) << "no client trust store yet";
    // A directory is given as the client trust store, with an empty password.
    ASSERT_EQ(manager.setClientTrustKeystore("../configuration/trust", "", false).code(), 0);
    EXPECT_TRUE(manager.isCertificateTrusted(selfIssued.get()));
    EXPECT_TRUE(manager.isSelfSignedCertificateTrusted(selfIssued.get()));
    auto unknownKey = makeKey();
    // Same names as selfIssued, but signed by a key found nowhere, so the names alone do not give
    // trust.
    auto untrusted = makeCert({{"CN", "client"}}, {{"CN", "client"}}, "4", peerKey.get(), unknownKey.get());
    EXPECT_FALSE(manager.isCertificateTrusted(untrusted.get()));
    // A null certificate is never trusted.
    EXPECT_FALSE(manager.isCertificateTrusted(nullptr));
}

TEST_F(CertManagerTest, ClientTrustScanStopsAtTheFirstFileWithoutACertificate) {
    auto k1 = makeKey();
    auto t1 = makeCert({{"CN", "only"}}, {{"CN", "only"}}, "1", k1.get(), k1.get());
    writePem(install.path("configuration/trust2/a.pem"), t1.get());
    ASSERT_EQ(manager.setClientTrustKeystore("../configuration/trust2", "", false).code(), 0);
    // Its names differ from t1's, but it is signed with k1, and that is enough for
    // isSelfSignedCertificateTrusted.
    auto signedByT1 = makeCert({{"CN", "c"}}, {{"CN", "c"}}, "9", k1.get(), k1.get());
    EXPECT_TRUE(manager.isSelfSignedCertificateTrusted(signedByT1.get()));

    OpenSSLCertManager other;
    vsktest::writeFileText(install.path("configuration/trust3/a.pem"), "garbage");
    // The only file holds no certificate, so the scan loads nothing and nothing signed by k1 is
    // trusted.
    ASSERT_EQ(other.setClientTrustKeystore(install.path("configuration/trust3"), "", false).code(), 0);
    EXPECT_FALSE(other.isSelfSignedCertificateTrusted(signedByT1.get()));
}

TEST_F(CertManagerTest, DistinguishedNamesConvertAndCompare) {
    ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    // RDNs are printed in the certificate's order, separated by ", ".
    EXPECT_EQ(OpenSSLCertManager::getExternalSubjectDnForCert(idCert.get()),
              "C=CA, O=Example, OU=Servers, CN=server one");
    // The comparison ignores the case of attribute names and the spaces around '=' and ',', and
    // accepts commonName for CN.
    EXPECT_TRUE(manager.isThisOurEncryptionIdentityCertSubjectDN("c=CA, o = Example,ou=Servers , commonName=server one"));
    // Leaving out the OU makes the names differ.
    EXPECT_FALSE(manager.isThisOurEncryptionIdentityCertSubjectDN("C=CA, O=Example, CN=server one"));

    // UID is not an accepted attribute: the comparison fails, and convertDN returns a null
    // carrying the message id.
    EXPECT_FALSE(manager.isThisOurEncryptionIdentityCertSubjectDN("C=CA, UID=42, CN=server one"));
    EXPECT_EQ(manager.convertDN("C=CA, UID=42, CN=server one").message().getId(), 0x957C5D50u);
    // An attribute without '=' and a value gives no name.
    EXPECT_EQ(manager.convertDN("CN"), nullptr);
    // E, ST, SP and L are each accepted, giving four entries.
    auto name = manager.convertDN("E=a@example.com, ST=Ontario, SP=Quebec, L=Ottawa");
    ASSERT_TRUE(name);
    EXPECT_EQ(X509_NAME_entry_count(name.get()), 4);
}

TEST_F(CertManagerTest, LookupCertInFileChecksTheSubjectWhenGiven) {
    writePem(install.path("configuration/peer.pem"), idCert.get());
    // The subject is optional; when given, it is compared even without spaces after the commas.
    EXPECT_TRUE(manager.lookupCertInFile("../configuration/peer.pem"));
    EXPECT_TRUE(manager.lookupCertInFile("../configuration/peer.pem", "C=CA,O=Example,OU=Servers,CN=server one"));
    EXPECT_FALSE(manager.lookupCertInFile("../configuration/peer.pem", "CN=someone else"));
    // A missing file is not found, and the call returns false without failing.
    EXPECT_FALSE(manager.lookupCertInFile("../configuration/missing.pem"));
}

TEST_F(CertManagerTest, ExpiredIdentityIsReportedNotUsedSilently) {
    // A null certificate counts as not expired.
    EXPECT_FALSE(OpenSSLCertManager::isExpired(nullptr));
    EXPECT_FALSE(OpenSSLCertManager::isExpired(idCert.get()));
    vsk::UniquePtr<X509> old(X509_dup(idCert.get()));
    // notAfter is set to 60 seconds before now, and the copy is re-signed by the CA after the
    // change.
    X509_gmtime_adj(X509_getm_notAfter(old.get()), -60);
    X509_sign(old.get(), caKey.get(), EVP_sha256());
    EXPECT_TRUE(OpenSSLCertManager::isExpired(old.get()));

    // With no identity loaded, the check reports nothing.
    EXPECT_EQ(manager.checkForEncryptionCertExpiry().code(), 0) << "no identity: nothing to do";
    writeKeystore(install.path("expired.p12"), old.get(), idKey.get(), "pw");
    // Loading an expired identity succeeds; each check then reports the expiry with its own
    // message id.
    ASSERT_EQ(manager.setCAKeystore(install.path("expired.p12"), "pw", false).code(), 0);
    vsk::Status signing = manager.checkForSigningCertExpiry();
    EXPECT_EQ(signing.code(), -13);
    EXPECT_EQ(signing.message().getId(), 0x9579DAB6u);
    vsk::Status encryption = manager.checkForEncryptionCertExpiry();
    EXPECT_EQ(encryption.code(), -13);
    EXPECT_EQ(encryption.message().getId(), 0x95726467u);

    OpenSSLCertManager valid;
    ASSERT_EQ(valid.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    EXPECT_EQ(valid.checkForSigningCertExpiry().code(), 0);
    EXPECT_EQ(valid.checkForEncryptionCertExpiry().code(), 0);
}

// Another process rolls the identity over and saves the keystore: the next
// decision that depends on the identity sees the new pair, and pairs rolled
// in meanwhile still open old data. A reload that fails keeps what is loaded.
TEST_F(CertManagerTest, IdentityKeystoreSavedElsewhereIsReloaded) {
    // The level is saved so that Restore can put back the value, or its absence, when the test
    // ends.
    const char* previous = std::getenv("VSK_LOG_LEVEL");
    std::string savedLevel = previous ? previous : "";
    // Debug level makes the reload traces below get recorded; reloadConfiguration picks up the new
    // value.
    setenv("VSK_LOG_LEVEL", "debug", 1);
    LogTypedLogger::reloadConfiguration();
    std::mutex lock;
    std::string records;
    // The observer appends every record under the lock, and the checks below search the collected
    // text.
    LogTypedLogger::setRecordObserver([&](const std::string&, const LogIndication& record) {
        std::lock_guard<std::mutex> guard(lock);
        records += record.getLogData() + "\n";
    });
    // Its destructor runs on every exit, including a failed ASSERT; it removes the observer before
    // restoring the level.
    struct Restore {
        const char* previous;
        std::string saved;
        ~Restore() {
            LogTypedLogger::setRecordObserver({});
            if (previous) setenv("VSK_LOG_LEVEL", saved.c_str(), 1);
            else unsetenv("VSK_LOG_LEVEL");
            LogTypedLogger::reloadConfiguration();
        }
    } restore{previous, savedLevel};

    ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    ASSERT_EQ(X509_cmp(manager.getSigningIdentityCert().get(), idCert.get()), 0);

    // A second PKCS12Keystore on the same file acts as another process: it locks and refreshes,
    // rolls the encryption alias over, saves and unlocks. An ASSERT failure here leaves only the
    // lambda.
    auto rollOver = [&](X509* cert, EVP_PKEY* key) {
        PKCS12Keystore other(keystore, "ks-pass");
        ASSERT_EQ(other.ensureLockedAndFresh().code(), 0);
        ASSERT_EQ(other.rolloverCert(PKCS12Keystore::kEncryptionAlias, cert, key, true), 0);
        ASSERT_EQ(other.saveKeystore2().code(), 0);
        ASSERT_EQ(other.unlock().code(), 0);
    };
    auto key2 = makeKey(), key3 = makeKey();
    auto cert2 = makeCert(kIdentity, kCA, "78", key2.get(), caKey.get());
    auto cert3 = makeCert(kIdentity, kCA, "79", key3.get(), caKey.get());
    rollOver(cert2.get(), key2.get());
    // The expiry check depends on the identity, so it reloads the saved file, and the identity
    // after it is cert2.
    EXPECT_EQ(manager.checkForSigningCertExpiry().code(), 0);
    EXPECT_EQ(X509_cmp(manager.getSigningIdentityCert().get(), cert2.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(manager.getSigningIdentityPrivateKey().get(), key2.get()), 1);
    // This trace line shows that a reload, and not some other path, produced the new pair.
    EXPECT_NE(records.find("OpenSSLCertManager::refreshIdentityKeystore: reloaded"), std::string::npos) << records;

    // Looking a pair up is a decision of its own: no expiry check before it.
    rollOver(cert3.get(), key3.get());
    for (X509* old : {idCert.get(), cert2.get()}) {
        vsk::UniquePtr<X509> cert;
        vsk::UniquePtr<EVP_PKEY> key;
        ASSERT_EQ(manager.getEncryptionIdentityKeyPair(p12test::issuerAndSerial(old).get(), &cert, &key).code(), 0);
        EXPECT_EQ(X509_cmp(cert.get(), old), 0);
        EXPECT_TRUE(key);
    }
    EXPECT_EQ(X509_cmp(manager.getEncryptionIdentityCert().get(), cert3.get()), 0);

    // A damaged file: the loaded keystore stays, the reason is traced once.
    const std::string good = vsktest::readFileText(keystore);
    // Written beside the keystore and renamed over it, so the keystore file is replaced in one
    // step.
    vsktest::writeFileText(keystore + ".new", "not a keystore");
    ASSERT_EQ(std::rename((keystore + ".new").c_str(), keystore.c_str()), 0);
    records.clear();
    // Both checks succeed on the damaged file, and the identity stays cert3 with key3.
    EXPECT_EQ(manager.checkForEncryptionCertExpiry().code(), 0);
    EXPECT_EQ(manager.checkForSigningCertExpiry().code(), 0);
    EXPECT_EQ(X509_cmp(manager.getEncryptionIdentityCert().get(), cert3.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(manager.getEncryptionIdentityPrivateKey().get(), key3.get()), 1);
    // The trace carries the message id; a second occurrence after the first would mean the
    // unchanged file was tried again.
    size_t first = records.find("could not be loaded, keeping the keystore loaded before: VSK-957C6328");
    EXPECT_NE(first, std::string::npos) << records;
    EXPECT_EQ(records.find("could not be loaded", first + 1), std::string::npos) << "tried again unchanged";
    // The keystore password must not appear in any trace.
    EXPECT_EQ(records.find("ks-pass"), std::string::npos);

    // Mended: taken up again.
    vsktest::writeFileText(keystore + ".new", good);
    ASSERT_EQ(std::rename((keystore + ".new").c_str(), keystore.c_str()), 0);
    // The good content is back, and rolling over to idCert saves the file again, so the next check
    // reloads it.
    rollOver(idCert.get(), idKey.get());
    EXPECT_EQ(manager.checkForEncryptionCertExpiry().code(), 0);
    EXPECT_EQ(X509_cmp(manager.getEncryptionIdentityCert().get(), idCert.get()), 0);
}

TEST_F(CertManagerTest, EncryptedPasswordThatCannotBeOpenedIsRefused) {
    // Not base64 at all: the configured value cannot be opened.
    vsk::Status keystoreStatus = manager.setCAKeystore(keystore, "!!not base64!!", true);
    EXPECT_LT(keystoreStatus.code(), 0);
    EXPECT_EQ(keystoreStatus.message().getId(), 0x9578156Au);
    // The CSK configuration refuses an encrypted password it cannot open with the same message id
    // as the keystore.
    vsk::Status cskStatus = manager.setCSKInfo(install.path("csk"), "!!", true, "", 30, true, "", "", {});
    EXPECT_LT(cskStatus.code(), 0);
    EXPECT_EQ(cskStatus.message().getId(), 0x9578156Au);
}

}  // namespace
