// HTTP response reading: the bytes a peer sends back to the HTTP/SOAP
// clients, delivered in pieces, read response after response the way a
// client reads an interim answer and then the final one.
//
// Input: a byte choosing how many bytes each read hands over (1 to 256),
// then the peer's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/HTTPMessageReader.h"

namespace {

class PeerBytes : public WZSInputStream {
public:
    PeerBytes(const uint8_t* data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}
    long read(void* buffer, size_t length) override {
        const size_t n = std::min({length, m_step, m_size - m_pos});
        if (n == 0) return -1;
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return static_cast<long>(n);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_step;
    size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    PeerBytes peer(data + 1, size - 1, static_cast<size_t>(data[0]) + 1);
    HTTPMessageReader reader(peer);
    HTTPMessage message;
    for (int i = 0; i < 4; ++i) {
        int status = 0;
        std::string reason;
        try {
            reader.getResponse(message, status, reason);
        } catch (const HTTPMessageException&) {
            break;
        }
        if (status != message.getStatusCode() || message.contentSize() > HTTPMessageReader::kMaxBodyBytes)
            __builtin_trap();
    }
    return 0;
}
