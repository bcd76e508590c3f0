// The automatic CA's client: wraps a certificate request in its SOAP
// envelope and posts it over a socket of its own. Failures come back as -13
// with a message, never as exceptions.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DUXMessage.h"
#include "platform/VSKUniquePtr.h"
#include "transport/SoapEndpoint.h"
#include "transport/SoapExchange.h"

class AutoCAClient {
public:
    // Automatic CAs installed without a configured password rely on it.
    static constexpr const char* kDefaultPassword = "kvrtwe";

    // An empty password means the built-in default.
    AutoCAClient(const std::string& url, const std::string& caPassword);
    ~AutoCAClient();
    AutoCAClient(const AutoCAClient&) = delete;
    AutoCAClient& operator=(const AutoCAClient&) = delete;

    // The configured password, or the built-in default when none is; the
    // first use of the default in the process is traced as a warning.
    static std::string passwordOrDefault(const std::string& configured);

    // Asks for a certificate for `key` under `subject`: a PKCS#10 request
    // signed with `digest`, its HMAC made with the same digest. 0 with the
    // issued certificate and the issuing CA's; -13 with 0x95760056 (the
    // request could not be built), 0x957D061F (the CA's own error text) or
    // 0x9575D624 (exchange failed, or an answer of another shape).
    int32_t requestCertificate(const X509_NAME* subject, EVP_PKEY* key, const EVP_MD* digest,
                               vsk::UniquePtr<X509>& cert, vsk::UniquePtr<X509>& caCert);
    // Reads an answer body: 0 with both certificates, or -13 with `error` set
    // (`url` is its parameter). Outputs change only on 0.
    static int32_t parseResponse(const std::string& body, const std::string& url, vsk::UniquePtr<X509>& cert,
                                 vsk::UniquePtr<X509>& caCert, DUXMessage& error);

    // Sends the DER PKCS#10 request (base64 in the envelope, with the HMAC of
    // that base64 text keyed with the CA password and the named digest);
    // the answer's body lands in `response`. 0 or -13.
    int32_t requestCertificate(const std::vector<uint8_t>& derRequest, const char* digestName,
                               std::string& response);
    // Posts a ready header and body; 200 is the only success. 0 or -13.
    int32_t exchange(const std::string& header, const std::string& body, std::string& response);

    // The envelope around the HMAC text and the base64 request text.
    static std::string buildEnvelope(const std::string& hmacText, const std::string& requestText);
    // The request line and headers for a body of that length.
    std::string buildHeader(size_t bodyLength) const;
    // The finder when the path (not the host) holds "dispatch", else the service.
    const char* soapActionUri() const;
    // The session document for the connection's kind.
    const char* sessionDocument() const;

    const SoapEndpoint& getEndpoint() const { return m_endpoint; }
    const DUXMessage& getLastError() const { return m_lastError; }
    void setTimeout(int seconds) { m_timeoutSeconds = seconds; }

private:
    int32_t fail(uint32_t id);

    SoapEndpoint m_endpoint;
    std::string m_password;  // as configured: the default is taken at use
    DUXMessage m_lastError;
    int m_timeoutSeconds = kSoapDefaultTimeoutSeconds;
};
