// The secure socket against loopback TLS servers: the trust policy, the
// session document rules, a stalled handshake.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <string>

#include "TestSupport.h"
#include "TransportPeers.h"
#include "transport/RVTKSocket.h"

using vsktest::LoopbackServer;
using vsktest::TestCertificate;

namespace {
// kDocument asks for TLS with ForceSSLStatus ON. kPlainDocument has OFF and another serviceID, yet
// the first test shows it still gets TLS.
const char kDocument[] =
    "<sessionConfigDocument>\n<serviceID>VSKCRYPTO</serviceID>\n<ForceSSLStatus>ON</ForceSSLStatus></sessionConfigDocument>";
const char kPlainDocument[] =
    "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n<ForceSSLStatus>OFF</ForceSSLStatus></sessionConfigDocument>";

class SecureSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_ca = new TestCertificate(vsktest::makeTestCa("transport test CA"));
        s_server = new TestCertificate(vsktest::makeTestServer(*s_ca, "DNS:localhost,IP:127.0.0.1,IP:::1"));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_ca;
    }
    void SetUp() override { trust({s_ca}); }
    void TearDown() override { trust({}); }

    // Installs the given certificates as the process trust anchors; an empty list installs an
    // empty stack. Freeing the stack leaves the certificates to their owners.
    static void trust(std::initializer_list<const TestCertificate*> anchors) {
        STACK_OF(X509)* stack = sk_X509_new_null();
        for (const TestCertificate* anchor : anchors) sk_X509_push(stack, anchor->certificate.get());
        DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(stack);
        sk_X509_free(stack);
    }

    // Writes 12 bytes and reads until the same 12 come back. Any read of 0 fails the test, since
    // these sockets block.
    static void roundTrip(RVTKSocket& socket) {
        const std::string message = "secure hello";
        uint32_t written = 0;
        socket.WriteBuffer(message.data(), static_cast<uint32_t>(message.size()), &written);
        ASSERT_EQ(written, message.size());
        std::string echoed;
        char buffer[64];
        while (echoed.size() < message.size()) {
            uint32_t got = 0;
            socket.ReadBuffer(buffer, sizeof buffer, &got);
            ASSERT_GT(got, 0u);
            echoed.append(buffer, got);
        }
        EXPECT_EQ(echoed, message);
    }

    vsktest::TempInstall m_install;
    static TestCertificate* s_ca;
    static TestCertificate* s_server;
};
TestCertificate* SecureSocketTest::s_ca = nullptr;
TestCertificate* SecureSocketTest::s_server = nullptr;
}  // namespace

TEST_F(SecureSocketTest, TrustedServerIsAcceptedByNameAndByAddress) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, s_server);
    ASSERT_TRUE(server);
    const std::string port = std::to_string(server->port());
    // The certificate names both spellings, so the name check passes for each. The socket reports
    // itself reusable after the exchange.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        RVTKSocket socket;
        socket.open(("https://" + host + ":" + port + "/cm").c_str(), kDocument);
        ASSERT_TRUE(socket.isOpen()) << host;
        roundTrip(socket);
        EXPECT_TRUE(socket.isReusable());
    }
    // ForceSSLStatus OFF still speaks TLS: the TLS server answers.
    RVTKSocket socket;
    // The host name is set apart from the resolved address, so the certificate check sees
    // "localhost" while the connection goes to 127.0.0.1.
    socket.SetServerHostInfo("localhost");
    RVTKSocketAddress address;
    ASSERT_TRUE(DUXCrypto::VSK_ResolveAddress("127.0.0.1", server->port(), &address));
    socket.Open(server->port(), address, kPlainDocument);
    roundTrip(socket);
}

// Three bad certificates: one signed by another CA, one naming other hosts, and one whose validity
// window has already ended. Each is refused for both host spellings, the first message parameter
// names the reason, and the socket stays closed.
TEST_F(SecureSocketTest, UntrustedServersAreRefusedWithTheReason) {
    TestCertificate otherCa = vsktest::makeTestCa("another CA");
    struct Case {
        const char* what;
        TestCertificate certificate;
        const char* reason;
    } cases[] = {
        {"other CA", vsktest::makeTestServer(otherCa, "DNS:localhost,IP:127.0.0.1"), "unknown CA"},
        {"other name", vsktest::makeTestServer(*s_ca, "DNS:elsewhere.example,IP:10.1.2.3"), "name mismatch"},
        {"expired", vsktest::makeTestServer(*s_ca, "DNS:localhost,IP:127.0.0.1", -7200, -3600), "expired"},
    };
    for (const Case& c : cases) {
        auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, &c.certificate);
        ASSERT_TRUE(server);
        for (const std::string host : {"localhost", "127.0.0.1"}) {
            RVTKSocket socket;
            try {
                socket.open(("https://" + host + ":" + std::to_string(server->port()) + "/").c_str(), kDocument);
                ADD_FAILURE() << c.what << " accepted for " << host;
            } catch (const RavbusTKException& e) {
                EXPECT_EQ(e.getMessageId(), 0x6dc16a58u) << c.what;
                ASSERT_EQ(e.getMessage().getParameters().size(), 2u);
                EXPECT_NE(e.getMessage().getParameters()[0].find(c.reason), std::string::npos)
                    << c.what << ": " << e.getMessage().getParameters()[0];
            }
            EXPECT_FALSE(socket.isOpen());
        }
    }
}

