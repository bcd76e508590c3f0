// Response reading as a peer's bytes arrive: framings, interim responses,
// split deliveries, and the refusals (malformed, over a cap, cut off).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "transport/HTTPMessageReader.h"

namespace {

// Hands out a fixed text in pieces of at most `step` bytes, then the end.
class MemoryInputStream : public WZSInputStream {
public:
    // step caps each read, so step 1 hands over one byte per call and splits the text at every
    // possible boundary.
    MemoryInputStream(std::string bytes, size_t step) : m_bytes(std::move(bytes)), m_step(step) {}
    long read(void* buffer, size_t length) override {
        // n is the least of the caller's length, step and what is left. Once everything has been
        // handed out n is 0 and read returns -1 as end of stream. E.g. 10 bytes, step 7, length
        // 4096 gives 7, then 3, then -1.
        const size_t n = std::min({length, m_step, m_bytes.size() - m_pos});
        if (n == 0) return -1;
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<long>(n);
    }
    // Bytes handed out so far.
    size_t consumed() const { return m_pos; }

private:
    std::string m_bytes;
    size_t m_step;
    size_t m_pos = 0;
};

// A peer that never stops: a prefix, then `unit` over and over.
class EndlessInputStream : public WZSInputStream {
public:
    // read never reports end of stream. consumed() lets a test check how far the reader pulled
    // before it gave up.
    EndlessInputStream(std::string prefix, std::string unit) : m_prefix(std::move(prefix)), m_unit(std::move(unit)) {}
    long read(void* buffer, size_t length) override {
        char* out = static_cast<char*>(buffer);
        for (size_t i = 0; i < length; ++i, ++m_pos)
            out[i] = m_pos < m_prefix.size() ? m_prefix[m_pos] : m_unit[(m_pos - m_prefix.size()) % m_unit.size()];
        // Always fills the whole buffer, so only the reader's own limits can end the reading.
        return static_cast<long>(length);
    }
    size_t consumed() const { return m_pos; }

private:
    std::string m_prefix, m_unit;
    size_t m_pos = 0;
};

// Expected status, reason and body for one well-formed response.
struct Good {
    const char* name;
    std::string bytes;
    int status;
    std::string reason;
    std::string body;
};

// Every framing is read at steps of 1, 7 and 4096: Content-Length, chunked with a chunk extension
// and a trailer, an HTTP/1.0 body ended by end of stream, no body, and a 503. The 503 comes back
// as a status, not an exception. In the chunked case, 4 bytes "<a>b" plus 7 bytes "ody</a>" make
// the 11-byte body.
TEST(HTTPMessageReader, ReadsEachFramingWhateverTheSplit) {
    const Good cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 11\r\n\r\n<a>body</a>", 200,
         "OK", "<a>body</a>"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\n<a>b\r\n7\r\nody</a>\r\n0\r\nX-T: 1\r\n\r\n",
         200, "OK", "<a>body</a>"},
        {"close-delimited", "HTTP/1.0 200 Fine\r\nContent-Type: text/xml\r\n\r\n<a>body</a>", 200, "Fine", "<a>body</a>"},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", ""},
        {"server error", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503,
         "Service Unavailable", "busy"},
    };
    for (const auto& c : cases) {
        for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            MemoryInputStream in(c.bytes, step);
            HTTPMessageReader reader(in);
            HTTPMessage message;
            int status = 0;
            std::string reason;
            // getResponse fills message, status and reason through its reference arguments.
            reader.getResponse(message, status, reason);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(message.contentText(), c.body);
            EXPECT_EQ(message.contentSize(), c.body.size());
        }
    }
}

TEST(HTTPMessageReader, InterimContinueThenFinalResponse) {
    MemoryInputStream in(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Id: 7\r\n\r\nok",
        1024);
    HTTPMessageReader reader(in, 1024);
    HTTPMessage message;
    int status = 0;
    std::string reason;
    // The first call returns only the interim 100 with an empty body. The caller must call again
    // for the final response, which is parsed from the bytes after the interim block.
    reader.getResponse(message, status, reason);
    EXPECT_EQ(status, 100);
    EXPECT_EQ(message.contentSize(), 0u);
    reader.getResponse(message, status, reason);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(message.contentText(), "ok");
    // Looked up as "x-id" and found although it was sent as X-Id.
    ASSERT_NE(message.getHeader("x-id"), nullptr);
    EXPECT_EQ(*message.getHeader("x-id"), "7");
    // Nothing more comes: a third read is refused, not answered from stale state.
    EXPECT_THROW(reader.getResponse(message, status, reason), HTTPMessageException);
}

