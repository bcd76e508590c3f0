// The plain socket against a loopback peer: URL parsing, connect budget,
// reads and writes, echo files, the Winsock error table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "TransportPeers.h"
#include "platform/DUXSocketError.h"
#include "transport/DUXCrypto.h"
#include "transport/RVTKSocketNonSSL.h"

using vsktest::LoopbackServer;

namespace {
using vsktest::ScopedEnv;

// Loopback IPv4 http URL for the given port.
std::string urlFor(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/path"; }

// WriteBuffer reports the count through its last argument; the helper requires the whole text to
// go out in one call.
void writeAll(RavbusTKSocket& socket, const std::string& text) {
    uint32_t written = 0;
    socket.WriteBuffer(text.data(), static_cast<uint32_t>(text.size()), &written);
    ASSERT_EQ(written, text.size());
}

// Reads 256-byte pieces until length bytes arrive or a read reports 0. It returns whatever it has,
// so a short result shows the peer closed early.
std::string readExactly(RavbusTKSocket& socket, size_t length) {
    std::string text;
    char buffer[256];
    while (text.size() < length) {
        uint32_t got = 0;
        socket.ReadBuffer(buffer, sizeof buffer, &got);
        if (got == 0) break;
        text.append(buffer, got);
    }
    return text;
}
}  // namespace

// prepare parses without connecting. A bracketed literal gives AF_INET6, and an https URL with no
// path still yields port 443 from the URL.
TEST(PlainSocketUrl, ParsesHostAndPort) {
    struct Case {
        const char* url;
        int family;
        const char* address;
        uint32_t port;
    } cases[] = {
        {"http://[::1]:9300/cgi/x", AF_INET6, "::1", 9300},
        {"http://127.0.0.1:8080/a/b", AF_INET, "127.0.0.1", 8080},
        {"https://127.0.0.1:443", AF_INET, "127.0.0.1", 443},
    };
    for (const Case& c : cases) {
        RVTKSocketNonSSL socket;
        socket.prepare(c.url);
        EXPECT_EQ(socket.getPeerAddress()->ss_family, c.family) << c.url;
        EXPECT_EQ(DUXCrypto::VSK_GetAddressAsText(socket.getPeerAddress()), c.address) << c.url;
        EXPECT_EQ(socket.getPort(), c.port) << c.url;
    }
}

// Both a URL with no "://" and one with nothing after it are refused. The two message parameters
// are the reason and the URL as given.
TEST(PlainSocketUrl, RefusesUrlWithoutSchemeSeparator) {
    for (const char* url : {"127.0.0.1:9300", "http://"}) {
        RVTKSocketNonSSL socket;
        try {
            socket.prepare(url);
            FAIL() << url;
        } catch (const RavbusTKException& e) {
            EXPECT_EQ(e.getMessageId(), 0x6dc26477u);
            EXPECT_EQ(e.getMessage().getMessageFile(), "duxbitmsgs");
            ASSERT_EQ(e.getMessage().getParameters().size(), 2u);
            EXPECT_EQ(e.getMessage().getParameters()[0], "no ://");
            EXPECT_EQ(e.getMessage().getParameters()[1], url);
        }
        std::string text;
        socket.getAddressText(text);
        EXPECT_EQ(text, "255.255.255.255");
    }
}

// 100000 bytes make the echo come back over many reads, which readExactly joins. After the server
// closes, a read reports 0 and the socket records that the peer closed. A plain socket reports
// itself not reusable.
TEST(PlainSocket, ExchangesBytesAndSeesThePeerClose) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo);
    ASSERT_TRUE(server);
    RVTKSocketNonSSL socket;
    socket.open(urlFor(server->port()).c_str());
    ASSERT_TRUE(socket.isOpen());
    EXPECT_FALSE(socket.isReusable());
    std::string message(100000, 'x');
    writeAll(socket, message);
    EXPECT_EQ(readExactly(socket, message.size()), message);

    server->closeConnections();
    char buffer[16];
    uint32_t got = 99;
    socket.ReadBuffer(buffer, sizeof buffer, &got);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(socket.isPeerClosed());
    // Later reads answer 0 without touching the descriptor.
    socket.Close();
    got = 99;
    socket.ReadBuffer(buffer, sizeof buffer, &got);
    EXPECT_EQ(got, 0u);
}

TEST(PlainSocket, TcpNoDelayFollowsTheProcessFlag) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo);
    ASSERT_TRUE(server);
    for (bool on : {true, false}) {
        // The flag is process-wide and each socket opened afterwards takes it. getsockopt on the
        // raw descriptor shows TCP_NODELAY on or off to match.
        RavbusTKSocket::setTcpNoDelay(on);
        RVTKSocketNonSSL socket;
        socket.open(urlFor(server->port()).c_str());
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(socket.getSocketHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        EXPECT_EQ(value != 0, on);
    }
    // Switched off again so later tests start from the default.
    RavbusTKSocket::setTcpNoDelay(false);
}

