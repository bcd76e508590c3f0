// Output stream of the secure socket; every write goes straight to the
// socket's WriteBuffer (flush and close are the stream defaults).
#pragma once

#include "transport/RavbusTKSocket.h"
#include "transport/WZSStreams.h"

class RVTKSocketOutputStream : public WZSOutputStream {
public:
    explicit RVTKSocketOutputStream(RavbusTKSocket* socket) : m_mp_soap_socket(socket) {}
    void write(const void* buffer, size_t length) override;

private:
    RavbusTKSocket* m_mp_soap_socket;  // not owned: the socket owns this stream
};
