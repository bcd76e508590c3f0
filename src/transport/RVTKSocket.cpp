/*
 * A TLS client socket over DUXCrypto handles. Both open paths store the session document and the
 * peer, either a URL or a port and address. secureConnect then creates the library socket, sets
 * the certificate name and the time-out, and retries connect and handshake within fixed rounds.
 * ReadBuffer reads directly in blocking mode, but in non-blocking mode it serves reads from
 * m_receiveBuffer, tracked by m_receiveStart and m_receiveFill. WriteBuffer loops until every byte
 * is sent or the peer stalls too long. Close drops the handle and the buffered bytes, after which
 * open may connect again.
 */
#include "transport/RVTKSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/DUXThread.h"

namespace {
// Up to 5 rounds, 2 ms apart, each with a budget of 5 that both connect attempts and handshake
// retries use up.
constexpr int kConnectRounds = 5;
constexpr int kConnectBudget = 5;
constexpr unsigned kRetrySleep = 2;  // DUXThread::sleep unit (milliseconds)
constexpr int kWriteWaitMilliseconds = 3000;
constexpr uint32_t kDefaultReceiveBuffer = 16384;
// Used to splice in the protocol family and to validate the session document.
const char kClosingTag[] = "</sessionConfigDocument>";

int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies the library's error text and frees it once; a null text gives "".
std::string takeText(DUXCrypto* crypto, char* text) {
    std::string copy = text ? text : "";
    if (text) crypto->VSK_CryptoFree(text);
    return copy;
}
}  // namespace

RVTKSocket::RVTKSocket(bool nonBlocking)
    : RavbusTKSocket(nonBlocking), m_crypto(DUXCryptoSharedFactory::getInstance()) {
    m_echoReadWrite = m_echoReadWriteInEnvironment;
}

// Adopts a handle that is already connected: the socket is marked open and the buffers are sized
// from the socket options.
RVTKSocket::RVTKSocket(VSK_HANDLE connectedHandle, bool nonBlocking) : RVTKSocket(nonBlocking) {
    m_handle = connectedHandle;
    m_open = true;
    applyTcpNoDelay();
    int size = 0;
    uint32_t length = sizeof size;
    // If SO_RCVBUF cannot be read, the receive buffer is left as it is, and a non-blocking read
    // later sizes an empty one to 16384 bytes.
    if (m_crypto->VSK_GetSockOpt(m_handle, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size > 0)
        m_receiveBuffer.resize(static_cast<size_t>(size));
    size = 0;
    length = sizeof size;
    m_crypto->VSK_GetSockOpt(m_handle, SOL_SOCKET, SO_SNDBUF, &size, &length);
    m_sendBufferSize = size > 0 ? static_cast<uint32_t>(size) : 0;
    DUX_ASSERT(m_sendBufferSize != 0);
}

RVTKSocket::~RVTKSocket() {
    // Exceptions from Close are swallowed so that destruction never throws.
    try {
        Close();
    } catch (...) {
    }
}

WZSInputStream* RVTKSocket::getInputStream() {
    // Created on first use and reused afterwards.
    if (!m_inputStream) m_inputStream = makeInputStream(this, true);
    return m_inputStream.get();
}

WZSOutputStream* RVTKSocket::getOutputStream() {
    if (!m_outputStream) m_outputStream = makeOutputStream(this, true);
    return m_outputStream.get();
}

void RVTKSocket::echo(const std::string& exactFileName) { openEchoFileExact(exactFileName, "a+b"); }

void RVTKSocket::echo(const char* fileName) { echo(fileName, nullptr, false); }

void RVTKSocket::echo(const char* fileName, const char* mode, bool echoReadWrite) {
    openEchoFile("pid_%ld_%.200s", fileName, mode, echoReadWrite);
}

void RVTKSocket::prepare(const char* url) {
    m_url = url ? url : "";
    RVTKClearAddress(m_peerAddress);
}

void RVTKSocket::setPeer(uint32_t port, const RVTKSocketAddress& address) {
    // Closes any current connection first, so the next open connects to the new peer.
    Close();
    m_nPort = port;
    m_peerAddress = address;
}

void RVTKSocket::SetServerHostInfo(const char* hostName) { storeServerHostInfo(hostName); }

void RVTKSocket::setSessionConfigDocument(const char* sessionConfigDoc) {
    m_hasSessionConfigDoc = sessionConfigDoc != nullptr;
    m_sessionConfigDoc = sessionConfigDoc ? sessionConfigDoc : "";
}

// Reuses the stored session document; with none stored it passes null, which secureConnect asserts
// against.
void RVTKSocket::open(const char* url) { open(url, m_hasSessionConfigDoc ? m_sessionConfigDoc.c_str() : nullptr); }

void RVTKSocket::open(const char* url, const char* sessionConfigDoc) {
    // Opening a socket that is already open does nothing; Close comes first when a reconnect is
    // wanted.
    if (m_open) return;
    setSessionConfigDocument(sessionConfigDoc);
    prepare(url);
    secureConnect();
}

void RVTKSocket::Open(uint32_t port, const RVTKSocketAddress& address) {
    Open(port, address, m_hasSessionConfigDoc ? m_sessionConfigDoc.c_str() : nullptr);
}

void RVTKSocket::Open(uint32_t port, const RVTKSocketAddress& address, const char* sessionConfigDoc) {
    if (m_open) return;
    setSessionConfigDocument(sessionConfigDoc);
    // An empty m_url selects the address path in secureConnect.
    m_url.clear();
    m_nPort = port;
    m_peerAddress = address;
    secureConnect();
}

// A port alone is not enough here, so this overload always raises the not-supported message.
void RVTKSocket::Open(uint32_t) {
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_NOT_SUPPORTED).addParm("RVTKSocket::Open(port)"), "RVTKSocket::Open");
}

