// One request/response exchange on loopback through the content-manager
// request (a new socket, the request, the response read and parsed) beside
// the same exchange done directly: a POSIX socket, or libssl with the same
// verification, and the response read until its declared length.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "TlsTestPki.h"
#include "transport/ContentManagerRequest.h"
#include "transport/DUXCrypto.h"

namespace {

using vsktest::ScriptedServer;

// The request body. requestBytes derives its Content-Length from this string's size, so the body
// can change freely.
const std::string kBody = "<SOAP-ENV:Envelope><SOAP-ENV:Body><query/></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
// Headers of 65 bytes and a 1024-byte body, 1089 bytes in all. The callers treat fewer received
// bytes as a short answer.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1024\r\n\r\n" +
                            std::string(1024, 'r');

// Built once per benchmark, outside the timed loop, so the floors time only the sending and not
// the string building.
std::string requestBytes() {
    return "POST /bi/cm HTTP/1.1\r\nhost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

// Reads until the headers and the declared body are in.
template <class Read>
size_t readAnswer(Read read) {
    // The target size is unknown until the blank line after the headers arrives. For kAnswer,
    // "\r\n\r\n" starts at offset 61, so want = 61 + 4 + 1024 = 1089. A read returning zero or
    // less ends the loop early, and the caller then sees a short count.
    std::string in;
    char buffer[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
        long n = read(buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            size_t at = in.find("Content-Length: ");
            want = end + 4 + std::stoul(in.substr(at + 16));
        }
    }
    return in.size();
}

// A plain blocking connect with no time limit: the bare floor. A failed connect throws.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

// The bare exchange with the bounds every exchange of ours has: a
// non-blocking connect awaited with poll, and a poll before each read.
int connectLoopbackBounded(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The original flags are saved so that blocking mode can be restored after the connect. The
    // reads then rely on poll for their bound, not on non-blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // A non-blocking connect usually returns at once without finishing. Writability within 30
    // seconds, followed by SO_ERROR, gives the real outcome of the connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, 30000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error)
            throw std::runtime_error("connect");
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

// Each connection the server accepts reads one request and sends the fixed answer. A new socket is
// opened on every iteration.
void plainBoundedFloor(benchmark::State& state) {
    ScriptedServer server(
        [](ScriptedServer::Connection& c) {
            c.readRequest();
            c.send(kAnswer);
        },
        false, 3600);
    const std::string request = requestBytes();
    for (auto _ : state) {
        int fd = connectLoopbackBounded(server.port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        size_t got = readAnswer([fd](char* b, size_t n) {
            pollfd p{fd, POLLIN, 0};
            // A timeout or a poll failure returns -1, which ends readAnswer with whatever has
            // already arrived.
            if (::poll(&p, 1, 60000) != 1) return -1L;
            return static_cast<long>(::recv(fd, b, n, 0));
        });
        ::close(fd);
        if (got < kAnswer.size()) state.SkipWithError("short answer");
    }
}

// A new ContentManagerRequest on each iteration, so each exchange pays for its own socket, as the
// floors do. The response string is reused across iterations.
void plainProvider(benchmark::State& state) {
    ScriptedServer server(
        [](ScriptedServer::Connection& c) {
            c.readRequest();
            c.send(kAnswer);
        },
        false, 3600);
    const std::string url = server.base() + "/bi/cm";
    std::string response;
    for (auto _ : state) {
        ContentManagerRequest request(url);
        request.setBody(kBody);
        if (request.send(response) != 0) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(response.data());
    }
}

void plainFloor(benchmark::State& state) {
    ScriptedServer server(
        [](ScriptedServer::Connection& c) {
            c.readRequest();
            c.send(kAnswer);
        },
        false, 3600);
    const std::string request = requestBytes();
    for (auto _ : state) {
        int fd = connectLoopback(server.port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        size_t got = readAnswer([fd](char* b, size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
        ::close(fd);
        if (got < kAnswer.size()) state.SkipWithError("short answer");
    }
}

// One PKI and one TLS server context for the TLS pair.
struct TlsSetup {
    // The temporary install holds the PKI files, and tls() keeps them for the whole process.
    vsktest::TempInstall install;
    vsktest::TlsTestPki pki;
    std::unique_ptr<vsktest::TlsServerContext> server;
    TlsSetup() {
        ::mkdir(install.path("pki").c_str(), 0700);
        pki = vsktest::TlsTestPki::make(install.path("pki"));
        server = std::make_unique<vsktest::TlsServerContext>(pki);
    }
};

TlsSetup& tls() {
    static TlsSetup setup;
    return setup;
}

ScriptedServer::Handler tlsHandler() {
    // Each accepted connection runs one TLS exchange on its descriptor through the shared server
    // context, answering with kAnswer.
    return [](ScriptedServer::Connection& c) { tls().server->serveOnce(c.fd(), kAnswer); };
}

void tlsProvider(benchmark::State& state) {
    // The provider must trust the test CA before its first https exchange, so the anchor is
    // installed outside the timed loop.
    STACK_OF(X509)* anchors = sk_X509_new_null();
    sk_X509_push(anchors, vsktest::readCertificate(tls().pki.caPem));
    DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(anchors);
    sk_X509_pop_free(anchors, X509_free);
    ScriptedServer server(tlsHandler(), false, 3600);
    const std::string url = server.base("https") + "/bi/cm";
    std::string response;
    for (auto _ : state) {
        ContentManagerRequest request(url);
        request.setBody(kBody);
        if (request.send(response) != 0) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(response.data());
    }
}

void tlsFloor(benchmark::State& state) {
    ScriptedServer server(tlsHandler(), false, 3600);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx.get(), tls().pki.caPem.c_str(), nullptr);
    const std::string request = requestBytes();
    for (auto _ : state) {
        int fd = connectLoopback(server.port());
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
        SSL_set_fd(ssl.get(), fd);
        // After a failed handshake the run is marked, but the iteration still writes, reads and
        // closes.
        if (SSL_connect(ssl.get()) != 1) state.SkipWithError("handshake");
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        size_t got = readAnswer([&ssl](char* b, size_t n) { return static_cast<long>(SSL_read(ssl.get(), b, static_cast<int>(n))); });
        // One SSL_shutdown call sends close_notify without waiting for the server's own, then the
        // socket closes.
        SSL_shutdown(ssl.get());
        ::close(fd);
        if (got < kAnswer.size()) state.SkipWithError("short answer");
    }
}

}  // namespace

// Real time is used because most of each exchange is spent waiting on the server's thread, not on
// CPU in the benchmark's own thread.
BENCHMARK(plainProvider)->Name("TransportExchange/plain/provider")->UseRealTime();
BENCHMARK(plainFloor)->Name("TransportExchange/plain/floor")->UseRealTime();
// Not a ratio of its own: shows what the bounds alone cost beside the bare floor.
BENCHMARK(plainBoundedFloor)->Name("TransportExchange/plain-bounded/floor")->UseRealTime();
BENCHMARK(tlsProvider)->Name("TransportExchange/tls/provider")->UseRealTime();
BENCHMARK(tlsFloor)->Name("TransportExchange/tls/floor")->UseRealTime();
