// The automatic CA's client: wraps a certificate request in its SOAP
// envelope and posts it over a socket of its own. Failures come back as -13
// with a message, never as exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DUXMessage.h"
#include "transport/SoapEndpoint.h"
#include "transport/SoapExchange.h"

class AutoCAClient {
public:
    static constexpr const char* kDefaultPassword = "kvrtwe";

    // An empty password means the built-in default.
    AutoCAClient(const std::string& url, const std::string& caPassword);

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
    std::string m_password;
    DUXMessage m_lastError;
    int m_timeoutSeconds = kSoapDefaultTimeoutSeconds;
};