void RVTKSocket::open() { secureConnect(); }

// Reusable only while a handle exists and the library reports its status as 0.
bool RVTKSocket::isReusable() { return m_handle && m_crypto->VSK_SocketStatus(m_handle) == 0; }

void RVTKSocket::Close() {
    if (m_handle) m_crypto->VSK_CloseHandle(m_handle);
    m_handle = nullptr;
    m_open = false;
    // Unread bytes in the receive buffer are discarded.
    m_receiveStart = m_receiveFill = 0;
}

// With AF_INET, "...</sessionConfigDocument>" becomes
// "...<protocolFamily>IPv4</protocolFamily></sessionConfigDocument>". Only the first closing tag
// is touched, and other families or a missing tag return the document unchanged.
std::string RVTKSocket::addProtocolFamily(const std::string& document, int addressFamily) {
    const char* family = addressFamily == AF_INET ? "IPv4" : addressFamily == AF_INET6 ? "IPv6" : nullptr;
    size_t at = document.find(kClosingTag);
    if (!family || at == std::string::npos) return document;
    std::string result = document;
    result.replace(at, sizeof kClosingTag - 1,
                   std::string("<protocolFamily>") + family + "</protocolFamily>" + kClosingTag);
    return result;
}

bool RVTKSocket::validateSessionDocument(const char* document) {
    if (!document) return false;
    // Needs the first closing tag to start at offset 23 or later, so a document that is only the
    // closing tag fails.
    const char* at = std::strstr(document, kClosingTag);
    return at && at - document >= 23;
}

void RVTKSocket::throwLibraryError(int32_t status, char* errorText, const char* operation) {
    std::string text = takeText(m_crypto, errorText);
    char origin[96];
    // The origin carries the status in hex, for example -13 shows as VSK_Recv=0xfffffff3.
    std::snprintf(origin, sizeof origin, "%s=0x%x RVTKSocket::open()", operation, static_cast<unsigned>(status));
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm(text).addParm(operation), origin);
}