TEST(PlainSocket, AbsentArgumentsAreRefused) {
    RVTKSocketNonSSL socket;
    char buffer[4];
    uint32_t count = 0;
    // A null buffer, a null count pointer, a zero-length write and a null write buffer each throw
    // before any I/O.
    EXPECT_THROW(socket.ReadBuffer(nullptr, 4, &count), DUXIllegalArgumentError);
    EXPECT_THROW(socket.ReadBuffer(buffer, 4, nullptr), DUXIllegalArgumentError);
    EXPECT_THROW(socket.WriteBuffer(buffer, 0, &count), DUXIllegalArgumentError);
    EXPECT_THROW(socket.WriteBuffer(nullptr, 4, &count), DUXIllegalArgumentError);
}

// unusedLoopbackPort gives a port with no listener. The exception carries the error text and the
// failing call "connect", the socket stays closed, and the whole attempt must finish within 10
// seconds.
TEST(PlainSocket, RefusedConnectionSpendsTheBudgetAndThrows) {
    RVTKSocketNonSSL socket;
    auto started = std::chrono::steady_clock::now();
    try {
        socket.open(urlFor(vsktest::unusedLoopbackPort()).c_str());
        FAIL() << "connected to a closed port";
    } catch (const RavbusTKException& e) {
        EXPECT_EQ(e.getMessageId(), 0x6dc16a58u);
        ASSERT_EQ(e.getMessage().getParameters().size(), 2u);
        EXPECT_EQ(e.getMessage().getParameters()[0], "Connection refused");
        EXPECT_EQ(e.getMessage().getParameters()[1], "connect");
    }
    EXPECT_FALSE(socket.isOpen());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(PlainSocket, IPv6Loopback) {
    auto server = LoopbackServer::start(AF_INET6, LoopbackServer::Mode::Echo);
    // Skipped rather than failed where the machine has no IPv6 loopback.
    if (!server) GTEST_SKIP() << "no IPv6 loopback on this machine";
    RVTKSocketNonSSL socket;
    socket.open(("http://[::1]:" + std::to_string(server->port()) + "/").c_str());
    writeAll(socket, "hello six");
    EXPECT_EQ(readExactly(socket, 9), "hello six");
}

TEST(PlainSocket, OpenByPortResolvesTheServerHostName) {
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo);
    ASSERT_TRUE(server);
    RVTKSocketNonSSL socket;
    // Open(port) connects to the host stored by SetServerHostInfo. The .invalid top-level domain
    // never resolves, so the second Open throws DUXIllegalStateError.
    socket.SetServerHostInfo("127.0.0.1");
    socket.Open(server->port());
    EXPECT_TRUE(socket.isOpen());
    RVTKSocketNonSSL unknown;
    unknown.SetServerHostInfo("host.invalid");
    EXPECT_THROW(unknown.Open(server->port()), DUXIllegalStateError);
}

TEST(PlainSocket, WaitCallbackRunsEachTimeTheWaitExpires) {
    // The silent server never sends, so the read keeps waiting. The callback gets its argument
    // each time the 1-unit wait expires. It throws Stop on its second call, and that exception
    // leaves ReadBuffer, so calls is exactly 2.
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Silent);
    ASSERT_TRUE(server);
    RVTKSocketNonSSL socket;
    socket.open(urlFor(server->port()).c_str());
    int calls = 0;
    struct Stop {};
    socket.setWaitCallback(
        [](void* argument) {
            if (++*static_cast<int*>(argument) == 2) throw Stop();
        },
        &calls, 1);
    char buffer[8];
    uint32_t got = 0;
    EXPECT_THROW(socket.ReadBuffer(buffer, sizeof buffer, &got), Stop);
    EXPECT_EQ(calls, 2);
}

