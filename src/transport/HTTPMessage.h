// One HTTP response as read by HTTPMessageReader: status, reason, headers
// and the body with any chunked framing removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class HTTPMessage {
public:
    int getStatusCode() const { return m_statusCode; }
    const std::string& getReason() const { return m_reason; }
    const std::vector<std::pair<std::string, std::string>>& getHeaders() const { return m_headers; }
    // First header of that name (names compared without regard to case), or null.
    const std::string* getHeader(const std::string& name) const;

    const uint8_t* contentBytes() const { return m_content.data(); }
    size_t contentSize() const { return m_content.size(); }
    std::string contentText() const { return std::string(m_content.begin(), m_content.end()); }

    void reset();

private:
    friend class HTTPMessageReader;

    int m_statusCode = 0;
    std::string m_reason;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::vector<uint8_t> m_content;
};