void RVTKSocket::secureConnect() {
    if (m_open) return;
    if (!DUXCrypto::isOpen()) throw DUXUnexpectedError("cannot open Crypto lib");
    const char* sessionConfigDoc = m_hasSessionConfigDoc ? m_sessionConfigDoc.c_str() : NULL;
    DUX_ASSERT(sessionConfigDoc != NULL);
    DUX_ASSERT(validateSessionDocument(sessionConfigDoc));
    // A non-empty URL selects the URL path; otherwise the stored port and address are used.
    const bool byUrl = !m_url.empty();
    if (byUrl) {
        // On the URL path the address and port come from the URL. A failed lookup clears the
        // address, so the no-address error names the URL.
        if (DUXCrypto::VSK_ResolveAddressFromURI(m_url.c_str(), &m_peerAddress))
            m_nPort = DUXCrypto::VSK_GetAddressPort(&m_peerAddress);
        else
            RVTKClearAddress(m_peerAddress);
    } else {
        DUX_ASSERT(m_nPort > 0 && m_nPort < 65536);
    }
    // The message names the URL, or the address text and port, and adds the library status and
    // text only when the status is nonzero.
    auto noAddress = [&](int32_t status, const std::string& libraryText, const std::string& origin) {
        std::string addressText;
        getAddressText(addressText);
        RavbusTKMessage message(byUrl ? RVTK_MSG_NO_ADDRESS_URL : RVTK_MSG_NO_ADDRESS_HOST);
        if (byUrl)
            message.addParm(m_url);
        else
            message.addParm(addressText).addParm(std::to_string(m_nPort));
        if (status != 0) message.addParm(std::to_string(status)).addParm(libraryText);
        RVTK_THROW(message, origin);
    };
    if (!RVTKHasAddress(m_peerAddress)) noAddress(0, std::string(), "RVTKSocket::open()");

    // Tells the library the address family that the lookup produced.
    std::string document = addProtocolFamily(sessionConfigDoc, m_peerAddress.ss_family);
    char* errorText = nullptr;
    int32_t status = m_crypto->VSK_Socket(&m_handle, document.c_str(), nullptr, &errorText);
    if (status != 0) {
        // A failed VSK_Socket leaves no handle, so Close has nothing to release.
        m_handle = nullptr;
        char origin[96];
        std::snprintf(origin, sizeof origin, "VSK_Socket=0x%x %s", static_cast<unsigned>(status), "RVTKSocket::open()");
        noAddress(status, takeText(m_crypto, errorText), origin);
    }
    // The name the certificate must carry: the host the caller named, else
    // the URL's host, else the address itself.
    if (m_serverHostNameSet) m_crypto->VSK_SetServerName(m_handle, m_serverHostName.c_str());
    // One stall limit bounds the connect, the handshake and each wait in send.
    m_crypto->VSK_SetTimeout(m_handle, stallLimitMilliseconds());
    // Marked open before the attempts; every failure path below calls Close, which clears the mark
    // again.
    m_open = true;

    const char* failedOperation = "VSK_Connect";
    int32_t failedStatus = 0;
    std::string failedText;
    // Success is taken only from a VSK_Connect call returning OK. After a finished handshake the
    // inner loop therefore connects again, and that call is the one that returns.
    for (int round = 0; round < kConnectRounds; ++round) {
        if (round > 0) DUXThread::sleep(kRetrySleep);
        int budget = kConnectBudget;
        while (budget-- > 0) {
            errorText = nullptr;
            int32_t rc = byUrl ? m_crypto->VSK_Connect_Url(m_handle, m_url.c_str(), &errorText)
                               : m_crypto->VSK_Connect(m_handle, &m_peerAddress, sizeof m_peerAddress, &errorText);
            // A fatal connect ends everything at once, with no further rounds.
            if (rc == VSK_CRYPTO_FATAL) {
                Close();
                throwLibraryError(rc, errorText, "VSK_Connect");
            }
            if (rc == VSK_CRYPTO_OK) {
                takeText(m_crypto, errorText);
                m_peerClosed = false;
                applyTcpNoDelay();
                uint32_t size = 0;
                uint32_t length = sizeof size;
                // The send buffer size is refreshed only when the query succeeds.
                if (m_crypto->VSK_GetSockOpt(m_handle, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0)
                    m_sendBufferSize = size;
                return;
            }
            // Any other failure is recorded and ends this round; the next round starts after the
            // sleep.
            if (rc != VSK_CRYPTO_HANDSHAKE_PENDING) {
                failedOperation = "VSK_Connect";
                failedStatus = rc;
                failedText = takeText(m_crypto, errorText);
                break;
            }
            takeText(m_crypto, errorText);
            int32_t secure = VSK_CRYPTO_RETRY;
            // Trace: the outer test leaves budget at 4, so up to 5 handshake calls run (budget 4,
            // 3, 2, 1, 0) before budget reaches -1. That also ends the outer loop for this round.
            while (secure == VSK_CRYPTO_RETRY && budget >= 0) {
                errorText = nullptr;
                secure = m_crypto->VSK_EstablishSecure(m_handle, &errorText);
                if (secure == VSK_CRYPTO_RETRY) {
                    takeText(m_crypto, errorText);
                    --budget;
                }
            }
            if (secure != VSK_CRYPTO_OK && secure != VSK_CRYPTO_RETRY) {
                failedOperation = "VSK_EstablishSecure";
                failedStatus = secure;
                failedText = takeText(m_crypto, errorText);
                if (secure == VSK_CRYPTO_FATAL) {
                    Close();
                    RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm(failedText).addParm(failedOperation),
                               "VSK_EstablishSecure RVTKSocket::open()");
                }
                break;
            }
            // A handshake still pending when the budget runs out is recorded as the failure of the
            // round.
            if (secure == VSK_CRYPTO_RETRY) {
                failedOperation = "VSK_EstablishSecure";
                failedStatus = secure;
                failedText = "TLS handshake not finished";
            }
        }
    }
    // Reached only after all rounds fail, and reported with the last recorded failure, for example
    // VSK_EstablishSecure=0xffffffe9 for -23.
    Close();
    char origin[96];
    std::snprintf(origin, sizeof origin, "%s=0x%x RVTKSocket::open()", failedOperation,
                  static_cast<unsigned>(failedStatus));
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm(failedText).addParm(failedOperation), origin);
}

