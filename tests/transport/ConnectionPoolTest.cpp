// The connection pool against a loopback TLS server: reuse, idle time-out,
// forceNew, plain sockets, and the transport configuration file.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <thread>

#include "TestSupport.h"
#include "TransportPeers.h"
#include "transport/RVTKConnectionPool.h"
#include "transport/RVTKSocket.h"

using vsktest::LoopbackServer;
using vsktest::TestCertificate;

namespace {
// Options text passed to getConnection for every TLS connection in this file;
// ForceNewAlwaysConnects puts "forceNew" in front of it to ask for a fresh socket.
const char kDocument[] =
    "<sessionConfigDocument>\n<serviceID>VSKCRYPTO</serviceID>\n<ForceSSLStatus>ON</ForceSSLStatus></sessionConfigDocument>";

class ConnectionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_ca = vsktest::makeTestCa("pool test CA");
        m_certificate = vsktest::makeTestServer(m_ca, "DNS:localhost,IP:127.0.0.1");
        // sk_X509_free below frees only the stack and not the certificate, which m_ca still owns.
        // So VSK_SetTrustAnchors has to take what it needs before it returns.
        STACK_OF(X509)* stack = sk_X509_new_null();
        sk_X509_push(stack, m_ca.certificate.get());
        DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(stack);
        sk_X509_free(stack);
        m_server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, &m_certificate);
        // An ASSERT in SetUp ends the test before its body runs if the server could not start.
        ASSERT_TRUE(m_server);
    }
    // Clears the process-wide anchors so no later test inherits this CA.
    void TearDown() override { DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(nullptr); }

    // Kind 1 is the kind used against the TLS server. PlainSocketsAreNeverReused passes 0 for a
    // plain server.
    RavbusTKSocket* get(RVTKConnectionPool& pool, const std::string& options = kDocument, int kind = 1) {
        return pool.getConnection(kind, "localhost", m_server->port(), options.c_str());
    }
    // Pool key the connections are expected to carry: host and port joined by a colon, e.g.
    // "localhost:40123" for port 40123.
    std::string key() const { return "localhost:" + std::to_string(m_server->port()); }

    vsktest::TempInstall m_install;
    TestCertificate m_ca, m_certificate;
    std::unique_ptr<LoopbackServer> m_server;
};
}  // namespace

// With nothing idle, two gets make two connections. After both are released, the next two gets
// return the same objects in release order, first then second. Only the third get opens a new
// connection.
TEST_F(ConnectionPoolTest, ReleasedSocketsAreReusedThenANewOneIsMade) {
    RVTKConnectionPool pool;
    RavbusTKSocket* first = get(pool);
    RavbusTKSocket* second = get(pool);
    EXPECT_EQ(m_server->accepted(), 2);
    EXPECT_EQ(first->getConnectionName(), key());
    // The pool marks each socket it hands out with pooled flag 1. Use counter 1 below is checked
    // after one hand-out and one release.
    EXPECT_EQ(first->getPooledFlag(), 1);
    pool.releaseConnection(first);
    pool.releaseConnection(second);
    EXPECT_EQ(pool.idleCount(key()), 2u);
    EXPECT_EQ(first->getUseCounter(), 1);

    RavbusTKSocket* again1 = get(pool);
    RavbusTKSocket* again2 = get(pool);
    EXPECT_EQ(again1, first);
    EXPECT_EQ(again2, second);
    EXPECT_EQ(m_server->accepted(), 2);
    RavbusTKSocket* third = get(pool);
    EXPECT_EQ(m_server->accepted(), 3);
    for (RavbusTKSocket* socket : {again1, again2, third}) {
        // A pooled socket's release hands it back to the process pool (next test), so the flag is
        // cleared first to keep these out of it.
        socket->clearPooledFlag();
        socket->release();  // no longer pooled: destroyed
    }
}

TEST_F(ConnectionPoolTest, ReleaseGivesPooledSocketsToTheProcessPool) {
    // The factory returns the same pool pointer on every call. socket->release() on a pooled
    // socket returns it there, so the next getConnection gives back the same object without a
    // second accept.
    RavbusTKConnectionPool* pool = RVTKConnectionPoolFactory::getInstance();
    ASSERT_EQ(pool, RVTKConnectionPoolFactory::getInstance());
    RavbusTKSocket* socket = pool->getConnection(1, "localhost", m_server->port(), kDocument);
    socket->release();
    EXPECT_EQ(pool->getConnection(1, "localhost", m_server->port(), kDocument), socket);
    EXPECT_EQ(m_server->accepted(), 1);
    // Without this the socket would stay idle in the shared pool and be handed to later tests.
    socket->clearPooledFlag();
    socket->release();
}

TEST_F(ConnectionPoolTest, IdleSocketPastTheTimeOutIsClosed) {
    RVTKConnectionPool pool;
    // A 50 ms idle time-out. After the 120 ms sleep the released socket is past it, so the next
    // get drops it (idle count 0) and connects again (accepted 2).
    pool.setConnectionTimeout(50);
    pool.releaseConnection(get(pool));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    RavbusTKSocket* socket = get(pool);
    EXPECT_EQ(m_server->accepted(), 2);
    EXPECT_EQ(pool.idleCount(key()), 0u);
    pool.releaseConnection(socket);
}

