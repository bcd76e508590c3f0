// A loopback content manager that serves the cached CA certificates: it
// checks each request's authenticator, answers freshness requests with its
// freshness and get requests with its certificate list, both authenticated
// with its password (or, to play an impostor, with another one). Binds
// 127.0.0.1 on a kernel-picked port; stops with the object or its lifetime.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedServer.h"

namespace vsktest {

class CaSyncPeer {
public:
    struct Options {
        std::string password = "kvrtwe";  // checks requests with it
        std::string signingPassword;      // authenticates answers; empty: `password`
        uint32_t freshness = 1;
        uint8_t version = 3;                // 2 or 3
        std::string digestName = "SHA-256";  // named in version 3 answers
        bool errorReply = false;            // answer every request with the server-error form
        SSL_CTX* tls = nullptr;             // a server context: answers over TLS at an "https://" URL
    };

    CaSyncPeer(Options options, const std::vector<X509*>& certificates);
    ~CaSyncPeer();

    bool ok() const { return m_server.ok(); }
    std::string url() const { return m_server.base(m_options.tls ? "https" : "http") + "/bi/v1/disp"; }
    int failedHandshakes() const { return m_server.failedHandshakes(); }
    int freshnessRequests() const { return m_freshness.load(); }
    int getRequests() const { return m_gets.load(); }
    int refusedRequests() const { return m_refused.load(); }
    void setFreshness(uint32_t freshness) { m_currentFreshness = freshness; }

    // The message forms, for tests that feed the parser directly.
    static std::string freshnessMessage(uint8_t version, uint32_t freshness, const std::string& password,
                                        const std::string& digestName);
    static std::string getMessage(uint8_t version, const std::vector<std::string>& ders, const std::string& password,
                                  const std::string& digestName);
    static std::string errorMessage(uint8_t version, const std::string& text);
    // The SOAP answer around a message (its value is base64 of base64).
    static std::string soapAnswer(const std::string& message);
    // H(password || H(password || parts)) with the digest of that name.
    static std::string authenticator(const std::string& digestName, const std::string& password,
                                     const std::string& parts);

private:
    void handle(ScriptedServer::Connection& connection);

    Options m_options;
    std::vector<std::string> m_ders;
    std::atomic<uint32_t> m_currentFreshness{0};
    std::atomic<int> m_freshness{0}, m_gets{0}, m_refused{0};
    ScriptedServer m_server;
};

}  // namespace vsktest
