/*
 * Adapts a socket's ReadBuffer to the stream interface and maps time-out and cancel onto the
 * socket's wait callback. At each expiry timeoutHandler throws a time-out, throws a cancel, or
 * lets the wait go on. setCancel(true) installs a one-second wait and then turns cancel mode on;
 * after that, cancel() from another thread sets a flag that the handler consumes.
 */
#include "transport/RavbusTKSocketInputStream.h"

#include <climits>

long RavbusTKSocketInputStream::read(void* buffer, size_t length) {
    DUX_ASSERT(m_mp_soap_socket);
    uint32_t got = 0;
    // Lengths above UINT32_MAX are clamped, so the caller gets a short read.
    const uint32_t size = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    m_mp_soap_socket->ReadBuffer(buffer, size, &got);
    // A read that returns zero bytes is reported as end of stream (-1).
    return got == 0 ? -1 : static_cast<long>(got);
}

bool RavbusTKSocketInputStream::canTimeout() const { return !m_cancelMode; }

bool RavbusTKSocketInputStream::setTimeout(int seconds) {
    DUX_ASSERT(m_mp_soap_socket);
    // A value below 1 removes the callback outside cancel mode and is ignored in cancel mode.
    if (seconds >= 1) {
        if (!canTimeout()) throw DUXUnsupportedOperationError("RavbusTKSocketInputStream::setTimeout");
        m_mp_soap_socket->setWaitCallback(&RavbusTKSocketInputStream::timeoutHandler, this,
                                          static_cast<uint32_t>(seconds));
    } else if (!m_cancelMode) {
        m_mp_soap_socket->setWaitCallback(nullptr, nullptr, 0);
    }
    if (m_cancelMode) return false;
    // True only when a time-out of at least one second is now in force; cancel mode reports false
    // because its one-second period is not a time-out set by the caller.
    return m_mp_soap_socket->getWaitTimeout() >= 1;
}

int RavbusTKSocketInputStream::getTimeout() const {
    DUX_ASSERT(m_mp_soap_socket);
    if (m_cancelMode) return 0;
    const uint32_t seconds = m_mp_soap_socket->getWaitTimeout();
    return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

bool RavbusTKSocketInputStream::canCancel() const {
    DUX_ASSERT(m_mp_soap_socket);
    // Cancel can be switched on only while no time-out is set, or changed while it is already on.
    return m_cancelMode || m_mp_soap_socket->getWaitTimeout() == 0;
}

bool RavbusTKSocketInputStream::setCancel(bool on) {
    if (!canCancel()) throw DUXUnsupportedOperationError("RavbusTKSocket::setCancel");
    // Cleared first so that setTimeout(1) passes its canTimeout check; the mode is turned back on
    // only after the callback is installed.
    m_cancelMode = false;
    if (on) {
        setTimeout(1);
        m_cancelMode = true;
    } else {
        setTimeout(0);
    }
    return true;
}

bool RavbusTKSocketInputStream::getCancel() const { return m_cancelMode; }

void RavbusTKSocketInputStream::cancel() {
    if (!m_cancelMode) throw DUXIllegalStateError("RavbusTKSocket::cancel");
    m_cancelRequested = true;
}

void RavbusTKSocketInputStream::timeoutHandler(void* instancePointer) {
    DUX_ASSERT(instancePointer);
    auto* stream = static_cast<RavbusTKSocketInputStream*>(instancePointer);
    if (!stream->m_cancelMode) throw WZSIOTimeoutException("RavbusTKSocketInputStream::timeoutHandler");
    // exchange consumes the request, so one cancel ends only one read.
    if (stream->m_cancelRequested.exchange(false))
        throw WZSIOCancelException("RavbusTKSocketInputStream::timeoutHandler");
    // Neither: the socket waits another period.
}
