// Input stream over a socket, with time-out and cancel built on the
// socket's wait callback. Outside cancel mode the first expiry of the wait
// time-out ends the read; in cancel mode the wait period is one second and a
// cancel from another thread ends the read at the next expiry.
#pragma once

#include <atomic>

#include "transport/RavbusTKSocket.h"
#include "transport/WZSStreams.h"

class RavbusTKSocketInputStream : public WZSInputStream {
public:
    explicit RavbusTKSocketInputStream(RavbusTKSocket* socket) : m_mp_soap_socket(socket) {}

    using WZSInputStream::read;
    long read(void* buffer, size_t length) override;

    bool canTimeout() const override;
    bool setTimeout(int seconds) override;
    int getTimeout() const override;
    bool canCancel() const override;
    bool setCancel(bool on) override;
    bool getCancel() const override;
    // May be called from any thread.
    void cancel() override;

    // The socket's wait callback; `instancePointer` is the stream.
    static void timeoutHandler(void* instancePointer);

private:
    RavbusTKSocket* m_mp_soap_socket;  // not owned: the socket owns this stream
    std::atomic<bool> m_cancelMode{false};
    std::atomic<bool> m_cancelRequested{false};
};
