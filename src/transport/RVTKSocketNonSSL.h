// Plain TCP socket on POSIX sockets (IPv4 and IPv6).
#pragma once
#include <memory>
#include <string>

#include "transport/RavbusTKSocket.h"

// Declares the plain TCP socket, which implements the RavbusTKSocket interface on a POSIX
// descriptor. m_createdSocket holds the descriptor of a connect in progress, and m_connectedSocket
// holds it once the connect succeeds. Both are -1 while closed, and Close returns both to -1.
// m_receivePeriod caches the receive time-out set on the descriptor so it is not set again
// needlessly. The adopting constructor sets it to -1 because that time-out is unknown.
// getLastErrorText keeps its text in m_lastErrorText, which is what throwSocketError reports. The
// stream members are filled on first request and then reused.
class RVTKSocketNonSSL : public RavbusTKSocket {
public:
    explicit RVTKSocketNonSSL(bool nonBlocking = false);
    // Adopts a connected socket: open at once.
    explicit RVTKSocketNonSSL(int connectedSocket, bool nonBlocking = false);
    ~RVTKSocketNonSSL() override;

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
    // Text of a Winsock error number (the platform's errno mapped first).
    virtual const char* getLastErrorText(int winsockError);                        // 32

    bool isOpen() const { return m_open; }
    bool isPeerClosed() const { return m_peerClosed; }
    int getSocketHandle() const { return m_connectedSocket; }

private:
    void connectWithBudget();
    [[noreturn]] void throwSocketError(int winsockError, const char* operation);
    void applyTcpNoDelay();
    void applyReceivePeriod();

    int m_createdSocket = -1;
    int m_connectedSocket = -1;
    bool m_open = false;
    bool m_peerClosed = false;
    int m_receivePeriod = 0;  // receive time-out set on the socket (ms); 0 none
    std::string m_lastErrorText;
    std::shared_ptr<WZSInputStream> m_inputStream;
    std::shared_ptr<WZSOutputStream> m_outputStream;
};
