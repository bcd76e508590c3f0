// The cached-CA-certificate messages and the synchronisation of the trust
// store with a loopback content manager.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CaSyncPeer.h"
#include "PKCS12TestPki.h"
#include "TlsTestPki.h"
#include "TestSupport.h"
#include "TokenBytes.h"
#include "core/ProviderConfiguration.h"
#include "keys/CACacheMessage.h"
#include "keys/CATrustStoreSync.h"
#include "keys/OpenSSLCertManager.h"

namespace {

using p12test::makeCert;
using p12test::makeKey;
using vsktest::CaSyncPeer;
using Result = CACacheMessage::Result;

// Names for four chains: the installation's own CA and identity, a partner CA that the test peers
// serve, and two foreign CAs that no peer here serves.
const p12test::NameParts kCA = {{"C", "CA"}, {"O", "Example"}, {"CN", "Installation CA"}};
const p12test::NameParts kIdentity = {{"C", "CA"}, {"O", "Example"}, {"CN", "server one"}};
const p12test::NameParts kPartnerCA = {{"C", "CA"}, {"O", "Partner"}, {"CN", "Partner CA"}};
const p12test::NameParts kPartner = {{"C", "CA"}, {"O", "Partner"}, {"CN", "partner host"}};
const p12test::NameParts kForeignCA = {{"C", "CA"}, {"O", "Elsewhere"}, {"CN", "Foreign CA"}};
const p12test::NameParts kStranger = {{"C", "CA"}, {"O", "Elsewhere"}, {"CN", "stranger"}};
const p12test::NameParts kOtherForeignCA = {{"C", "CA"}, {"O", "Further"}, {"CN", "Other Foreign CA"}};
const p12test::NameParts kOtherStranger = {{"C", "CA"}, {"O", "Further"}, {"CN", "other stranger"}};

// i2d_X509 allocates out, which is freed after its bytes are copied. A negative length yields an
// empty string.
std::string der(X509* cert) {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return s;
}

// Expected bytes are assembled by hand: 0x02, the type byte, a four-byte length, and the
// authenticator over those first two bytes. Then come 0x0C, a four-byte length and the digest
// name, and finally 0x07, a length byte of 5 and en_US. Both request types and both digests share
// this layout.
TEST(CACacheMessageTest, RequestIsLaidOutAndAuthenticated) {
    for (const char* digest : {"SHA1", "SHA-256"}) {
        SCOPED_TRACE(digest);
        for (uint8_t type : {CACacheMessage::kFreshnessRequest, CACacheMessage::kGetRequest}) {
            std::vector<uint8_t> out;
            ASSERT_TRUE(CACacheMessage::makeMsgReq("pw", type, digest, out));
            const std::string auth = CaSyncPeer::authenticator(digest, "pw", std::string("\x02", 1) + char(type));
            const std::string expected = std::string("\x02", 1) + char(type) + vsktest::le32(auth.size()) + auth +
                                         "\x0C" + vsktest::le32(std::strlen(digest)) + digest + "\x07\x05" + "en_US";
            EXPECT_EQ(std::string(out.begin(), out.end()), expected);
        }
    }
    std::vector<uint8_t> out;
    // MD5 is not accepted as a digest, so makeMsgReq returns false.
    EXPECT_FALSE(CACacheMessage::makeMsgReq("pw", 1, "MD5", out));
}

std::string b64(const std::string& bytes) { return vsktest::base64(bytes); }

// Every answer is base64 text parsed with the password pw. Each case names the Result expected and
// how many certificates a get answer must leave.
TEST(CACacheMessageTest, AnswersAreAcceptedOnlyWhole) {
    ProviderConfiguration::initialiseCrypto();
    auto key = makeKey();
    auto ca = makeCert(kCA, kCA, "1", key.get(), key.get(), true);
    const std::string cert = der(ca.get());
    // fresh3 carries freshness 7. Version 2 messages are built with an empty digest name, as in
    // get2 and the "freshness v2" case.
    const std::string fresh3 = CaSyncPeer::freshnessMessage(3, 7, "pw", "SHA-256");
    const std::string get3 = CaSyncPeer::getMessage(3, {cert, cert, cert}, "pw", "SHA-512");
    const std::string get2 = CaSyncPeer::getMessage(2, {cert}, "pw", "");
    // A run whose second length reaches past the element's end.
    std::string cut = CaSyncPeer::getMessage(2, {cert}, "pw", "");
    // The four length bytes in front of the last certificate are overwritten with the
    // certificate's size plus one, so the declared run ends one byte past the element.
    cut.replace(cut.size() - cert.size() - 4, 4, vsktest::le32(static_cast<uint32_t>(cert.size() + 1)));
    // One certificate more than kMaxCertificates, so the parser must refuse the whole answer.
    std::vector<std::string> many(CACacheMessage::kMaxCertificates + 1, cert);

    struct Case {
        const char* name;
        bool get;
        std::string text;  // base64 of the message
        Result expected;
        size_t certificates;
    };
    // Some outcomes are not obvious. An empty text fails as BadVersion, not NotBase64. A v2 header
    // on a v3 body, which still has its digest name, is Malformed. A get answer offered as a
    // freshness answer is Malformed, not BadAuthenticator.
    const Case cases[] = {
        {"freshness v3", false, b64(fresh3), Result::Ok, 0},
        {"freshness v2", false, b64(CaSyncPeer::freshnessMessage(2, 7, "pw", "")), Result::Ok, 0},
        {"freshness, other password", false, b64(CaSyncPeer::freshnessMessage(3, 7, "other", "SHA-256")),
         Result::BadAuthenticator, 0},
        {"freshness, value changed", false, b64(fresh3.substr(0, fresh3.size() - 1) + "\x08"),
         Result::BadAuthenticator, 0},
        {"version 4", false, b64("\x04" + fresh3.substr(1)), Result::BadVersion, 0},
        {"server error", false, b64(CaSyncPeer::errorMessage(3, "down")), Result::ServerError, 0},
        {"not base64", false, "!!!!", Result::NotBase64, 0},
        {"empty", false, "", Result::BadVersion, 0},
        {"digest name in v2", false, b64("\x02" + fresh3.substr(1)), Result::Malformed, 0},
        {"trailing tag", false, b64(fresh3 + "\x08"), Result::Malformed, 0},
        {"unknown tag", false, b64(fresh3 + std::string("\x05\0\0\0\0", 5)), Result::Malformed, 0},
        {"get authenticator in freshness", false, b64(get2), Result::Malformed, 0},
        {"get v3, three certificates", true, b64(get3), Result::Ok, 3},
        {"get v2", true, b64(get2), Result::Ok, 1},
        {"get, other password", true, b64(CaSyncPeer::getMessage(3, {cert}, "x", "SHA1")), Result::BadAuthenticator,
         0},
        {"get, length past the end", true, b64(cut), Result::Malformed, 0},
        {"get, too many certificates", true, b64(CaSyncPeer::getMessage(3, many, "pw", "SHA1")), Result::Malformed, 0},
        {"get, not DER", true, b64(CaSyncPeer::getMessage(3, {"0123"}, "pw", "SHA1")), Result::Malformed, 0},
        {"get, unknown digest", true, b64(CaSyncPeer::getMessage(3, {cert}, "pw", "MD5")), Result::Malformed, 0},
        {"get error", true, b64(CaSyncPeer::errorMessage(2, "down")), Result::ServerError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.get) {
            std::vector<vsk::UniquePtr<X509>> certs;
            // certs must stay empty on every failure, so a refused answer yields no certificates.
            EXPECT_EQ(CACacheMessage::parseGetResp(c.text, "pw", false, certs), c.expected);
            EXPECT_EQ(certs.size(), c.certificates);
        } else {
            // freshness starts at 99 so a failed parse can be seen to leave it unchanged. Only an
            // Ok answer writes the peer's 7.
            uint32_t freshness = 99;
            EXPECT_EQ(CACacheMessage::parseFreshnessResp(c.text, "pw", false, freshness), c.expected);
            EXPECT_EQ(freshness, c.expected == Result::Ok ? 7u : 99u);
        }
    }
}

// An installation whose keystore trusts its own CA; the content manager
// also knows a partner's CA.
class CASyncTest : public ::testing::Test {
protected:
    // Three chains are built: ca signs identity, partnerCA signs partner, and the two foreign CAs
    // sign stranger and otherStranger. idKey is reused under each issuer. The keystore holds only
    // ca and identity, so partner becomes trusted only after a sync brings partnerCA in.
    void SetUp() override {
        ProviderConfiguration::initialiseCrypto();
        caKey = makeKey();
        ca = makeCert(kCA, kCA, "1", caKey.get(), caKey.get(), true);
        idKey = makeKey();
        identity = makeCert(kIdentity, kCA, "2", idKey.get(), caKey.get());
        partnerCaKey = makeKey();
        partnerCA = makeCert(kPartnerCA, kPartnerCA, "3", partnerCaKey.get(), partnerCaKey.get(), true);
        partner = makeCert(kPartner, kPartnerCA, "4", idKey.get(), partnerCaKey.get());
        foreignKey = makeKey();
        foreignCA = makeCert(kForeignCA, kForeignCA, "5", foreignKey.get(), foreignKey.get(), true);
        stranger = makeCert(kStranger, kForeignCA, "6", idKey.get(), foreignKey.get());
        otherForeignCA = makeCert(kOtherForeignCA, kOtherForeignCA, "7", foreignKey.get(), foreignKey.get(), true);
        otherStranger = makeCert(kOtherStranger, kOtherForeignCA, "8", idKey.get(), foreignKey.get());
        keystore = install.path("configuration/identity.p12");
        ASSERT_TRUE(p12test::writeP12(keystore, {{ca.get(), caKey.get(), "ca"}, {identity.get(), idKey.get(), "encryption"}},
                                      "ks-pass"));
    }

