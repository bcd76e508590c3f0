// The socket interface shared by the plain and the secure socket.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "transport/RavbusTKException.h"

class WZSInputStream;
class WZSOutputStream;
class RavbusTKSocket;
class RVTKConnectionPool;

// Peer address: 128 bytes; family kNoAddressFamily means "no address".
using RVTKSocketAddress = sockaddr_storage;
constexpr sa_family_t kNoAddressFamily = 0xFFFF;
void RVTKClearAddress(RVTKSocketAddress& address);
bool RVTKHasAddress(const RVTKSocketAddress& address);

// Called each time a wait for data expires; may throw to end the wait.
using RVTKWaitCallback = void (*)(void* argument);

// The stream adapters live in their own files; they register how a socket
// gets its input and output stream, so the sockets build without them.
// `secure` tells the secure socket from the plain one.
struct RVTKSocketStreamMaker {
    std::shared_ptr<WZSInputStream> (*makeInput)(RavbusTKSocket* socket, bool secure) = nullptr;
    std::shared_ptr<WZSOutputStream> (*makeOutput)(RavbusTKSocket* socket, bool secure) = nullptr;
};
void RVTKSetSocketStreamMaker(const RVTKSocketStreamMaker& maker);

class RavbusTKSocket {
public:
    RavbusTKSocket(const RavbusTKSocket&) = delete;
    RavbusTKSocket& operator=(const RavbusTKSocket&) = delete;

    virtual ~RavbusTKSocket();                                                     // 0
    // Appends the peer address as text, "255.255.255.255" when there is none.
    virtual void getAddressText(std::string& out);                                 // 1
    virtual RVTKSocketAddress* getPeerAddress();                                   // 2
    virtual WZSInputStream* getInputStream() = 0;                                  // 3
    virtual WZSOutputStream* getOutputStream() = 0;                                // 4
    virtual void echo(const std::string& exactFileName);                           // 5
    virtual void echo(const char* fileName);                                       // 6
    virtual void echo(const char* fileName, const char* mode, bool echoReadWrite); // 7
    virtual void prepare(const char* url) = 0;                                     // 8
    virtual void setPeer(uint32_t port, const RVTKSocketAddress& address) = 0;     // 9
    virtual void SetServerHostInfo(const char* hostName);                          // 10
    virtual void open(const char* url) = 0;                                        // 11
    virtual void Open(uint32_t port, const RVTKSocketAddress& address) = 0;        // 12
    virtual void Open(uint32_t port) = 0;                                          // 13
    virtual void open() = 0;                                                       // 14
    virtual void setConnectionName(const std::string& name);                       // 15
    virtual const std::string& getConnectionName() const;                          // 16
    virtual bool isReusable();                                                     // 17
    virtual void setWaitCallback(RVTKWaitCallback callback, void* argument,
                                 uint32_t waitTimeoutSeconds);                     // 18
    virtual bool isNonBlocking() const;                                            // 19
    virtual void Close() = 0;                                                      // 20
    virtual void release();                                                        // 21
    virtual uint32_t getWaitTimeout() const;                                       // 22
    virtual void setPoolTimeStamp(int64_t stamp);                                  // 23
    virtual int64_t getPoolTimeStamp() const;                                      // 24
    virtual int32_t getPooledFlag() const;                                         // 25
    virtual void clearPooledFlag();                                                // 26
    virtual void resetUseCounter();                                                // 27
    virtual int32_t getUseCounter() const;                                         // 28
    virtual void incrementUseCounter();                                            // 29
    // Both socket kinds add these two; declared here so the stream adapters
    // can work on either.
    virtual void ReadBuffer(void* buffer, uint32_t size, uint32_t* bytesRead) = 0;            // 30
    virtual void WriteBuffer(const void* buffer, uint32_t size, uint32_t* bytesWritten) = 0;  // 31

    uint32_t getPort() const { return m_nPort; }
    const std::string& getUrl() const { return m_url; }
    const std::string& getServerHostName() const { return m_serverHostName; }
    RVTKWaitCallback getWaitCallback() const { return m_waitCallback; }
    void* getWaitCallbackArgument() const { return m_waitCallbackArgument; }

    // Process-wide: set TCP_NODELAY on every connected socket (from the
    // transport configuration, once the pool is built).
    static void setTcpNoDelay(bool on);
    static bool getTcpNoDelay();

    // The operator's echo switches, read once when the socket was built.
    bool echoRequestedInEnvironment() const { return m_echoInEnvironment; }

protected:
    explicit RavbusTKSocket(bool nonBlocking);

    // Calls the wait callback when a wait expired; true when there is one.
    bool callWaitCallback();
    // Milliseconds a connect, handshake or write may stall: the wait time-out
    // when one is set, else kDefaultStallMilliseconds.
    int stallLimitMilliseconds() const;
    static constexpr int kDefaultStallMilliseconds = 30000;

    // Echo file: opens "../logs/<pattern>" (pattern with the process id and
    // the name) when echoing is enabled in the environment.
    void openEchoFile(const char* pattern, const char* fileName, const char* mode, bool echoReadWrite);
    void openEchoFileExact(const std::string& path, const char* mode);
    void closeEchoFile();
    void storeServerHostInfo(const char* hostName);
    void echoBytes(const void* bytes, size_t length);
    void echoText(const char* text);
    bool echoingReadWrite() const;

    RVTKWaitCallback m_waitCallback = nullptr;
    void* m_waitCallbackArgument = nullptr;
    uint32_t m_waitTimeout = 0;
    uint32_t m_nPort = 0;
    RVTKSocketAddress m_peerAddress;
    std::string m_url;
    std::string m_connectionName;
    std::string m_serverHostName = "localhost";
    bool m_serverHostNameSet = false;
    FILE* m_echoFile = nullptr;
    bool m_echoReadWrite = false;
    bool m_echoInEnvironment = false;
    bool m_echoReadWriteInEnvironment = false;
    bool m_nonBlocking = false;
    int64_t m_poolTimeStamp = 0;
    int32_t m_pooled = 0;
    int32_t m_useCounter = 0;

    static std::shared_ptr<WZSInputStream> makeInputStream(RavbusTKSocket* socket, bool secure);
    static std::shared_ptr<WZSOutputStream> makeOutputStream(RavbusTKSocket* socket, bool secure);

private:
    friend class RVTKConnectionPool;
    static std::atomic<bool> s_tcpNoDelay;
};
