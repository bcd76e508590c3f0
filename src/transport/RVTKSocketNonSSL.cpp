/*
 * Implements a plain TCP client socket on POSIX calls. The peer comes from a URL through prepare,
 * from an address through setPeer or Open, or from an already connected descriptor that is
 * adopted. connectWithBudget then makes up to five connect attempts, each on a new descriptor and
 * bounded by the stall limit. ReadBuffer and WriteBuffer move the bytes, retry interrupted calls,
 * bound their waits, and copy the traffic to the echo file. Socket failures are thrown through
 * RVTK_THROW with text for the Winsock-numbered error.
 */
#include "transport/RVTKSocketNonSSL.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/DUXSocketError.h"
#include "platform/DUXThread.h"
#include "transport/DUXCrypto.h"

namespace {
// Connect budget per Open: an interrupted attempt restores the full count, so only the other
// failures use it up.
constexpr int kConnectAttempts = 5;
constexpr unsigned kRetrySleep = 2;  // DUXThread::sleep unit (milliseconds)
constexpr int kWinsockInterrupted = 10004;
constexpr int kWinsockTimedOut = 10060;
constexpr int kWinsockConnReset = 10054;

// Every error path in this file compares and reports Winsock numbers, so errno is mapped first.
int lastWinsockError() { return DUXSocketErrorFromErrno(errno); }

// One connect attempt bounded by `limitMs`; 0 or a Winsock error number.
// Linux bounds a blocking connect by the send time-out, which saves the
// non-blocking connect's mode switches and readiness wait.
int connectOnce(int fd, const RVTKSocketAddress& address, socklen_t length, int limitMs) {
    // Example: limitMs 2500 gives tv_sec 2 and tv_usec 500000.
    timeval limit{};
    limit.tv_sec = limitMs / 1000;
    limit.tv_usec = (limitMs % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return lastWinsockError();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return 0;
    // The time-out expired with the handshake still under way.
    if (errno == EINPROGRESS) return kWinsockTimedOut;
    return lastWinsockError();
}
}  // namespace

RVTKSocketNonSSL::RVTKSocketNonSSL(bool nonBlocking) : RavbusTKSocket(nonBlocking) {}

RVTKSocketNonSSL::RVTKSocketNonSSL(int connectedSocket, bool nonBlocking) : RavbusTKSocket(nonBlocking) {
    // The receive time-out the adopted socket carries is unknown.
    m_receivePeriod = -1;
    // Created and connected are the same descriptor, so Close shuts it down and closes it exactly
    // once.
    m_createdSocket = m_connectedSocket = connectedSocket;
    m_open = true;
    socklen_t length = sizeof m_peerAddress;
    // If the peer address cannot be read, the port keeps its constructed value and the address is
    // cleared.
    if (getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&m_peerAddress), &length) == 0)
        m_nPort = DUXCrypto::VSK_GetAddressPort(&m_peerAddress);
    else
        RVTKClearAddress(m_peerAddress);
    applyTcpNoDelay();
}

RVTKSocketNonSSL::~RVTKSocketNonSSL() {
    // Any exception from Close is swallowed so that the destructor never lets one escape.
    try {
        Close();
    } catch (...) {
    }
}

WZSInputStream* RVTKSocketNonSSL::getInputStream() {
    // Created on first use and then kept, so repeated calls return the same stream for as long as
    // this socket lives.
    if (!m_inputStream) m_inputStream = makeInputStream(this, false);
    return m_inputStream.get();
}

WZSOutputStream* RVTKSocketNonSSL::getOutputStream() {
    if (!m_outputStream) m_outputStream = makeOutputStream(this, false);
    return m_outputStream.get();
}

void RVTKSocketNonSSL::echo(const std::string& exactFileName) { openEchoFileExact(exactFileName, "a+b"); }

void RVTKSocketNonSSL::echo(const char* fileName) { echo(fileName, nullptr, false); }

void RVTKSocketNonSSL::echo(const char* fileName, const char* mode, bool echoReadWrite) {
    // The %.200s in the pattern limits the file-name part to 200 characters.
    openEchoFile("%ld_%.200s", fileName, mode, echoReadWrite);
}

