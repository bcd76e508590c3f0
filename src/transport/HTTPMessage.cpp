/*
 * Header lookup and reuse for HTTPMessage: lookups scan the headers in the order they arrived, and
 * reset empties every field.
 */
#include "transport/HTTPMessage.h"

#include <strings.h>

const std::string* HTTPMessage::getHeader(const std::string& name) const {
    for (const auto& header : m_headers)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return &header.second;
    return nullptr;
}

void HTTPMessage::reset() {
    m_statusCode = 0;
    m_reason.clear();
    m_headers.clear();
    m_content.clear();
}
