// TLS peers for transport tests and benchmarks: a throwaway CA with a server
// certificate for 127.0.0.1, ::1 and localhost (made with the openssl command
// line), and a libssl server side to run inside a ScriptedServer handler.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "TestSupport.h"

namespace vsktest {

struct TlsTestPki {
    std::string caPem, caKey, serverPem, serverKey;

    // Writes the files into `dir` (which must exist).
    static TlsTestPki make(const std::string& dir, const std::string& caName = "Transport Test CA") {
        TlsTestPki pki{dir + "/ca.pem", dir + "/ca.key", dir + "/server.pem", dir + "/server.key"};
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        const std::string script =
            "set -e; cd '" + dir + "'; "
            "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=" + caName + "' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
            "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; "
            "printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
            "extendedKeyUsage=serverAuth\\n' > server.ext; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile server.ext -out server.pem 2>/dev/null";
        if (runCommand(script) != 0) throw std::runtime_error("openssl could not make the test PKI");
        return pki;
    }
};

// X509 from a PEM file, or null.
inline X509* readCertificate(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return certificate;
}

// Server side of TLS over an accepted descriptor.
class TlsServerContext {
public:
    explicit TlsServerContext(const TlsTestPki& pki) : m_ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
        if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx.get(), pki.serverPem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx.get(), pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test server certificate");
        SSL_CTX_set_min_proto_version(m_ctx.get(), TLS1_2_VERSION);
    }

    // Accepts TLS on fd, reads one request (headers and a Content-Length
    // body), sends `answer`. Returns the request, empty when the handshake
    // failed. Every wait is bounded by `seconds`.
    std::string serveOnce(int fd, const std::string& answer, int seconds = 10) const {
        timeval limit{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_ctx.get()), &SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return std::string();
        }
        std::string request;
        char buffer[4096];
        size_t want = std::string::npos;
        while (want == std::string::npos || request.size() < want) {
            int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
            size_t end = request.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                size_t at = request.find("Content-Length: ");
                want = end + 4 + (at != std::string::npos && at < end ? std::stoul(request.substr(at + 16)) : 0);
            }
        }
        if (!answer.empty()) SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl.get());
        ERR_clear_error();
        return request;
    }

    SSL_CTX* get() const { return m_ctx.get(); }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_ctx;
};

}  // namespace vsktest
