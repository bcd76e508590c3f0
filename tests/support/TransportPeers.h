// Loopback peers for the transport tests: a test PKI made with OpenSSL and
// plain or TLS servers bound to 127.0.0.1 or ::1 on kernel-picked ports.
// Each server stops when its object dies or after its lifetime at most.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsktest {

struct TestCertificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
    std::string pem() const;  // the certificate as PEM
};

// A self-signed CA.
TestCertificate makeTestCa(const std::string& commonName);
// A server certificate issued by `issuer` with the given subjectAltName
// ("DNS:localhost,IP:127.0.0.1"), valid from now+notBefore to now+notAfter
// seconds.
TestCertificate makeTestServer(const TestCertificate& issuer, const std::string& subjectAltName,
                               long notBeforeSeconds = -3600, long notAfterSeconds = 86400);

class LoopbackServer {
public:
    enum class Mode {
        Echo,    // sends back what it reads
        Silent,  // accepts and never answers (TLS: never finishes the handshake)
    };
    // family: AF_INET (127.0.0.1) or AF_INET6 (::1). With a certificate the
    // server speaks TLS. nullptr when the address cannot be bound.
    static std::unique_ptr<LoopbackServer> start(int family, Mode mode,
                                                 const TestCertificate* certificate = nullptr,
                                                 int maxTlsVersion = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    // Waits (5 seconds at most) until `count` connections were accepted;
    // returns the number accepted.
    int waitForAccepted(int count) const;
    // Closes every connection accepted so far (the listener stays).
    void closeConnections();
    void stop();

private:
    LoopbackServer() = default;
    void acceptLoop();
    void serve(int fd, int generation);
    bool stopping() const;

    int m_listener = -1;
    uint16_t m_port = 0;
    Mode m_mode = Mode::Echo;
    SSL_CTX* m_tls = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_generation{0};
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::vector<std::thread> m_connections;
};

// A loopback TCP port with nothing listening on it.
uint16_t unusedLoopbackPort();

}  // namespace vsktest
