// One XML body posted to the content-manager service over a socket of its
// own; any 2xx answer is success. Failures come back as -13, never as
// exceptions; only a bad URL leaves a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DUXMessage.h"
#include "transport/SoapEndpoint.h"
#include "transport/SoapExchange.h"

class ContentManagerRequest {
public:
    explicit ContentManagerRequest(const std::string& url);

    // A header line without its line end.
    void addHeader(const std::string& line) { m_headers.push_back(line); }
    void setBody(const std::string& body, int32_t length);
    void setBody(const std::string& body) { setBody(body, static_cast<int32_t>(body.size())); }

    // 0 or -13; the answer's body lands in `response`.
    int32_t send(std::string& response);

    // The request line and headers.
    std::string buildHeader() const;
    // The SOAPAction line callers add for the content-manager service.
    static std::string serviceSoapActionHeader();
    static const char* sessionDocument();
    // The content manager's directory query for one property, carrying the
    // caller's signed value in the header.
    static std::string queryEnvelope(const std::string& trustedValue, const char* property);

    const SoapEndpoint& getEndpoint() const { return m_endpoint; }
    const DUXMessage& getLastError() const { return m_lastError; }
    void setTimeout(int seconds) { m_timeoutSeconds = seconds; }

private:
    SoapEndpoint m_endpoint;
    std::vector<std::string> m_headers;
    std::string m_body;
    int32_t m_bodyLength = 0;
    DUXMessage m_lastError;
    int m_timeoutSeconds = kSoapDefaultTimeoutSeconds;
};
