// Secure sockets trust what the certificate manager trusts: its identity
// keystore's CA and its client trust keystore, handed over when configured.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "TransportPeers.h"
#include "keys/OpenSSLCertManager.h"
#include "core/ProviderConfiguration.h"
#include "transport/RVTKSocket.h"

using vsktest::LoopbackServer;
using vsktest::TestCertificate;

namespace {
// The configuration document passed to every socket open in this file.
const char kDocument[] =
    "<sessionConfigDocument>\n<serviceID>VSKCRYPTO</serviceID>\n<ForceSSLStatus>ON</ForceSSLStatus></sessionConfigDocument>";

// The trust anchors live in a process-wide shared factory, so they are cleared in both SetUp and
// TearDown to keep one test's anchors out of the next.
void clearAnchors() { DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(nullptr); }

// Writes a DER PKCS#12 file holding the identity's key and certificate with the CA in its chain,
// protected by "ks-pass". Its ASSERTs leave only this helper, so the calling test carries on after
// a failure here.
void writeKeystore(const std::string& path, const TestCertificate& identity, const TestCertificate& ca) {
    // sk_X509_free frees only the stack, not the CA certificate, which the caller's shared_ptr
    // still owns.
    struct ShallowFree {
        void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
    };
    std::unique_ptr<STACK_OF(X509), ShallowFree> cas(sk_X509_new_null());
    ASSERT_TRUE(cas && sk_X509_push(cas.get(), ca.certificate.get()) > 0);
    // The zero arguments pick PKCS12_create's defaults for the algorithms, iteration counts and
    // key type.
    vsk::UniquePtr<PKCS12> p12(PKCS12_create("ks-pass", "encryption", identity.key.get(),
                                             identity.certificate.get(), cas.get(), 0, 0, 0, 0, 0));
    ASSERT_TRUE(p12);
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12.get(), &der);
    ASSERT_GT(length, 0);
    vsktest::writeFileText(path, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
    // The DER buffer i2d_PKCS12 allocated is released with OPENSSL_free.
    OPENSSL_free(der);
}

// Opens a secure socket to the server and checks one echoed message.
bool connects(const LoopbackServer& server) {
    // Gives false when open throws, for example on a certificate that is not trusted, or when the
    // echo differs from what was sent.
    RVTKSocket socket;
    try {
        socket.open(("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str(), kDocument);
    } catch (const RavbusTKException&) {
        return false;
    }
    const std::string message = "anchored";
    uint32_t written = 0;
    socket.WriteBuffer(message.data(), static_cast<uint32_t>(message.size()), &written);
    std::string echoed;
    char buffer[64];
    // Reads until the whole message has come back, and stops on a zero-byte read or if the write
    // was short.
    while (written == message.size() && echoed.size() < message.size()) {
        uint32_t got = 0;
        socket.ReadBuffer(buffer, sizeof buffer, &got);
        if (got == 0) break;
        echoed.append(buffer, got);
    }
    // This only runs once open has succeeded, so a connection that opens but echoes wrongly fails
    // the test even where false was expected.
    EXPECT_EQ(echoed, message);
    return echoed == message;
}

class CertManagerTrustAnchorsTest : public ::testing::Test {
protected:
    // Crypto is set up before the shared factory's anchors are cleared.
    void SetUp() override {
        ProviderConfiguration::initialiseCrypto();
        clearAnchors();
    }
    void TearDown() override { clearAnchors(); }

    vsktest::TempInstall m_install;
};
}  // namespace

TEST_F(CertManagerTrustAnchorsTest, SocketsTrustTheKeystoreCaAndTheClientTrustKeystore) {
    TestCertificate ca = vsktest::makeTestCa("installation CA");
    TestCertificate identity = vsktest::makeTestServer(ca, "DNS:identity.test");
    TestCertificate server = vsktest::makeTestServer(ca, "IP:127.0.0.1");
    TestCertificate otherCa = vsktest::makeTestCa("other CA");
    TestCertificate otherServer = vsktest::makeTestServer(otherCa, "IP:127.0.0.1");

    auto ours = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, &server);
    auto theirs = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, &otherServer);
    ASSERT_TRUE(ours && theirs);
    EXPECT_FALSE(connects(*ours));  // nothing trusted yet

    const std::string keystore = m_install.path("configuration/signkeypair/jCAKeystore");
    writeKeystore(keystore, identity, ca);
    OpenSSLCertManager manager;
    // Loading the keystore makes its CA a trust anchor for sockets: the server signed by that CA
    // connects, and the one signed by the other CA does not.
    ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    EXPECT_TRUE(connects(*ours));
    EXPECT_FALSE(connects(*theirs));

    // The client trust keystore adds its certificates and keeps the keystore's CA.
    const std::string trustDir = m_install.path("clienttrust");
    // mkdir has to succeed, so the directory must not already exist in the install tree.
    ASSERT_EQ(::mkdir(trustDir.c_str(), 0700), 0);
    vsktest::writeFileText(trustDir + "/other.pem", otherCa.pem());
    // The directory holds only a PEM certificate, and the password is empty.
    ASSERT_EQ(manager.setClientTrustKeystore(trustDir, "", false).code(), 0);
    EXPECT_TRUE(connects(*theirs));
    EXPECT_TRUE(connects(*ours));
}

TEST_F(CertManagerTrustAnchorsTest, AReloadedKeystorePublishesItsNewCa) {
    TestCertificate ca = vsktest::makeTestCa("first CA");
    TestCertificate nextCa = vsktest::makeTestCa("next CA");
    TestCertificate nextServer = vsktest::makeTestServer(nextCa, "IP:127.0.0.1");
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, &nextServer);
    ASSERT_TRUE(server);

    const std::string keystore = m_install.path("configuration/signkeypair/jCAKeystore");
    writeKeystore(keystore, vsktest::makeTestServer(ca, "DNS:identity.test"), ca);
    OpenSSLCertManager manager;
    ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    EXPECT_FALSE(connects(*server));

    // Another process saves the keystore with a new CA (a new file under the name).
    const std::string saved = keystore + ".new";
    writeKeystore(saved, vsktest::makeTestServer(nextCa, "DNS:identity.test"), nextCa);
    // rename puts a new file in place under the old name, which is what the reload check below has
    // to notice.
    ASSERT_EQ(::rename(saved.c_str(), keystore.c_str()), 0);
    EXPECT_EQ(manager.checkForEncryptionCertExpiry().code(), 0);  // notices the change and reloads
    EXPECT_TRUE(connects(*server));
}