TEST_F(SecureSocketTest, InstallationBundleAddsTrust) {
    trust({});
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, s_server);
    ASSERT_TRUE(server);
    const std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
    {
        RVTKSocket socket;
        // With no anchors and no bundle file, the handshake fails.
        EXPECT_THROW(socket.open(url.c_str(), kDocument), RavbusTKException);
    }
    vsktest::writeFileText(m_install.path("configuration/transport-ca.pem"), s_ca->pem());
    trust({});  // a new context reads the bundle
    RVTKSocket socket;
    socket.open(url.c_str(), kDocument);
    roundTrip(socket);
}

TEST_F(SecureSocketTest, OldProtocolVersionsAreRefused) {
    // The server is held to TLS 1.1, and the client refuses the handshake.
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, s_server, TLS1_1_VERSION);
    ASSERT_TRUE(server);
    RVTKSocket socket;
    EXPECT_THROW(socket.open(("https://localhost:" + std::to_string(server->port()) + "/").c_str(), kDocument),
                 RavbusTKException);
}

TEST_F(SecureSocketTest, IPv6Loopback) {
    auto server = LoopbackServer::start(AF_INET6, LoopbackServer::Mode::Echo, s_server);
    if (!server) GTEST_SKIP() << "no IPv6 loopback on this machine";
    RVTKSocket socket;
    socket.open(("https://[::1]:" + std::to_string(server->port()) + "/").c_str(), kDocument);
    roundTrip(socket);
}