TEST_F(ConnectionPoolTest, SocketClosedByThePeerIsNotReused) {
    RVTKConnectionPool pool;
    pool.releaseConnection(get(pool));
    // The server closes its side; the 100 ms pause lets that close reach the client before the
    // pool checks its idle socket.
    m_server->closeConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RavbusTKSocket* socket = get(pool);
    EXPECT_EQ(m_server->accepted(), 2);
    pool.releaseConnection(socket);
}

TEST_F(ConnectionPoolTest, ForceNewAlwaysConnects) {
    RVTKConnectionPool pool;
    pool.releaseConnection(get(pool));
    // The idle socket is left alone (idle count 1) and a second connection is made. Releasing the
    // forced one adds it to the same key, giving 2.
    RavbusTKSocket* forced = get(pool, std::string("forceNew") + kDocument);
    EXPECT_EQ(m_server->accepted(), 2);
    EXPECT_EQ(pool.idleCount(key()), 1u);
    pool.releaseConnection(forced);
    EXPECT_EQ(pool.idleCount(key()), 2u);
}

TEST_F(ConnectionPoolTest, ByUrlUsesTheAuthorityAsKey) {
    RVTKConnectionPool pool;
    const std::string url = "https://localhost:" + std::to_string(m_server->port()) + "/cm/x";
    // The URL overload keys by the authority only, so the path /cm/x has no effect and the name
    // equals key().
    RavbusTKSocket* socket = pool.getConnection(1, url.c_str(), kDocument);
    EXPECT_EQ(socket->getConnectionName(), key());
    pool.releaseConnection(socket);
    EXPECT_EQ(pool.getConnection(1, url.c_str(), kDocument), socket);
    pool.releaseConnection(socket);
    // Both a URL with no path after the authority and port 0 are expected to throw DUXAssertError.
    EXPECT_THROW(pool.getConnection(1, "https://localhost:1", kDocument), DUXAssertError);
    EXPECT_THROW(pool.getConnection(1, "localhost", 0, kDocument), DUXAssertError);
}

// Kind 0 with empty options opens plain TCP. A released plain socket is not kept, so the second
// get causes a second accept on the plain server.
TEST_F(ConnectionPoolTest, PlainSocketsAreNeverReused) {
    auto plain = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo);
    ASSERT_TRUE(plain);
    RVTKConnectionPool pool;
    RavbusTKSocket* socket = pool.getConnection(0, "127.0.0.1", plain->port(), "");
    pool.releaseConnection(socket);
    RavbusTKSocket* next = pool.getConnection(0, "127.0.0.1", plain->port(), "");
    EXPECT_EQ(plain->waitForAccepted(2), 2);
    pool.releaseConnection(next);
}

// Each case uses a new temporary install, optionally with configuration/RavbusTK_Config.xml, and
// builds a pool. The expected values take the first matching element anywhere in the file, e.g. 7
// from the nested element ahead of 8. They fall back to 25000 and false for no file, an empty
// file, an empty element, or an unclosed root element.
TEST(ConnectionPoolConfiguration, FirstElementOrDefaults) {
    struct Case {
        const char* content;  // nullptr: no file
        int64_t timeout;
        bool noDelay;
    } cases[] = {
        {nullptr, 25000, false},
        {"<RavbusTK><RAVBUSTK_CONNECTION_TIMEOUT>1234</RAVBUSTK_CONNECTION_TIMEOUT>"
         "<RAVBUSTK_SOCKET_TCP_NODELAY>1</RAVBUSTK_SOCKET_TCP_NODELAY></RavbusTK>",
         1234, true},
        {"<a><b><RAVBUSTK_CONNECTION_TIMEOUT>7</RAVBUSTK_CONNECTION_TIMEOUT></b>"
         "<RAVBUSTK_CONNECTION_TIMEOUT>8</RAVBUSTK_CONNECTION_TIMEOUT></a>",
         7, false},
        {"<a><RAVBUSTK_CONNECTION_TIMEOUT></RAVBUSTK_CONNECTION_TIMEOUT>"
         "<RAVBUSTK_SOCKET_TCP_NODELAY>0</RAVBUSTK_SOCKET_TCP_NODELAY></a>",
         25000, false},
        {"<a><RAVBUSTK_CONNECTION_TIMEOUT>99</RAVBUSTK_CONNECTION_TIMEOUT>", 25000, false},
        {"", 25000, false},
    };
    for (const Case& c : cases) {
        vsktest::TempInstall install;
        // Resets the process-wide flag so a true left by an earlier case can't make a later case
        // pass.
        RavbusTKSocket::setTcpNoDelay(false);
        if (c.content) vsktest::writeFileText(install.path("configuration/RavbusTK_Config.xml"), c.content);
        RVTKConnectionPool pool;
        EXPECT_EQ(pool.getConnectionTimeout(), c.timeout) << (c.content ? c.content : "(none)");
        EXPECT_EQ(RavbusTKSocket::getTcpNoDelay(), c.noDelay) << (c.content ? c.content : "(none)");
    }
    // Leaves the process flag off for the tests that follow.
    RavbusTKSocket::setTcpNoDelay(false);
}