    // ASSERT_* inside a void helper returns only from the helper, so a failed setup does not stop
    // the calling test.
    void configure(OpenSSLCertManager& manager, const std::string& url) {
        ASSERT_EQ(manager.setCAKeystore(keystore, "ks-pass", false).code(), 0);
        ASSERT_EQ(manager.setAutoCaInfo(url, false, "", false).code(), 0);
        manager.setRemoteTimeout(10);
    }

    vsktest::TempInstall install;
    vsk::UniquePtr<EVP_PKEY> caKey, idKey, partnerCaKey, foreignKey;
    vsk::UniquePtr<X509> ca, identity, partnerCA, partner, foreignCA, stranger, otherForeignCA, otherStranger;
    std::string keystore;
};

TEST_F(CASyncTest, UnknownIssuerTriggersOneSyncAndFreshnessIsRemembered) {
    CaSyncPeer peer({}, {partnerCA.get()});
    ASSERT_TRUE(peer.ok());
    OpenSSLCertManager manager;
    configure(manager, peer.url());

    // The first question about partner costs one freshness request and one get, and writes a sync
    // file beside the keystore. The repeat at the next check is answered locally.
    EXPECT_TRUE(manager.isCertificateTrusted(partner.get()));
    EXPECT_EQ(peer.freshnessRequests(), 1);
    EXPECT_EQ(peer.getRequests(), 1);
    EXPECT_TRUE(vsktest::fileExists(install.path("configuration/signkeypair/jCAKeystore.sync")));
    EXPECT_TRUE(manager.isCertificateTrusted(partner.get()));
    EXPECT_EQ(peer.freshnessRequests(), 1) << "trusted locally now";

    // Unknown to the content manager too: one freshness question, no download
    // while the content manager has not moved on.
    EXPECT_FALSE(manager.isCertificateTrusted(stranger.get()));
    EXPECT_EQ(peer.freshnessRequests(), 2);
    EXPECT_EQ(peer.getRequests(), 1);
    // Raising the peer's freshness makes a later question about an unknown issuer lead to a
    // download.
    peer.setFreshness(2);
    // The same unknown issuer within the minute is not asked about again.
    EXPECT_FALSE(manager.isCertificateTrusted(stranger.get()));
    EXPECT_EQ(peer.freshnessRequests(), 2);
    // Another unknown issuer is; the content manager has moved on.
    EXPECT_FALSE(manager.isCertificateTrusted(otherStranger.get()));
    // otherStranger triggers a freshness request and, because the freshness has moved on, a get.
    // The get brings no CA for it, so it stays untrusted.
    EXPECT_EQ(peer.freshnessRequests(), 3);
    EXPECT_EQ(peer.getRequests(), 2);
    // No request was refused by the peer, so every request matched its password.
    EXPECT_EQ(peer.refusedRequests(), 0);

    // The keystore file holds the partner's CA: another process trusts it without asking.
    OpenSSLCertManager other;
    ASSERT_EQ(other.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    EXPECT_TRUE(other.isCertificateTrusted(partner.get()));
}

// Questions about one unknown issuer, one after another or at once, make
// one exchange within the minute, failed or fruitless; another content
// manager is asked on its own.
TEST_F(CASyncTest, UnknownIssuerCostsOneExchangePerMinute) {
    CaSyncPeer::Options error;
    error.errorReply = true;
    // The same checks run once against a peer that finds nothing and once against a peer that
    // replies with an error.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "sync fails" : "sync finds nothing");
        CaSyncPeer peer(failing ? error : CaSyncPeer::Options(), {partnerCA.get()});
        OpenSSLCertManager manager;
        configure(manager, peer.url());
        // Four threads ask about stranger at once, and a fifth question follows on this thread.
        // Together they cost one freshness request.
        std::vector<std::thread> askers;
        for (int i = 0; i < 4; ++i)
            askers.emplace_back([&] { EXPECT_FALSE(manager.isCertificateTrusted(stranger.get())); });
        for (auto& asker : askers) asker.join();
        EXPECT_FALSE(manager.isCertificateTrusted(stranger.get()));
        EXPECT_EQ(peer.freshnessRequests(), 1);

        CaSyncPeer second(failing ? error : CaSyncPeer::Options(), {partnerCA.get()});
        // After the url is switched, the second peer is asked even though stranger was asked about
        // within the minute. The first peer sees no further requests.
        ASSERT_EQ(manager.setAutoCaInfo(second.url(), false, "", false).code(), 0);
        EXPECT_FALSE(manager.isCertificateTrusted(stranger.get()));
        EXPECT_EQ(second.freshnessRequests(), 1);
        EXPECT_EQ(peer.freshnessRequests(), 1);
    }
}

// Over TLS: a content manager whose certificate chains to the transport
// bundle's CA is synchronised with; one whose CA is unknown is refused in the
// handshake and nothing is asked.
TEST_F(CASyncTest, SynchronisesOverTlsWithATrustedServerOnly) {
    ::mkdir(install.path("pki").c_str(), 0700);
    ::mkdir(install.path("other").c_str(), 0700);
    // Two separate PKIs are made. The transport bundle holds only pki's CA, so a server presenting
    // other's certificate fails the handshake.
    const auto pki = vsktest::TlsTestPki::make(install.path("pki"));
    const auto other = vsktest::TlsTestPki::make(install.path("other"), "Unknown CA");
    vsktest::writeFileText(install.path("configuration/transport-ca.pem"), vsktest::readFileText(pki.caPem));
    vsktest::TlsServerContext trusted(pki), untrusted(other);
    CaSyncPeer::Options overUnknown, overTrusted;
    overUnknown.tls = untrusted.get();
    overTrusted.tls = trusted.get();
    // The keystore text is kept to show that neither a refused handshake nor a successful sync
    // leaves a byte changed in the refused case.
    const std::string before = vsktest::readFileText(keystore);
    {
        CaSyncPeer peer(overUnknown, {partnerCA.get()});
        ASSERT_EQ(peer.url().rfind("https://", 0), 0u);
        OpenSSLCertManager manager;
        configure(manager, peer.url());
        EXPECT_FALSE(manager.isCertificateTrusted(partner.get()));
        // The server notes the refused handshake on its own thread.
    for (int i = 0; i < 100 && peer.failedHandshakes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above waits up to 100 times 50 ms, five seconds in all, for the server thread to
    // count the failure.
    EXPECT_GE(peer.failedHandshakes(), 1);
        // No request of any kind reached the peer after the refused handshake.
        EXPECT_EQ(peer.freshnessRequests() + peer.getRequests() + peer.refusedRequests(), 0);
        EXPECT_TRUE(vsktest::readFileText(keystore) == before) << "the keystore file changed";
    }
    CaSyncPeer peer(overTrusted, {partnerCA.get()});
    OpenSSLCertManager manager;
    configure(manager, peer.url());
    EXPECT_TRUE(manager.isCertificateTrusted(partner.get()));
    // Over a trusted TLS connection, the exchange matches the plain case: one freshness request
    // and one get.
    EXPECT_EQ(peer.freshnessRequests(), 1);
    EXPECT_EQ(peer.getRequests(), 1);
    EXPECT_EQ(peer.failedHandshakes(), 0);
}

TEST_F(CASyncTest, RefusedAnswersChangeNothing) {
    struct Case {
        const char* name;
        CaSyncPeer::Options options;
        int gets;
    };
    // signingPassword changes the password the peer signs its answers with. password changes the
    // password the peer expects in requests.
    CaSyncPeer::Options otherPassword;
    otherPassword.signingPassword = "not the installation's";
    CaSyncPeer::Options error;
    error.errorReply = true;
    CaSyncPeer::Options wrongRequestPassword;
    wrongRequestPassword.password = "expects another";
    const Case cases[] = {
        {"answer signed with another password", otherPassword, 0},
        {"server error", error, 0},
        {"request made with another password", wrongRequestPassword, 0},
    };
    const std::string before = vsktest::readFileText(keystore);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaSyncPeer peer(c.options, {partnerCA.get()});
        OpenSSLCertManager manager;
        configure(manager, peer.url());
        // In every case, partner stays untrusted, no get is made, and the keystore file stays byte
        // for byte as it was.
        EXPECT_FALSE(manager.isCertificateTrusted(partner.get()));
        EXPECT_EQ(peer.getRequests(), c.gets);
        EXPECT_TRUE(vsktest::readFileText(keystore) == before) << "the keystore file changed";
    }
    // A version 2 answer with the right password is taken in.
    CaSyncPeer::Options v2;
    v2.version = 2;
    CaSyncPeer peer(v2, {partnerCA.get()});
    OpenSSLCertManager manager;
    configure(manager, peer.url());
    EXPECT_TRUE(manager.isCertificateTrusted(partner.get()));
}

// The syncing thread asking again gets -13 at once; another thread waits for
// the running sync and then makes its own freshness check, which finds
// nothing new to download.
TEST_F(CASyncTest, SyncingThreadIsRefusedOthersWait) {
    CaSyncPeer peer({}, {partnerCA.get()});
    // The sync object is driven directly. Its update callback receives the downloaded certificates
    // and returns true to accept them.
    CATrustStoreSync sync;
    int32_t nested = 0, waited = -1;
    std::thread other;
    // The callback runs while the first sync is still in progress. From inside it, a nested call
    // on the same thread returns at once, and a second thread is started that has to wait for this
    // sync to finish.
    auto update = [&](std::vector<vsk::UniquePtr<X509>>& certificates) {
        EXPECT_EQ(certificates.size(), 1u);
        nested = sync._refreshCAStoreFromCM(peer.url(), "kvrtwe", [](auto&) { return true; });
        other = std::thread([&] { waited = sync._refreshCAStoreFromCM(peer.url(), "kvrtwe", [](auto&) { return true; }); });
        return true;
    };
    // other is joined only after the outer sync returns 0, so waited is read once the second
    // thread has finished its own call.
    EXPECT_EQ(sync._refreshCAStoreFromCM(peer.url(), "kvrtwe", update), 0);
    other.join();
    EXPECT_EQ(nested, -13);
    EXPECT_EQ(waited, 0);
    // The local freshness is now 1. The waiting thread's freshness request found the same value,
    // so it downloaded nothing: two freshness requests, one get.
    EXPECT_EQ(sync._getLocalFreshness(), 1u);
    EXPECT_EQ(peer.freshnessRequests(), 2);
    EXPECT_EQ(peer.getRequests(), 1) << "the waiting thread ran after the first sync had recorded the freshness";
}

}  // namespace