struct Bad {
    const char* name;
    std::string bytes;
    const char* why;
};

// Each case is fed in 5-byte pieces. Non-HTTP text, raw binary bytes, a non-hex chunk size and two
// Content-Length headers are all malformed. End of stream before any byte gives a different text
// from end of stream partway through. A declared length of 16777217 is one over the 16777216 cap
// and is refused from the header alone, though only 3 bytes follow.
TEST(HTTPMessageReader, RefusesMalformedAndCutOffResponses) {
    const Bad cases[] = {
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed response"},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "malformed response"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         "malformed response"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "malformed response"},
        {"nothing", "", "closed before a response arrived"},
        {"mid-headers", "HTTP/1.1 200 OK\r\nContent-Le", "closed before the response was complete"},
        {"mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", "closed before the response was complete"},
        {"mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
         "closed before the response was complete"},
        {"declared body over cap", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nabc", "response body exceeds 16777216"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryInputStream in(c.bytes, 5);
        HTTPMessageReader reader(in);
        HTTPMessage message;
        int status = 0;
        std::string reason;
        try {
            reader.getResponse(message, status, reason);
            ADD_FAILURE() << "accepted";
        } catch (const HTTPMessageException& e) {
            EXPECT_NE(e.getText().find(c.why), std::string::npos) << e.getText();
        }
        // Once refused, the reader stays refused.
        EXPECT_THROW(reader.getResponse(message, status, reason), HTTPMessageException);
    }
}

// The peers never end, so each case checks two things: the reader throws, and it consumed no more
// than readAtMost. Header cases stop within 96 KiB; body cases within kMaxBodyBytes plus 64 KiB.
TEST(HTTPMessageReader, EndlessPeersAreCutOffAtTheCaps) {
    struct Endless {
        const char* name;
        std::string prefix, unit;
        const char* why;
        size_t readAtMost;
    };
    const Endless cases[] = {
        {"endless header value", "HTTP/1.1 200 OK\r\nX-Long: ", "a", "headers", 96 * 1024},
        {"endless header lines", "HTTP/1.1 200 OK\r\n", "X-Many: 1\r\n", "headers", 96 * 1024},
        {"endless reason", "HTTP/1.1 200 ", "O", "headers", 96 * 1024},
        {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'x') + "\r\n", "response body exceeds 16777216",
         HTTPMessageReader::kMaxBodyBytes + 64 * 1024},
        {"endless close-delimited body", "HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'y'),
         "response body exceeds 16777216", HTTPMessageReader::kMaxBodyBytes + 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessInputStream in(c.prefix, c.unit);
        HTTPMessageReader reader(in);
        HTTPMessage message;
        int status = 0;
        std::string reason;
        try {
            reader.getResponse(message, status, reason);
            ADD_FAILURE() << "accepted";
        } catch (const HTTPMessageException& e) {
            EXPECT_NE(e.getText().find(c.why), std::string::npos) << e.getText();
        }
        EXPECT_LE(in.consumed(), c.readAtMost);
    }
}

// The first reader's last argument, 5, is below the 6-byte body, so it throws. The second reader
// has no body, so the only lowered limit its response can pass is the 16, below the 25-character
// X-A line.
TEST(HTTPMessageReader, CapsCanBeLowered) {
    MemoryInputStream in("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", 1024);
    HTTPMessageReader reader(in, 1024, 64 * 1024, 5);
    HTTPMessage message;
    int status = 0;
    std::string reason;
    EXPECT_THROW(reader.getResponse(message, status, reason), HTTPMessageException);

    MemoryInputStream in2("HTTP/1.1 200 OK\r\nX-A: 01234567890123456789\r\n\r\n", 1024);
    HTTPMessageReader reader2(in2, 1024, 16, 5);
    EXPECT_THROW(reader2.getResponse(message, status, reason), HTTPMessageException);
}

}  // namespace