void RVTKSocket::applyTcpNoDelay() {
    // Applies only when the process-wide flag is on and a handle exists; a failure is only echoed.
    if (!getTcpNoDelay() || !m_handle) return;
    int one = 1;
    if (m_crypto->VSK_SetSockOpt(m_handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 && echoingReadWrite())
        echoText("\nVSK_SetSockOpt to TCP_NODELAY FAILED\n");
}

// Waits for readiness; on expiry calls the wait callback (which may throw)
// and waits again. Without a callback a read waits until data comes.
bool RVTKSocket::waitFor(bool forWrite, int milliseconds) {
    // True only when the select reports OK; an expired wait gives false, and a fatal result raises
    // an error with this thread's last failure details.
    uint32_t ready = 0;
    int32_t rc = m_crypto->VSK_Select(m_handle, forWrite ? VSK_SELECT_WRITE : VSK_SELECT_READ, &ready, milliseconds);
    if (rc == VSK_CRYPTO_FATAL) {
        char* details = nullptr;
        m_crypto->VSK_CryptoGetLastErrorDetails(&details);
        RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm(takeText(m_crypto, details)).addParm("VSK_Select"),
                   "RVTKSocket::VSK_Select");
    }
    return rc == VSK_CRYPTO_OK;
}

void RVTKSocket::waitReadable() {
    if (!m_waitCallback) {
        waitFor(false, -1);
        return;
    }
    // Each expired period calls the callback, which may throw to abandon the read; otherwise the
    // wait repeats.
    int period = m_waitTimeout ? stallLimitMilliseconds() : kDefaultStallMilliseconds;
    while (!waitFor(false, period)) callWaitCallback();
}

int32_t RVTKSocket::receive(void* buffer, uint32_t size, uint32_t* received, char** errorText) {
    return m_crypto->VSK_Recv(m_handle, buffer, size, 0, received, errorText);
}

