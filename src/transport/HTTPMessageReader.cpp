/*
 * Drives libhttp-parser over bytes read from a WZSInputStream in chunks of m_bufferSize, and the
 * Parser callbacks fill the caller's HTTPMessage. getResponse points the callbacks at that message
 * and feeds them the bytes still buffered, reading more only when the buffer is empty. The parser
 * pauses at the end of each response, so bytes left between m_begin and m_end carry over to the
 * next call. Caps are checked inside the callbacks, which record a reason in failure and return -1
 * to stop the parser. Once the parser has stopped with any error other than a pause, every later
 * getResponse throws.
 */
#include "transport/HTTPMessageReader.h"

#include <http_parser.h>

#include <algorithm>
#include <climits>
#include <cstdint>

// State shared by the callbacks, reached through parser.data; message is only valid during a
// getResponse call.
struct HTTPMessageReader::Parser {
    http_parser parser{};
    http_parser_settings settings{};
    HTTPMessage* message = nullptr;
    size_t maxHeaderBytes = 0;
    size_t maxBodyBytes = 0;
    size_t headerBytes = 0;
    // True means the next header-field callback starts a new pair. The library may deliver one
    // name or value in several pieces split across reads, and each piece is appended to the
    // current pair.
    bool lastWasValue = true;
    bool complete = false;
    std::string failure;

    static Parser& of(http_parser* p) { return *static_cast<Parser*>(p->data); }

    // Status line and header bytes; the library's own header limit also
    // counts the blanks and line ends between them.
    int countHeader(size_t length) {
        // Sums the status text, names and values of one response. With the default 64 KiB cap, a
        // response whose pieces add up to 65537 bytes fails on the piece that crosses the cap.
        headerBytes += length;
        if (headerBytes <= maxHeaderBytes) return 0;
        failure = "response headers exceed " + std::to_string(maxHeaderBytes) + " bytes";
        return -1;
    }

    static int onMessageBegin(http_parser* p) {
        Parser& self = of(p);
        // Each response starts from an empty message, whichever response came before it.
        self.message->reset();
        self.headerBytes = 0;
        self.lastWasValue = true;
        return 0;
    }
    static int onStatus(http_parser* p, const char* at, size_t length) {
        Parser& self = of(p);
        if (self.countHeader(length)) return -1;
        self.message->m_reason.append(at, length);
        return 0;
    }
    static int onHeaderField(http_parser* p, const char* at, size_t length) {
        Parser& self = of(p);
        if (self.countHeader(length)) return -1;
        if (self.lastWasValue) self.message->m_headers.emplace_back();
        self.lastWasValue = false;
        self.message->m_headers.back().first.append(at, length);
        return 0;
    }
    static int onHeaderValue(http_parser* p, const char* at, size_t length) {
        Parser& self = of(p);
        if (self.countHeader(length)) return -1;
        if (self.message->m_headers.empty()) self.message->m_headers.emplace_back();
        self.lastWasValue = true;
        self.message->m_headers.back().second.append(at, length);
        return 0;
    }
    static int onHeadersComplete(http_parser* p) {
        Parser& self = of(p);
        // ULLONG_MAX is the library's mark for a response without Content-Length.
        self.message->m_statusCode = static_cast<int>(p->status_code);
        // A declared length over the cap is refused before any of it is read.
        if (!(p->flags & F_CHUNKED) && p->content_length != ULLONG_MAX &&
            p->content_length > self.maxBodyBytes) {
            self.failure = "response body exceeds " + std::to_string(self.maxBodyBytes) + " bytes";
            return -1;
        }
        // Room for a declared body up front, but never more than a modest
        // amount on a peer's word alone.
        if (!(p->flags & F_CHUNKED) && p->content_length != ULLONG_MAX)
            self.message->m_content.reserve(static_cast<size_t>(std::min<uint64_t>(p->content_length, 1 << 20)));
        return 0;
    }
    static int onBody(http_parser* p, const char* at, size_t length) {
        Parser& self = of(p);
        auto& content = self.message->m_content;
        // This subtraction cannot wrap, because content never grows past the cap. With the cap 16
        // MiB and 10 bytes of room left, a 20-byte piece is refused.
        if (length > self.maxBodyBytes - content.size()) {
            self.failure = "response body exceeds " + std::to_string(self.maxBodyBytes) + " bytes";
            return -1;
        }
        content.insert(content.end(), at, at + length);
        return 0;
    }
    static int onMessageComplete(http_parser* p) {
        Parser& self = of(p);
        self.complete = true;
        // Stop right after this response; what follows stays for the next one.
        http_parser_pause(p, 1);
        return 0;
    }
};