TEST(PlainSocket, NoSocketWritesAreOnlyEchoed) {
    vsktest::TempInstall install;
    // With KEL_BIT_NO_SOCKET set, a write on a socket that was never opened reports all 3 bytes
    // written and only goes to the echo file. The file lands in logs as "<pid>_plain.txt" with a
    // "<write[3]>" header and mode 0600.
    ScopedEnv noSocket("KEL_BIT_NO_SOCKET", "1");
    ScopedEnv echoRw("KEL_BIT_ECHO_RW", "1");
    RVTKSocketNonSSL socket;
    socket.echo("./plain.txt");  // lands in ../logs, not in a folder "<pid>_."
    uint32_t written = 0;
    socket.WriteBuffer("abc", 3, &written);
    EXPECT_EQ(written, 3u);
    std::string path = install.path("logs/" + std::to_string(getpid()) + "_plain.txt");
    EXPECT_EQ(vsktest::readFileText(path), "\n<write[3]>\nabc");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// With neither echo variable set, neither a relative nor a full path produces a file.
TEST(PlainSocket, EchoNeedsTheOperatorsSwitch) {
    vsktest::TempInstall install;
    unsetenv("KEL_BIT_ECHO_RW");
    unsetenv("KEL_BIT_ECHO_MODE");
    RVTKSocketNonSSL socket;
    socket.echo("quiet.txt");
    socket.echo(install.path("logs/exact.txt"));
    EXPECT_FALSE(vsktest::fileExists(install.path("logs/" + std::to_string(getpid()) + "_quiet.txt")));
    EXPECT_FALSE(vsktest::fileExists(install.path("logs/exact.txt")));
}

TEST(PlainSocket, EchoRecordsReadsAndWrites) {
    vsktest::TempInstall install;
    // KEL_BIT_ECHO_MODE on its own, without KEL_BIT_ECHO_RW, turns echo on.
    ScopedEnv echoMode("KEL_BIT_ECHO_MODE", "wb");
    auto server = LoopbackServer::start(AF_INET, LoopbackServer::Mode::Echo);
    ASSERT_TRUE(server);
    RVTKSocketNonSSL socket;
    // Echo is set up before open. The file then records the write and the read in order, each with
    // its byte count.
    socket.echo("conversation.txt", nullptr, true);
    socket.open(urlFor(server->port()).c_str());
    writeAll(socket, "ping");
    ASSERT_EQ(readExactly(socket, 4), "ping");
    std::string path = install.path("logs/" + std::to_string(getpid()) + "_conversation.txt");
    EXPECT_EQ(vsktest::readFileText(path), "\n<write[4]>\nping\n<read[4]>\nping");
}

// DUXSocketErrorFromErrno turns POSIX errno values into Winsock numbers, including the resolver
// code EAI_NONAME. getLastErrorText gives the text for each Winsock number. Numbers outside the
// table, such as 0, 10000 and 10090, give "Unknown error code".
TEST(SocketErrorText, WinsockNumbersAndTexts) {
    struct Mapping {
        int errnoValue;
        int winsock;
    } mappings[] = {{EINTR, 10004}, {EBADF, 10009}, {EAGAIN, 10035}, {EINPROGRESS, 10036}, {ECONNRESET, 10054},
                    {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {EAI_NONAME, 11001}};
    for (const Mapping& m : mappings) EXPECT_EQ(DUXSocketErrorFromErrno(m.errnoValue), m.winsock) << m.errnoValue;

    struct Text {
        int number;
        const char* text;
    } texts[] = {
        {10004, "Interrupted system call"}, {10009, "Bad file number"}, {10013, "Access denied"},
        {10014, "Bad address"}, {10022, "Invalid argument"}, {10024, "Too many open files"},
        {10035, "Operation would block"}, {10036, "Operation now in progress"},
        {10037, "Operation already in progress"}, {10038, "Socket operation on non-socket"},
        {10039, "Destination address required"}, {10040, "Message too long"},
        {10041, "Protocol is wrong type for socket"}, {10042, "Bad protocol option"},
        {10043, "Protocol not supported"}, {10044, "Socket type not supported"},
        {10045, "Operation not supported on socket"}, {10046, "Protocol family not supported"},
        {10047, "Address family not supported by protocol family"}, {10048, "Address already in use"},
        {10049, "Can't assign requested address"}, {10050, "Network is down"},
        {10051, "ICMP network unreachable"}, {10052, "Network was reset"},
        {10053, "Software caused connection abort"}, {10054, "Connection reset by peer"},
        {10055, "No buffer space is supported"}, {10056, "Socket is already connected"},
        {10057, "Socket is not connected"}, {10058, "Can't send after socket shutdown"},
        {10059, "Too many references"}, {10060, "Connection timed out"}, {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"}, {10063, "Name too long"}, {10064, "Host is down"},
        {10065, "Host is unreachable"}, {10066, "Directory not empty"}, {10067, "EPROCLIM returned"},
        {10068, "EUSERS returned"}, {10069, "Disk quota exceeded"}, {10070, "ESTALE returned"},
        {10071, "The object is remote"}, {10091, "System not ready"}, {10092, "Version is not supported"},
        {10093, "Not initialized"},
        {10101, "ptext =ed by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful "
                "shutdown sequence."},
        {11001, "Host not found"}, {11002, "Try again"}, {11003, "Non-recoverable error"},
        {11004, "No data record available"}, {10000, "Unknown error code"}, {0, "Unknown error code"},
        {10090, "Unknown error code"},
    };
    // getLastErrorText is called on a socket that was never opened.
    RVTKSocketNonSSL socket;
    for (const Text& t : texts) EXPECT_STREQ(socket.getLastErrorText(t.number), t.text) << t.number;
}
