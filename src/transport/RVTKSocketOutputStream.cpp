#include "transport/RVTKSocketOutputStream.h"

#include <cstdint>

void RVTKSocketOutputStream::write(const void* buffer, size_t length) {
    DUX_ASSERT(m_mp_soap_socket);
    const char* next = static_cast<const char*>(buffer);
    // The socket takes at most 4 GiB a call and refuses an empty write.
    while (length > 0) {
        const uint32_t size = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
        uint32_t written = 0;
        m_mp_soap_socket->WriteBuffer(next, size, &written);
        next += size;
        length -= size;
    }
}