// A bufferSize of 0 selects the 1024-byte default.
HTTPMessageReader::HTTPMessageReader(WZSInputStream& in, size_t bufferSize, size_t maxHeaderBytes,
                                     size_t maxBodyBytes)
    : m_in(in),
      m_bufferSize(bufferSize ? bufferSize : kDefaultBufferSize),
      // Left uninitialised: only bytes read into it are ever parsed.
      m_buffer(new char[m_bufferSize]),
      m_parser(new Parser) {
    Parser& p = *m_parser;
    http_parser_init(&p.parser, HTTP_RESPONSE);
    // Lets the static callbacks reach this Parser through of().
    p.parser.data = &p;
    http_parser_settings_init(&p.settings);
    p.settings.on_message_begin = &Parser::onMessageBegin;
    p.settings.on_status = &Parser::onStatus;
    p.settings.on_header_field = &Parser::onHeaderField;
    p.settings.on_header_value = &Parser::onHeaderValue;
    p.settings.on_headers_complete = &Parser::onHeadersComplete;
    p.settings.on_body = &Parser::onBody;
    p.settings.on_message_complete = &Parser::onMessageComplete;
    p.maxHeaderBytes = maxHeaderBytes;
    p.maxBodyBytes = maxBodyBytes;
}

HTTPMessageReader::~HTTPMessageReader() = default;

namespace {
[[noreturn]] void fail(const std::string& why) {
    throw HTTPMessageException("HTTPMessageReader::getResponse: " + why);
}
}  // namespace

void HTTPMessageReader::getResponse(HTTPMessage& message, int& statusCode, std::string& reason) {
    Parser& p = *m_parser;
    // The callbacks write through p.message, so the target must be set before any bytes are fed
    // in.
    message.reset();
    p.message = &message;
    p.complete = false;
    const auto state = static_cast<http_errno>(p.parser.http_errno);
    // A pause left by the previous response is lifted so that parsing continues with the bytes
    // after it.
    if (state == HPE_PAUSED)
        http_parser_pause(&p.parser, 0);
    else if (state != HPE_OK)
        fail("the stream is unusable after an earlier malformed response");

    // A pause, or full consumption with no error, is normal. Otherwise the callbacks' own reason
    // wins over the library's error text, and HPE_OK with bytes left over still counts as
    // malformed.
    auto check = [&p](size_t used, size_t offered) {
        const auto error = static_cast<http_errno>(p.parser.http_errno);
        if (error == HPE_PAUSED || (error == HPE_OK && used == offered)) return;
        if (!p.failure.empty()) fail(p.failure);
        if (error == HPE_OK) fail("malformed response");
        if (error == HPE_HEADER_OVERFLOW) fail("response headers too long");
        fail(std::string("malformed response (") + http_errno_description(error) + ")");
    };

    while (!p.complete) {
        if (m_begin == m_end) {
            long got = -1;
            // After end of stream no more reads are made, and got stays -1.
            if (!m_eof) got = m_in.read(m_buffer.get(), m_bufferSize);
            if (got <= 0) {
                m_eof = true;
                // Tells the parser the peer closed: ends a close-delimited body.
                http_parser_execute(&p.parser, &p.settings, nullptr, 0);
                const auto error = static_cast<http_errno>(p.parser.http_errno);
                // A close-delimited body ends here, and the response counts as complete.
                if (p.complete) break;
                if (error != HPE_OK && error != HPE_PAUSED && !p.failure.empty()) fail(p.failure);
                fail(error == HPE_INVALID_EOF_STATE
                         ? "the connection closed before the response was complete"
                         : "the connection closed before a response arrived");
            }
            m_begin = 0;
            // Guards against a stream reporting more than it was asked to read.
            m_end = static_cast<size_t>(got) < m_bufferSize ? static_cast<size_t>(got) : m_bufferSize;
        }
        const size_t offered = m_end - m_begin;
        const size_t used = http_parser_execute(&p.parser, &p.settings, m_buffer.get() + m_begin, offered);
        check(used, offered);
        // After a pause, used stops short of offered, and the unparsed rest stays buffered for the
        // next response.
        m_begin += used < offered ? used : offered;
    }
    // Reported from the message, which onHeadersComplete and onStatus filled.
    statusCode = message.m_statusCode;
    reason = message.m_reason;
}