// The silent server accepts TCP but never answers the handshake. With a wait of 1 and no callback,
// open fails with "timed out" after at least 900 ms and within 15 seconds.
TEST_F(SecureSocketTest, StalledHandshakeEndsWithinTheWaitTimeOut) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Silent, s_server);
    ASSERT_TRUE(server);
    RVTKSocket socket;
    socket.setWaitCallback(nullptr, nullptr, 1);
    auto started = std::chrono::steady_clock::now();
    try {
        socket.open(("https://127.0.0.1:" + std::to_string(server->port()) + "/").c_str(), kDocument);
        FAIL() << "handshake finished with a silent server";
    } catch (const RavbusTKException& e) {
        EXPECT_EQ(e.getMessageId(), 0x6dc16a58u);
        EXPECT_NE(e.getMessage().getParameters()[0].find("timed out"), std::string::npos)
            << e.getMessage().getParameters()[0];
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(SecureSocketTest, RefusedConnectionThrowsAtOnce) {
    RVTKSocket socket;
    try {
        socket.open(("https://127.0.0.1:" + std::to_string(vsktest::unusedLoopbackPort()) + "/").c_str(), kDocument);
        FAIL();
    } catch (const RavbusTKException& e) {
        EXPECT_EQ(e.getMessageId(), 0x6dc16a58u);
        // A refused TCP connect is reported against VSK_Connect with "refused" in the text.
        EXPECT_EQ(e.getMessage().getParameters()[1], "VSK_Connect");
        EXPECT_NE(e.getMessage().getParameters()[0].find("refused"), std::string::npos);
    }
}

TEST_F(SecureSocketTest, OpenNeedsAValidDocumentAndAnAddress) {
    RVTKSocket socket;
    RVTKSocketAddress address;
    ASSERT_TRUE(DUXCrypto::VSK_ResolveAddress("127.0.0.1", 9, &address));
    try {
        socket.Open(9, address, nullptr);
        FAIL();
    } catch (const DUXAssertError& e) {
        EXPECT_EQ(e.getText(), "DUX_ASSERT(sessionConfigDoc != NULL);");
    }
    EXPECT_THROW(socket.Open(9, address, "</sessionConfigDocument>"), DUXAssertError);
    try {
        socket.Open(0, address, kDocument);
        FAIL();
    } catch (const DUXAssertError& e) {
        EXPECT_EQ(e.getText(), "DUX_ASSERT(m_nPort > 0 && m_nPort < 65536);");
    }
    RVTKClearAddress(address);
    try {
        socket.Open(9, address, kDocument);
        FAIL();
    } catch (const RavbusTKException& e) {
        EXPECT_EQ(e.getMessageId(), 0x6dc4db68u);
        EXPECT_EQ(e.getMessage().getParameters()[0], "255.255.255.255");
        EXPECT_EQ(e.getMessage().getParameters()[1], "9");
    }
    try {
        socket.open("https://host.invalid:443/", kDocument);
        FAIL();
    } catch (const RavbusTKException& e) {
        EXPECT_EQ(e.getMessageId(), 0x6dcf1b68u);
        EXPECT_EQ(e.getMessage().getParameters()[0], "https://host.invalid:443/");
    }
    EXPECT_THROW(socket.Open(443), RavbusTKException);
}

// addProtocolFamily inserts IPv4 or IPv6 for AF_INET or AF_INET6 just before the first closing
// tag, and returns the document unchanged for other families. The validity cases fit a rule that
// the closing tag must start at index 23, the opening tag's length, or later; null is invalid.
TEST(SessionDocument, ProtocolFamilyAndValidity) {
    const std::string document = "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n</sessionConfigDocument>";
    EXPECT_EQ(RVTKSocket::addProtocolFamily(document, AF_INET),
              "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n"
              "<protocolFamily>IPv4</protocolFamily></sessionConfigDocument>");
    EXPECT_EQ(RVTKSocket::addProtocolFamily(document, AF_INET6),
              "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n"
              "<protocolFamily>IPv6</protocolFamily></sessionConfigDocument>");
    EXPECT_EQ(RVTKSocket::addProtocolFamily(document, AF_UNIX), document);
    // Only the first closing tag gets the element.
    EXPECT_EQ(RVTKSocket::addProtocolFamily("x</sessionConfigDocument></sessionConfigDocument>", AF_INET),
              "x<protocolFamily>IPv4</protocolFamily></sessionConfigDocument></sessionConfigDocument>");

    struct Case {
        const char* document;
        bool valid;
    } cases[] = {
        {"</sessionConfigDocument>", false},
        {"<sessionConfigDocument></sessionConfigDocument>", true},  // tag at 23
        {"<sessionConfigDocument/></sessionConfigDocument>", true},
        {"<sessionConfigDocument</sessionConfigDocument>", false},  // tag at 22
        {"<sessionConfigDocument>", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(RVTKSocket::validateSessionDocument(c.document), c.valid) << c.document;
}

// The secure socket's echo file is named "pid_<pid>_secure.txt", unlike the plain socket's
// "<pid>_" prefix. The variables are removed only after the socket's block has ended.
TEST(SecureSocketWrite, NoSocketWritesAreOnlyEchoed) {
    vsktest::TempInstall install;
    setenv("KEL_BIT_NO_SOCKET", "1", 1);
    setenv("KEL_BIT_ECHO_RW", "1", 1);
    {
        RVTKSocket socket;
        socket.echo("secure.txt", nullptr, true);
        uint32_t written = 0;
        socket.WriteBuffer("abcd", 4, &written);
        EXPECT_EQ(written, 4u);
    }
    unsetenv("KEL_BIT_NO_SOCKET");
    unsetenv("KEL_BIT_ECHO_RW");
    EXPECT_EQ(vsktest::readFileText(install.path("logs/pid_" + std::to_string(getpid()) + "_secure.txt")),
              "\n<write[4]>\nabcd");
}

TEST_F(SecureSocketTest, NonBlockingReadsGoThroughTheReceiveBuffer) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, s_server);
    ASSERT_TRUE(server);
    // The constructor argument true makes a non-blocking socket.
    RVTKSocket socket(true);
    ASSERT_TRUE(socket.isNonBlocking());
    socket.open(("https://localhost:" + std::to_string(server->port()) + "/").c_str(), kDocument);
    // Small reads: the rest of each record waits in the socket's buffer.
    const std::string message(5000, 'n');
    uint32_t written = 0;
    socket.WriteBuffer(message.data(), static_cast<uint32_t>(message.size()), &written);
    std::string echoed;
    // Reading 7 bytes at a time leaves most of each decrypted record in the socket's own buffer,
    // which later reads drain.
    char buffer[7];
    while (echoed.size() < message.size()) {
        uint32_t got = 0;
        socket.ReadBuffer(buffer, sizeof buffer, &got);
        // A 0-byte read here is retried; it counts as a failure only if the peer has closed.
        if (got == 0) {  // would block: the socket waited once
            ASSERT_FALSE(socket.isPeerClosed());
            continue;
        }
        echoed.append(buffer, got);
    }
    EXPECT_EQ(echoed, message);
}

TEST_F(SecureSocketTest, TcpNoDelayFollowsTheProcessFlag) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo, s_server);
    ASSERT_TRUE(server);
    const std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
    for (bool on : {true, false}) {
        RavbusTKSocket::setTcpNoDelay(on);
        RVTKSocket socket;
        socket.open(url.c_str(), kDocument);
        int value = -1;
        uint32_t length = sizeof value;
        // The option is read through the crypto layer's VSK_GetSockOpt on the secure socket's
        // handle rather than through getsockopt.
        ASSERT_EQ(DUXCryptoSharedFactory::getInstance()->VSK_GetSockOpt(socket.getHandle(), IPPROTO_TCP,
                                                                       TCP_NODELAY, &value, &length),
                  0);
        EXPECT_EQ(value != 0, on);
    }
    RavbusTKSocket::setTcpNoDelay(false);
}
