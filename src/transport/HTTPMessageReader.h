// Reads HTTP/1.1 responses from a stream with libhttp-parser: Content-Length,
// chunked and close-delimited bodies. Headers and bodies are capped; a
// response beyond a cap is refused as soon as the cap is passed, never
// buffered. Bytes after one response stay buffered for the next getResponse
// (an interim 100 Continue followed by the final answer).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/DUXException.h"
#include "transport/HTTPMessage.h"
#include "transport/WZSStreams.h"

// A response that cannot be read: malformed, over a cap, or cut off.
class HTTPMessageException : public DUXException {
public:
    using DUXException::DUXException;
};

class HTTPMessageReader {
public:
    static constexpr size_t kDefaultBufferSize = 1024;
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

    explicit HTTPMessageReader(WZSInputStream& in, size_t bufferSize = kDefaultBufferSize,
                               size_t maxHeaderBytes = kMaxHeaderBytes, size_t maxBodyBytes = kMaxBodyBytes);
    ~HTTPMessageReader();
    HTTPMessageReader(const HTTPMessageReader&) = delete;
    HTTPMessageReader& operator=(const HTTPMessageReader&) = delete;

    // Reads the next response into message. Throws HTTPMessageException when
    // it cannot; the stream's own exceptions (time-out, cancel, socket
    // errors) pass through.
    void getResponse(HTTPMessage& message, int& statusCode, std::string& reason);

private:
    struct Parser;

    WZSInputStream& m_in;
    size_t m_bufferSize;
    std::unique_ptr<char[]> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_eof = false;
    std::unique_ptr<Parser> m_parser;
};