void RVTKSocketNonSSL::prepare(const char* url) {
    RVTKClearAddress(m_peerAddress);
    m_nPort = 0;
    std::string text = url ? url : "";
    m_url = text;
    size_t scheme = text.find("://");
    if (scheme == std::string::npos || scheme + 3 >= text.size())
        RVTK_THROW(RavbusTKMessage(RVTK_MSG_BAD_URL).addParm("no ://").addParm(text), "RVTKSocketNonSSL::prepare");
    std::string authority = text.substr(scheme + 3);
    size_t slash = authority.find('/');
    if (slash != std::string::npos) authority.resize(slash);
    size_t bracket = authority.find(']');
    size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
    std::string host = authority.substr(0, colon);
    if (colon != std::string::npos) m_nPort = static_cast<uint32_t>(std::atoi(authority.c_str() + colon + 1));
    if (bracket != std::string::npos) {
        if (!host.empty() && host.front() == '[') host.erase(0, 1);
        if (!host.empty() && host.back() == ']') host.pop_back();
    }
    // A failed lookup clears the address instead of throwing, so the error only surfaces later
    // when a connect is made to the cleared address.
    if (!DUXCrypto::VSK_ResolveAddress(host.c_str(), m_nPort, &m_peerAddress)) RVTKClearAddress(m_peerAddress);
}

void RVTKSocketNonSSL::setPeer(uint32_t port, const RVTKSocketAddress& address) {
    // Closing first ensures that a new peer is never paired with the old connection.
    Close();
    m_nPort = port;
    m_peerAddress = address;
}

void RVTKSocketNonSSL::SetServerHostInfo(const char* hostName) { storeServerHostInfo(hostName); }

void RVTKSocketNonSSL::open(const char* url) {
    prepare(url);
    Open(m_nPort, m_peerAddress);
}

void RVTKSocketNonSSL::Open(uint32_t port, const RVTKSocketAddress& address) {
    // When the socket is already open, the call is a no-op, so the new port and address are
    // ignored.
    if (m_open) return;
    m_nPort = port;
    m_peerAddress = address;
    connectWithBudget();
}

void RVTKSocketNonSSL::Open(uint32_t port) {
    RVTKSocketAddress address;
    // Resolves m_serverHostName with the given port and throws when no address is found.
    if (!DUXCrypto::VSK_ResolveAddress(m_serverHostName.c_str(), port, &address))
        throw DUXIllegalStateError("RVTKSocketNonSSL::Open: no address for " + m_serverHostName);
    Open(port, address);
}

void RVTKSocketNonSSL::open() { Open(m_nPort, m_peerAddress); }

bool RVTKSocketNonSSL::isReusable() { return false; }

void RVTKSocketNonSSL::Close() {
    if (m_connectedSocket >= 0) {
        ::shutdown(m_connectedSocket, SHUT_RDWR);
        ::close(m_connectedSocket);
    }
    // A created descriptor that never became the connected one has no connection to shut down, so
    // it is only closed.
    if (m_createdSocket >= 0 && m_createdSocket != m_connectedSocket) ::close(m_createdSocket);
    m_createdSocket = m_connectedSocket = -1;
    m_open = false;
}

