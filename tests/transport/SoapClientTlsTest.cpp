// Both clients over TLS to a loopback server whose certificate a test CA
// issued: the exchange works when the transport trusts that CA, and fails
// (-13, with the automatic CA's message) when it trusts another one.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <sys/stat.h>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "TlsTestPki.h"
#include "transport/AutoCAClient.h"
#include "transport/ContentManagerRequest.h"
#include "transport/DUXCrypto.h"

namespace {

using vsktest::ScriptedServer;

// Each test gets two independent test CAs in a temporary install, and the TLS server always
// presents a certificate from m_pki.
class SoapClientTls : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(m_install.path("pki").c_str(), 0700);
        ::mkdir(m_install.path("other").c_str(), 0700);
        m_pki = vsktest::TlsTestPki::make(m_install.path("pki"));
        m_other = vsktest::TlsTestPki::make(m_install.path("other"), "Another CA");
        m_server = std::make_unique<vsktest::TlsServerContext>(m_pki);
    }
    // Resetting to no anchors keeps one test's trust from reaching the next.
    void TearDown() override { trust(std::string()); }

    // Makes the transport trust exactly the CA in `caPem` (none for "").
    static void trust(const std::string& caPem) {
        // An empty stack is passed when caPem is empty, which leaves the transport with no trust
        // anchors.
        STACK_OF(X509)* anchors = sk_X509_new_null();
        if (!caPem.empty()) {
            X509* ca = vsktest::readCertificate(caPem);
            // As this is a void function, a failed assertion returns from trust only; the test
            // body still runs.
            ASSERT_NE(ca, nullptr);
            sk_X509_push(anchors, ca);
        }
        // The local stack and its certificates are freed right after this call.
        DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(anchors);
        sk_X509_pop_free(anchors, X509_free);
    }

    ScriptedServer::Handler tlsAnswer(const std::string& answer) {
        // The handler captures this, so it relies on the fixture's m_server still existing
        // whenever a connection is served.
        return [this, answer](ScriptedServer::Connection& c) { m_server->serveOnce(c.fd(), answer); };
    }

    vsktest::TempInstall m_install;
    vsktest::TlsTestPki m_pki, m_other;
    std::unique_ptr<vsktest::TlsServerContext> m_server;
};

TEST_F(SoapClientTls, ExchangesWithATrustedServer) {
    trust(m_pki.caPem);
    std::vector<std::string> requests;
    // serveOnce returns the decrypted request, collected here so the plain-text headers can be
    // checked after the TLS exchange.
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        requests.push_back(m_server->serveOnce(c.fd(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"));
    });
    std::string response;
    AutoCAClient client(server.base("https") + "/bi/dispatch/ca", "");
    ASSERT_TRUE(client.getEndpoint().secure);
    EXPECT_EQ(client.exchange(client.buildHeader(4), "<a/>", response), 0) << client.getLastError().format();
    EXPECT_EQ(response, "secure");

    ContentManagerRequest request(server.base("https") + "/bi/cm");
    request.setBody("<b/>");
    EXPECT_EQ(request.send(response), 0);
    EXPECT_EQ(response, "secure");
    server.stop();
    ASSERT_EQ(requests.size(), 2u);
    // rfind with position 0 is a prefix check; the dispatch path makes the automatic-CA client use
    // the finder action over TLS too.
    EXPECT_EQ(requests[0].rfind("POST /bi/dispatch/ca HTTP/1.1\r\nSOAPAction: \"http://www.vskprovider.example/"
                                "schemas/autoCAFinder/1\"\r\nhost: 127.0.0.1\r\n",
                                0),
              0u)
        << requests[0];
    EXPECT_EQ(requests[1].rfind("POST /bi/cm HTTP/1.1\r\nhost: 127.0.0.1\r\n", 0), 0u) << requests[1];
}

TEST_F(SoapClientTls, RefusesAServerFromAnotherCA) {
    // Trusting only the other CA makes verification of the server's certificate fail.
    trust(m_other.caPem);
    ScriptedServer server(tlsAnswer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"));
    std::string response;
    AutoCAClient client(server.base("https") + "/bi/ca", "");
    // A TLS verification failure ends like any network fault: -13, the usual error id and an empty
    // response.
    EXPECT_EQ(client.exchange(client.buildHeader(4), "<a/>", response), -13);
    EXPECT_EQ(client.getLastError().getId(), 0x9575D624u);
    EXPECT_EQ(response, "");
    ContentManagerRequest request(server.base("https") + "/bi/cm");
    request.setBody("<b/>");
    EXPECT_EQ(request.send(response), -13);
}

}  // namespace
