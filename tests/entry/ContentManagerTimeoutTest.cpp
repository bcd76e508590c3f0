// What a host sees through the table when the content manager stays silent
// while a CSK store is set up: set-info fails with -13 and the read time-out's
// message in its error document, and no further content manager is asked.
// Runs in this process (not through dlopen) so that the certificate manager's
// read time-out can be shortened: a host would wait 60 seconds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../keys/PKCS12TestPki.h"
#include "ContentManagerPeer.h"
#include "TestSupport.h"
#include "core/ProviderConfiguration.h"
#include "keys/OpenSSLCertManager.h"
#include "vsk/provider.h"

namespace {

const p12test::NameParts kCA = {{"C", "CA"}, {"O", "Example"}, {"CN", "Root"}};
const p12test::NameParts kIdentity = {{"C", "CA"}, {"O", "Example"}, {"CN", "host1"}};

TEST(ContentManagerTimeoutTest, SilentContentManagerGivesTheHostMinus13WithTheTimeOutMessageAndNoFailover) {
    vsktest::TempInstall install;
    ProviderConfiguration::initialiseCrypto();
    auto caKey = p12test::makeRsaKey(), idKey = p12test::makeRsaKey();
    auto ca = p12test::makeCert(kCA, kCA, "1", caKey.get(), caKey.get(), true);
    auto identity = p12test::makeCert(kIdentity, kCA, "2", idKey.get(), caKey.get());
    const std::string keystore = install.path("configuration/identity.p12");
    ASSERT_TRUE(p12test::writeP12(keystore, {{ca.get(), caKey.get(), "ca"}, {identity.get(), idKey.get(), "encryption"}},
                                  "ks-pass"));

    vsktest::ContentManagerPeer silent(p12test::certPem(ca.get()), 60), next(p12test::certPem(ca.get()));
    ASSERT_TRUE(silent.ok() && next.ok());
    silent.addKey("aes-256-cbc", std::string(32, 's'));
    next.addKey("aes-256-cbc", std::string(32, 'n'));
    silent.setFault(vsktest::ContentManagerPeer::Fault::Silent);
    OpenSSLCertManager::getInstance().setRemoteTimeout(2);

    ProviderInterface t{};
    ASSERT_EQ(GetInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&t)), 0);
    char* error = nullptr;
    ASSERT_EQ(t.ProviderInitialize(nullptr, malloc, &error), 0);
    ProviderSessionHandle s = nullptr;
    ASSERT_EQ(t.ProviderOpenSession(&s, &error), 0);
    const std::string store = install.path("configuration/csk.store");
    const std::string document =
        "<setInfoDocument><action>CSKHMAC</action>"
        "<identities><identity><signing><subject>C=CA, O=Example, CN=host1</subject></signing></identity></identities>"
        "<caInfo><ca><file>" + keystore + "</file><keyInfo><password><value>ks-pass</value></password></keyInfo></ca>"
        "</caInfo><productLocale>en-us</productLocale>"
        "<configuration><peerURIs><peerURI>" + silent.uri() + "</peerURI><peerURI>" + next.uri() +
        "</peerURI></peerURIs></configuration>"
        "<csk><file>" + store + "</file><cached>true</cached><lifetime>30</lifetime>"
        "<password><value>store-pass</value></password></csk></setInfoDocument>";
    EXPECT_EQ(t.ProviderSetInfoDocument(s, document.c_str(), &error), VSK_E_CRYPTO);
    ASSERT_NE(error, nullptr);
    const std::string text = error;
    std::free(error);
    error = nullptr;
    EXPECT_NE(text.find("VSK-957E2B6E"), std::string::npos) << text;
    EXPECT_NE(text.find(silent.uri()), std::string::npos) << text;
    EXPECT_EQ(silent.requestCount(), 1u);
    EXPECT_EQ(next.requestCount(), 0u) << "a read time-out ends the failover";
    EXPECT_FALSE(vsktest::fileExists(store));
    EXPECT_EQ(t.ProviderCloseSession(s, &error), 0);
    std::free(error);
}

}  // namespace