void RVTKSocket::ReadBuffer(void* buffer, uint32_t size, uint32_t* bytesRead) {
    if (!buffer || size == 0 || !bytesRead) throw DUXIllegalArgumentError("RVTKSocket::ReadBuffer");
    *bytesRead = 0;
    // Returns 0 bytes without touching the library when closed, after the peer has closed, or with
    // no handle.
    if (!m_open || m_peerClosed || !m_handle) return;
    uint32_t received = 0;
    char* errorText = nullptr;
    int32_t rc;
    if (m_nonBlocking) {
        // The socket is read only when the buffer is empty. A second RETRY after one wait counts
        // as no data, and the call then returns 0 bytes.
        if (m_receiveFill == 0) {
            if (m_receiveBuffer.empty()) m_receiveBuffer.resize(kDefaultReceiveBuffer);
            m_receiveStart = 0;
            uint32_t capacity = static_cast<uint32_t>(m_receiveBuffer.size());
            rc = receive(m_receiveBuffer.data(), capacity, &received, &errorText);
            if (rc == VSK_CRYPTO_RETRY) {
                takeText(m_crypto, errorText);
                errorText = nullptr;
                waitReadable();
                rc = receive(m_receiveBuffer.data(), capacity, &received, &errorText);
                if (rc == VSK_CRYPTO_RETRY) rc = VSK_CRYPTO_NO_DATA;
            }
            if (rc != VSK_CRYPTO_OK && rc != VSK_CRYPTO_NO_DATA) throwLibraryError(rc, errorText, "VSK_Recv");
            takeText(m_crypto, errorText);
            // OK with 0 bytes means the peer closed, and every later read returns 0 at once.
            if (rc == VSK_CRYPTO_OK && received == 0) m_peerClosed = true;
            m_receiveFill = received;
        }
        // For example, with 100 bytes buffered and a size of 40, this returns 40 and leaves start
        // 40 and fill 60; the next call gets the following 40 without reading the socket.
        received = static_cast<uint32_t>(std::min<size_t>(size, m_receiveFill));
        std::memcpy(buffer, m_receiveBuffer.data() + m_receiveStart, received);
        m_receiveStart += received;
        m_receiveFill -= received;
    } else {
        // With a callback the wait comes before each receive. Without one the receive comes first,
        // and the wait, which has no limit, follows only a RETRY.
        for (;;) {
            if (m_waitCallback) waitReadable();
            rc = receive(buffer, size, &received, &errorText);
            if (rc != VSK_CRYPTO_RETRY) break;
            takeText(m_crypto, errorText);
            errorText = nullptr;
            if (!m_waitCallback) waitReadable();
        }
        if (rc != VSK_CRYPTO_OK && rc != VSK_CRYPTO_NO_DATA) throwLibraryError(rc, errorText, "VSK_Recv");
        takeText(m_crypto, errorText);
        if (rc == VSK_CRYPTO_OK && received == 0) m_peerClosed = true;
    }
    if (received > 0) {
        char marker[32];
        // For example, 42 bytes are marked "<read[0042]>".
        std::snprintf(marker, sizeof marker, "\n<read[%04d]>\n", static_cast<int>(received));
        echoText(marker);
        echoBytes(buffer, received);
    }
    *bytesRead = received;
}

void RVTKSocket::WriteBuffer(const void* buffer, uint32_t size, uint32_t* bytesWritten) {
    if (!buffer || size == 0 || !bytesWritten) throw DUXIllegalArgumentError("RVTKSocket::WriteBuffer");
    internalWriteBuffer(buffer, size, bytesWritten);
}

// Adds to *bytesWritten rather than setting it, so the caller must start it at 0.
void RVTKSocket::internalWriteBuffer(const void* buffer, uint32_t size, uint32_t* bytesWritten) {
    const char* next = static_cast<const char*>(buffer);
    uint32_t left = size;
    int wait = m_waitTimeout ? stallLimitMilliseconds() : kWriteWaitMilliseconds;
    // Bounded: a peer that takes nothing for the stall limit ends the write.
    int64_t stallDeadline = nowMilliseconds() + stallLimitMilliseconds();
    while (left > 0) {
        uint32_t sent = 0;
        // With no handle and KEL_BIT_NO_SOCKET set, the data counts as sent and is only echoed.
        if (!m_handle && std::getenv("KEL_BIT_NO_SOCKET")) {
            sent = left;
        } else {
            if (!m_handle)
                RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm("not connected").addParm("VSK_Send"),
                           "RVTKSocket::WriteBuffer");
            uint32_t ready = 0;
            // The select result is not checked; the send's own result decides what happens next.
            m_crypto->VSK_Select(m_handle, VSK_SELECT_WRITE, &ready, wait);
            char* errorText = nullptr;
            int32_t rc = m_crypto->VSK_Send(m_handle, next, left, 0, &sent, &errorText);
            // RETRY is not an error here: sent stays 0 and the loop tries again.
            if (rc != VSK_CRYPTO_OK && rc != VSK_CRYPTO_RETRY) throwLibraryError(rc, errorText, "VSK_Send");
            takeText(m_crypto, errorText);
            if (sent == 0) {
                if (nowMilliseconds() >= stallDeadline)
                    RVTK_THROW(RavbusTKMessage(RVTK_MSG_SOCKET_ERROR).addParm("write timed out").addParm("VSK_Send"),
                               "RVTKSocket::WriteBuffer");
                continue;
            }
            stallDeadline = nowMilliseconds() + stallLimitMilliseconds();
        }
        // The write marker needs m_echoReadWrite, but the bytes are passed to echoBytes in every
        // case.
        if (m_echoReadWrite) {
            char marker[32];
            std::snprintf(marker, sizeof marker, "\n<write[%ld]>\n", static_cast<long>(sent));
            echoText(marker);
        }
        echoBytes(next, sent);
        next += sent;
        left -= sent;
        *bytesWritten += sent;
    }
}
