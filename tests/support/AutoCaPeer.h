// A loopback automatic CA: checks each certificate request's HMAC (keyed
// with its password, SHA-1 or SHA-256 by the HMAC's length) and the PKCS#10
// signature, then issues a certificate for the requested subject and key,
// signed by its CA key. Faults answer with an error text, with a certificate
// for another key, or with a certificate its CA did not sign. Binds
// 127.0.0.1 on a kernel-picked port; stops with the object or its lifetime.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedServer.h"

namespace vsktest {

class AutoCaPeer {
public:
    enum class Fault { None, ErrorText, OtherKey, NotSignedByCA };

    // Takes its own references to the CA's certificate and key.
    AutoCaPeer(X509* caCert, EVP_PKEY* caKey, std::string password = "kvrtwe", int lifetimeSeconds = 60);
    ~AutoCaPeer();

    bool ok() const { return m_server.ok(); }
    std::string url() const { return m_server.base() + "/bi/v1/autoca"; }
    void setFault(Fault fault) { m_fault = fault; }
    // Waits this long before answering (widens a race between two clients).
    void setDelayMilliseconds(int ms) { m_delayMs = ms; }

    int issued() const { return m_issued.load(); }
    int refused() const { return m_refused.load(); }
    // DER of every certificate answered so far.
    std::vector<std::string> answeredCertificates() const;

    static constexpr const char* kErrorText = "certificate requests are closed for maintenance";

private:
    void handle(ScriptedServer::Connection& connection);
    std::string issue(X509_REQ* request);

    std::shared_ptr<X509> m_caCert;
    std::shared_ptr<EVP_PKEY> m_caKey;
    std::string m_password;
    std::atomic<Fault> m_fault{Fault::None};
    std::atomic<int> m_delayMs{0};
    std::atomic<int> m_issued{0}, m_refused{0};
    std::atomic<long> m_serial{5000};
    mutable std::mutex m_lock;
    std::vector<std::string> m_answered;
    ScriptedServer m_server;
};

}  // namespace vsktest
