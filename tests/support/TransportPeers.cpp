/*
 * Builds throwaway certificates with OpenSSL and runs loopback TCP servers that either echo what
 * they read or stay silent, over plain TCP or TLS. makeCertificate makes a self-signed CA when
 * given no issuer, and otherwise a leaf certificate signed by the issuer's key.
 * LoopbackServer::start binds a listener on a kernel-chosen port, prepares an optional TLS
 * context, and starts an accept thread that polls the listener and starts one serving thread per
 * connection. closeConnections raises a generation counter under m_lock, and serving threads
 * holding an older generation then close. Every wait is a 50 ms poll, so a stop request, a
 * generation change or the lifetime deadline is seen within about one poll period.
 */
#include "TransportPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vsktest {
namespace {
// Upper bound on a server's running time even if the test never stops it; start turns it into
// m_deadline, which stopping() checks.
constexpr auto kServerLifetime = std::chrono::seconds(120);
// Every poll uses this timeout, so threads notice a stop request or a generation change within
// about this many milliseconds.
constexpr int kPollMilliseconds = 50;

// A fresh EC key on P-256; the shared_ptr deleter frees it when the last TestCertificate copy
// goes.
std::shared_ptr<EVP_PKEY> newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("EVP_EC_gen");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Builds an extension from OpenSSL configuration text such as "critical,CA:FALSE". The context
// names both issuer and subject, so values like "hash" can be worked out from the right
// certificate. X509_add_ext stores its own copy, so the local extension is freed.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) throw std::runtime_error("X509V3_EXT_conf_nid " + value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// notBefore and notAfter are offsets in seconds from now. For example, -3600 and 86400 give a
// certificate valid from one hour ago until one day ahead. With no issuer the result is a CA that
// can sign certificates; with an issuer it is a serverAuth leaf carrying subjectAltName.
TestCertificate makeCertificate(const std::string& commonName, const TestCertificate* issuer,
                                const std::string& subjectAltName, long notBefore, long notAfter) {
    // Shared by every call in the process, so each certificate gets its own serial number,
    // counting up from 1000, even when several threads make certificates.
    static std::atomic<long> serial{1000};
    TestCertificate result;
    result.key = newKey();
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* x = certificate.get();
    // Version value 2 means X.509 v3, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // A self-signed certificate names its own subject as its issuer.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
    X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
    X509_set_pubkey(x, result.key.get());
    // For a self-signed certificate the certificate itself stands in as the issuer in the
    // extension context.
    X509* issuerCertificate = issuer ? issuer->certificate.get() : x;
    if (issuer) {
        addExtension(x, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, issuerCertificate, NID_key_usage, "critical,digitalSignature");
        addExtension(x, issuerCertificate, NID_ext_key_usage, "serverAuth");
        addExtension(x, issuerCertificate, NID_subject_alt_name, subjectAltName);
    } else {
        addExtension(x, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The "hash" identifier is worked out from the public key, which is why X509_set_pubkey
        // comes before this line.
        addExtension(x, issuerCertificate, NID_subject_key_identifier, "hash");
    }
    // A CA signs itself with its own new key; a leaf is signed with the issuer's key.
    EVP_PKEY* signer = issuer ? issuer->key.get() : result.key.get();
    if (X509_sign(x, signer, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
    result.certificate = certificate;
    return result;
}

// Adds O_NONBLOCK and keeps the other flags; returns false if either fcntl call fails.
bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

// BIO_get_mem_data points into the BIO's own memory, so the text is copied into the string before
// BIO_free.
std::string TestCertificate::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

TestCertificate makeTestCa(const std::string& commonName) {
    // Valid from one hour ago until ten days ahead, so a CA made just now is already in its
    // validity window.
    return makeCertificate(commonName, nullptr, std::string(), -3600, 10 * 86400);
}

TestCertificate makeTestServer(const TestCertificate& issuer, const std::string& subjectAltName, long notBefore,
                               long notAfter) {
    // Every server certificate has the same common name; only subjectAltName tells them apart.
    return makeCertificate("test server", &issuer, subjectAltName, notBefore, notAfter);
}

std::unique_ptr<LoopbackServer> LoopbackServer::start(int family, Mode mode, const TestCertificate* certificate,
                                                      int maxTlsVersion) {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer());
    server->m_mode = mode;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Returning early destroys the new object; its destructor's stop() copes, since no thread has
    // started, the listener is -1 and there is no TLS context.
    if (fd < 0) return nullptr;
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        // The length given to bind and getsockname has to match the family's address struct.
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    // Port 0 asks the kernel for a free port, and getsockname reads that port back. The listener
    // is non-blocking, so accept4 after a poll cannot hang if the pending connection has already
    // gone.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !setNonBlocking(fd)) {
        ::close(fd);
        return nullptr;
    }
    server->m_listener = fd;
    server->m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (certificate) {
        server->m_tls = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(server->m_tls, certificate->certificate.get());
        SSL_CTX_use_PrivateKey(server->m_tls, certificate->key.get());
        // A nonzero maxTlsVersion turns the security level and the minimum version down to 0, so
        // old protocol versions can be negotiated, and caps the version at that value. Zero leaves
        // the library defaults.
        if (maxTlsVersion) {
            SSL_CTX_set_security_level(server->m_tls, 0);
            SSL_CTX_set_min_proto_version(server->m_tls, 0);
            SSL_CTX_set_max_proto_version(server->m_tls, maxTlsVersion);
        }
    }
    // Set before the thread starts, because acceptLoop reads it at once through stopping().
    server->m_deadline = std::chrono::steady_clock::now() + kServerLifetime;
    // The thread keeps a raw pointer. That works because the destructor calls stop(), which joins
    // this thread before the object is gone.
    server->m_acceptThread = std::thread([s = server.get()] { s->acceptLoop(); });
    return server;
}

LoopbackServer::~LoopbackServer() { stop(); }

// Checks every 10 ms for up to 5 seconds, and returns the current count even if it is still below
// `count`.
int LoopbackServer::waitForAccepted(int count) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_accepted.load() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_accepted.load();
}

bool LoopbackServer::stopping() const {
    return m_stop.load() || std::chrono::steady_clock::now() > m_deadline;
}

// The accept thread is joined first, so no new connection thread can be added after
// closeConnections empties the list; only then is the listener closed. Calling it twice is
// harmless: the thread is no longer joinable, the listener is -1 and the context is null.
void LoopbackServer::stop() {
    m_stop = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    closeConnections();
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
    if (m_tls) SSL_CTX_free(m_tls);
    m_tls = nullptr;
}

void LoopbackServer::closeConnections() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // After the swap under the lock, connections accepted later go into a fresh vector and
        // carry the new generation, so they survive this call. The threads swapped out see the
        // generation mismatch within one poll and end before join returns.
        threads.swap(m_connections);
        ++m_generation;
    }
    for (auto& thread : threads) thread.join();
}