void RVTKSocketNonSSL::connectWithBudget() {
    // Each attempt gets a fresh descriptor: after a failed connect a POSIX
    // socket's state is unspecified.
    socklen_t length = m_peerAddress.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int attemptsLeft = kConnectAttempts;
    int lastError = 0;
    while (attemptsLeft > 0) {
        int fd = ::socket(m_peerAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // When the new socket is descriptor 0, a second socket is taken and descriptor 0 is
        // released.
        if (fd == 0) {
            // A 0 handle is ambiguous for some callers: take another one.
            int second = ::socket(m_peerAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::shutdown(0, SHUT_RDWR);
            ::close(0);
            fd = second;
        }
        if (fd < 0) throwSocketError(lastWinsockError(), "socket");
        m_createdSocket = fd;
        // A new descriptor carries no receive time-out, so the cache is reset to match it.
        m_receivePeriod = 0;
        lastError = connectOnce(fd, m_peerAddress, length, stallLimitMilliseconds());
        if (lastError == 0) {
            m_connectedSocket = fd;
            m_open = true;
            m_peerClosed = false;
            applyTcpNoDelay();
            return;
        }
        ::close(fd);
        m_createdSocket = -1;
        // An interrupted attempt starts the budget over and does not sleep first.
        if (lastError == kWinsockInterrupted) {
            attemptsLeft = kConnectAttempts;
            continue;
        }
        // The sleep comes only between attempts. Five failures therefore give four 2 ms sleeps,
        // and then the last error is thrown.
        if (--attemptsLeft > 0) DUXThread::sleep(kRetrySleep);
    }
    throwSocketError(lastError, "connect");
}

void RVTKSocketNonSSL::applyTcpNoDelay() {
    // Does nothing when TCP_NODELAY is not wanted or nothing is connected. A failure is written to
    // the echo only when read/write echoing is on, and it is not thrown.
    if (!getTcpNoDelay() || m_connectedSocket < 0) return;
    int one = 1;
    if (setsockopt(m_connectedSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 && echoingReadWrite())
        echoText("\nsetsockopt to TCP_NODELAY FAILED\n");
}

const char* RVTKSocketNonSSL::getLastErrorText(int winsockError) {
    // The text is kept in a member so that the returned pointer stays valid until the next call.
    m_lastErrorText = DUXSocketErrorText(winsockError);
    return m_lastErrorText.c_str();
}

void RVTKSocketNonSSL::throwSocketError(int winsockError, const char* operation) {
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm(getLastErrorText(winsockError)).addParm(operation),
               std::string("RVTKSocketNonSSL: ") + operation);
}

// A blocking receive bounded by the wait period: one call per read where a
// readiness wait and a receive would take two.
void RVTKSocketNonSSL::applyReceivePeriod() {
    // Uses the stall limit when the wait has a time-out and the default period otherwise. The
    // cached period skips the setsockopt whenever it has not changed.
    int period = m_waitTimeout ? stallLimitMilliseconds() : kDefaultStallMilliseconds;
    if (period == m_receivePeriod) return;
    timeval limit{};
    limit.tv_sec = period / 1000;
    limit.tv_usec = (period % 1000) * 1000;
    if (setsockopt(m_connectedSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        throwSocketError(lastWinsockError(), "select");
    m_receivePeriod = period;
}

void RVTKSocketNonSSL::ReadBuffer(void* buffer, uint32_t size, uint32_t* bytesRead) {
    // A null buffer, a null count or a zero size is rejected before any state changes.
    if (!buffer || size == 0 || !bytesRead) throw DUXIllegalArgumentError("RVTKSocketNonSSL::ReadBuffer");
    *bytesRead = 0;
    // A closed socket or a peer that has closed the connection reads 0 bytes without calling recv.
    if (!m_open || m_peerClosed) return;
    // With a wait callback the wait goes in periods, the callback after each.
    if (m_waitCallback) applyReceivePeriod();
    ssize_t received;
    for (;;) {
        received = ::recv(m_connectedSocket, buffer, size, 0);
        if (received >= 0) break;
        // EAGAIN occurs when the receive period expires or the socket does not block. The wait
        // callback runs and the receive is tried again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            callWaitCallback();
            continue;
        }
        int error = lastWinsockError();
        if (error == kWinsockInterrupted) continue;
        // A reset from the peer is treated as an orderly close: the read returns 0 and marks the
        // peer as closed.
        if (error == kWinsockConnReset) {
            received = 0;
            break;
        }
        throwSocketError(error, "recv");
    }
    if (received == 0) m_peerClosed = true;
    if (echoingReadWrite()) {
        char marker[32];
        std::snprintf(marker, sizeof marker, "\n<read[%d]>\n", static_cast<int>(received));
        echoText(marker);
    }
    // The bytes are echoed only when data arrived. The read marker is echoed even for an
    // end-of-stream read of 0 bytes.
    if (!m_peerClosed) echoBytes(buffer, static_cast<size_t>(received));
    *bytesRead = static_cast<uint32_t>(received);
}

void RVTKSocketNonSSL::WriteBuffer(const void* buffer, uint32_t size, uint32_t* bytesWritten) {
    if (!buffer || size == 0 || !bytesWritten) throw DUXIllegalArgumentError("RVTKSocketNonSSL::WriteBuffer");
    const char* next = static_cast<const char*>(buffer);
    uint32_t left = size;
    while (left > 0) {
        size_t chunk;
        // With no connected descriptor and KEL_BIT_NO_SOCKET set, each chunk counts as written and
        // is only echoed.
        if (m_connectedSocket < 0 && std::getenv("KEL_BIT_NO_SOCKET")) {
            chunk = left;
        } else {
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT
            // keeps each send from blocking, so the waiting happens in the poll below.
            ssize_t sent = ::send(m_connectedSocket, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) throwSocketError(lastWinsockError(), "send");
                // Bounded: a peer that stops reading ends the write after the stall limit.
                pollfd p{m_connectedSocket, POLLOUT, 0};
                int ready = ::poll(&p, 1, stallLimitMilliseconds());
                if (ready < 0 && errno != EINTR) throwSocketError(lastWinsockError(), "send");
                // A poll that waits the whole stall limit without the socket becoming writable
                // ends the write with a time-out error.
                if (ready == 0) throwSocketError(kWinsockTimedOut, "send");
                continue;
            }
            chunk = static_cast<size_t>(sent);
        }
        if (echoingReadWrite()) {
            char marker[32];
            std::snprintf(marker, sizeof marker, "\n<write[%d]>\n", static_cast<int>(chunk));
            echoText(marker);
        }
        echoBytes(next, chunk);
        // Partial sends loop. Example: 10000 bytes sent as 6000 and then 4000 add both amounts to
        // *bytesWritten.
        next += chunk;
        left -= static_cast<uint32_t>(chunk);
        *bytesWritten += static_cast<uint32_t>(chunk);
    }
}
