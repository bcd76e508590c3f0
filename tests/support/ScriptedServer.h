// A scripted TCP server on loopback for transport tests: binds 127.0.0.1 or
// ::1 on a port the kernel picks, serves connections one after another on
// its own thread with the test's handler, records what each client sent,
// and stops when the test ends it or its lifetime runs out. Given a TLS
// server context it speaks TLS on every connection (the handshake bounded in
// time; a client that refuses it never reaches the handler).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsktest {

class ScriptedServer {
public:
    class Connection {
    public:
        Connection(ScriptedServer& server, int fd, SSL* tls = nullptr) : m_server(server), m_fd(fd), m_tls(tls) {}

        int fd() const { return m_fd; }
        bool stopping() const { return m_server.stopping(); }

        // Reads one HTTP request (headers, then a Content-Length body) and
        // records its bytes; what it read is returned too.
        std::string readRequest() {
            std::string request;
            size_t headerEnd = std::string::npos;
            size_t want = 0;
            char buffer[4096];
            for (;;) {
                if (headerEnd == std::string::npos) {
                    headerEnd = request.find("\r\n\r\n");
                    if (headerEnd != std::string::npos) {
                        headerEnd += 4;
                        want = headerEnd + contentLength(request.substr(0, headerEnd));
                    }
                }
                if (headerEnd != std::string::npos && request.size() >= want) break;
                if (!waitReadable()) break;
                ssize_t n = receive(buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            m_server.record(request);
            return request;
        }

        bool send(const std::string& bytes) {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = m_tls ? SSL_write(m_tls, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                  : ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
            return true;
        }

        // Stays connected and silent until the client closes or the server stops.
        void holdUntilClosed() {
            char buffer[4096];
            while (waitReadable()) {
                if (receive(buffer, sizeof buffer) <= 0) return;
            }
        }

        // Sends `unit` again and again until the client goes away or the
        // server stops; returns the bytes sent.
        size_t sendForever(const std::string& unit) {
            size_t total = 0;
            while (!stopping()) {
                pollfd p{m_fd, POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                if (p.revents & (POLLERR | POLLHUP)) break;
                ssize_t n = ::send(m_fd, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (n <= 0) break;
                total += static_cast<size_t>(n);
            }
            return total;
        }

    private:
        ssize_t receive(char* buffer, size_t size) {
            if (!m_tls) return ::recv(m_fd, buffer, size, 0);
            const int n = SSL_read(m_tls, buffer, static_cast<int>(size));
            if (n <= 0) ERR_clear_error();
            return n;
        }

        // Waits for bytes in short slices so that a stop is seen promptly.
        bool waitReadable() {
            if (m_tls && SSL_pending(m_tls) > 0) return true;
            while (!stopping()) {
                pollfd p{m_fd, POLLIN, 0};
                int ready = ::poll(&p, 1, 100);
                if (ready > 0) return true;
                if (ready < 0 && errno != EINTR) return false;
            }
            return false;
        }

        static size_t contentLength(const std::string& headers) {
            std::string lower = headers;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t at = lower.find("\r\ncontent-length:");
            if (at == std::string::npos) return 0;
            return std::strtoul(headers.c_str() + at + 17, nullptr, 10);
        }

        ScriptedServer& m_server;
        int m_fd;
        SSL* m_tls;
    };

    using Handler = std::function<void(Connection&)>;

    // ipv6: bind ::1 instead of 127.0.0.1. ok() is false when that fails
    // (a machine without IPv6 loopback). `tls` (may be null, shared with the
    // caller) makes every connection a TLS server connection.
    explicit ScriptedServer(Handler handler, bool ipv6 = false, int lifetimeSeconds = 60, SSL_CTX* tls = nullptr)
        : m_handler(std::move(handler)), m_ipv6(ipv6), m_tls(tls) {
        if (m_tls) SSL_CTX_up_ref(m_tls);
        m_listen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0) return;
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listen, 8) != 0) {
            ::close(m_listen);
            m_listen = -1;
            return;
        }
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
        m_thread = std::thread([this] { serve(); });
    }

    ~ScriptedServer() {
        stop();
        if (m_tls) SSL_CTX_free(m_tls);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool ok() const { return m_listen >= 0; }
    int port() const { return m_port; }
    const char* host() const { return m_ipv6 ? "::1" : "127.0.0.1"; }
    // "http://127.0.0.1:PORT" or "http://[::1]:PORT" with another scheme if asked.
    std::string base(const char* scheme = "http") const {
        return std::string(scheme) + "://" + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port);
    }

    bool stopping() const { return m_stop || std::chrono::steady_clock::now() >= m_deadline; }

    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    int connections() const { return m_connections; }
    // TLS connections whose handshake failed (the client refused the server).
    int failedHandshakes() const { return m_failedHandshakes; }

private:
    void record(const std::string& request) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
    }

    void serve() {
        while (!stopping()) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_connections;
            if (m_tls) {
                serveTls(fd);
            } else {
                Connection connection(*this, fd);
                m_handler(connection);
            }
            ::close(fd);
        }
    }

    void serveTls(int fd) {
        timeval limit{10, 0};  // a client that stalls the handshake
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(m_tls);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            timeval none{0, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            Connection connection(*this, fd, ssl);
            m_handler(connection);
            SSL_shutdown(ssl);
        } else {
            ++m_failedHandshakes;
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    Handler m_handler;
    bool m_ipv6;
    SSL_CTX* m_tls = nullptr;
    std::atomic<int> m_failedHandshakes{0};
    int m_listen = -1;
    int m_port = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace vsktest