// The server's threads take no SIGPIPE from a client that went away; the
// library under test must manage without this.
static void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void LoopbackServer::acceptLoop() {
    blockSigpipe();
    while (!stopping()) {
        pollfd p{m_listener, POLLIN, 0};
        // On a timeout or an error the loop goes back to check stopping().
        if (::poll(&p, 1, kPollMilliseconds) <= 0) continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Counted as soon as the connection is accepted, before it is served, so a connection
        // whose TLS handshake fails still counts.
        ++m_accepted;
        std::lock_guard<std::mutex> guard(m_lock);
        const int generation = m_generation.load();  // read under the lock closeConnections takes
        m_connections.emplace_back([this, fd, generation] { serve(fd, generation); });
    }
}

void LoopbackServer::serve(int fd, int generation) {
    blockSigpipe();
    // A connection ends when the server stops or when closeConnections has moved on past the
    // generation this thread was started with.
    auto ended = [&] { return stopping() || m_generation.load() != generation; };
    // Waits at most one poll period. The result is ignored because every caller retries its
    // operation anyway.
    auto waitFor = [&](short events) {
        pollfd p{fd, events, 0};
        ::poll(&p, 1, kPollMilliseconds);
    };
    SSL* ssl = nullptr;
    // In Silent mode SSL_accept is never called, so a TLS client's handshake never completes.
    if (m_tls && m_mode != Mode::Silent) {
        ssl = SSL_new(m_tls);
        SSL_set_fd(ssl, fd);
        for (;;) {
            if (ended()) goto done;
            int rc = SSL_accept(ssl);
            if (rc == 1) break;
            int error = SSL_get_error(ssl, rc);
            // The socket is non-blocking, so the handshake is retried after waiting for the
            // direction OpenSSL asked for.
            if (error == SSL_ERROR_WANT_READ) waitFor(POLLIN);
            else if (error == SSL_ERROR_WANT_WRITE) waitFor(POLLOUT);
            else goto done;  // the client refused us
        }
    }
    while (!ended()) {
        // Silent mode never reads or writes; it only holds the connection open until it ends.
        if (m_mode == Mode::Silent) {
            waitFor(0);
            continue;
        }
        char buffer[4096];
        size_t got = 0;
        if (ssl) {
            int rc = SSL_read_ex(ssl, buffer, sizeof buffer, &got);
            if (rc != 1) {
                int error = SSL_get_error(ssl, rc);
                // Either want-condition is treated as waiting for input and then reading again.
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    waitFor(POLLIN);
                    continue;
                }
                break;
            }
        } else {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A read that would block, or that a signal interrupted, is retried; 0 from recv means
            // the peer closed, and the loop ends.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                waitFor(POLLIN);
                continue;
            }
            if (n <= 0) break;
            got = static_cast<size_t>(n);
        }
        // Echoes every byte read. Partial writes move the offset on until the whole chunk has gone
        // back.
        size_t offset = 0;
        while (offset < got && !ended()) {
            if (ssl) {
                size_t written = 0;
                int rc = SSL_write_ex(ssl, buffer + offset, got - offset, &written);
                if (rc == 1) offset += written;
                else if (SSL_get_error(ssl, rc) == SSL_ERROR_WANT_WRITE || SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ)
                    waitFor(POLLOUT);
                else goto done;
            } else {
                // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE on this path.
                ssize_t n = ::send(fd, buffer + offset, got - offset, MSG_NOSIGNAL);
                if (n > 0) offset += static_cast<size_t>(n);
                else if (n < 0 && (errno == EAGAIN || errno == EINTR)) waitFor(POLLOUT);
                else goto done;
            }
        }
    }
// Every exit from serving comes here. The TLS shutdown is best effort, queued OpenSSL errors from
// failed calls are cleared, and the socket is closed.
done:
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
}

// Binds to port 0 to get a port the kernel calls free, then closes without listening, so a connect
// to that port is refused unless something else takes it in the meantime.
uint16_t unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);  // nothing listens: a connect is refused
    return ntohs(address.sin_port);
}

}  // namespace vsktest
