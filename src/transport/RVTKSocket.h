// Secure socket: connection, TLS handshake and traffic through DUXCrypto.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "transport/DUXCrypto.h"
#include "transport/RavbusTKSocket.h"

// Declares the TLS counterpart of the plain socket, with the same RavbusTKSocket interface, built
// on a DUXCrypto object and a library handle rather than a descriptor. The extra open and Open
// overloads and setSessionConfigDocument take a session configuration document, held in
// m_sessionConfigDoc with m_hasSessionConfigDoc marking whether one was given. The static
// addProtocolFamily and validateSessionDocument apply the document rules described above them.
// Private helpers cover the secure connect, bounded waits for readiness, receives that may return
// error text, and raising library errors. Received data passes through m_receiveBuffer with two
// position fields, and the two streams are held as shared pointers.
class RVTKSocket : public RavbusTKSocket {
public:
    explicit RVTKSocket(bool nonBlocking = false);
    // Adopts a connected library handle: open at once.
    explicit RVTKSocket(VSK_HANDLE connectedHandle, bool nonBlocking = false);
    ~RVTKSocket() override;

    WZSInputStream* getInputStream() override;
    WZSOutputStream* getOutputStream() override;
    void echo(const std::string& exactFileName) override;
    void echo(const char* fileName) override;
    void echo(const char* fileName, const char* mode, bool echoReadWrite) override;
    void prepare(const char* url) override;
    void setPeer(uint32_t port, const RVTKSocketAddress& address) override;
    void SetServerHostInfo(const char* hostName) override;
    void open(const char* url) override;
    void Open(uint32_t port, const RVTKSocketAddress& address) override;
    void Open(uint32_t port) override;
    void open() override;
    bool isReusable() override;
    void Close() override;
    void ReadBuffer(void* buffer, uint32_t size, uint32_t* bytesRead) override;
    void WriteBuffer(const void* buffer, uint32_t size, uint32_t* bytesWritten) override;

    // Open with a session configuration document (copied).
    void open(const char* url, const char* sessionConfigDoc);
    void Open(uint32_t port, const RVTKSocketAddress& address, const char* sessionConfigDoc);
    void setSessionConfigDocument(const char* sessionConfigDoc);

    // Session document rules: the protocol family element goes right before
    // the first closing root tag; valid when that tag stands at 23 or later.
    static std::string addProtocolFamily(const std::string& document, int addressFamily);
    static bool validateSessionDocument(const char* document);

    bool isOpen() const { return m_open; }
    bool isPeerClosed() const { return m_peerClosed; }
    VSK_HANDLE getHandle() const { return m_handle; }

private:
    void secureConnect();
    void internalWriteBuffer(const void* buffer, uint32_t size, uint32_t* bytesWritten);
    int32_t receive(void* buffer, uint32_t size, uint32_t* received, char** errorText);
    bool waitFor(bool forWrite, int milliseconds);
    void waitReadable();
    void applyTcpNoDelay();
    [[noreturn]] void throwLibraryError(int32_t status, char* errorText, const char* operation);

    DUXCrypto* m_crypto;
    VSK_HANDLE m_handle = nullptr;
    std::string m_sessionConfigDoc;
    bool m_hasSessionConfigDoc = false;
    bool m_open = false;
    bool m_peerClosed = false;
    uint32_t m_sendBufferSize = 0;
    std::vector<unsigned char> m_receiveBuffer;
    size_t m_receiveStart = 0;
    size_t m_receiveFill = 0;
    std::shared_ptr<WZSInputStream> m_inputStream;
    std::shared_ptr<WZSOutputStream> m_outputStream;
};
