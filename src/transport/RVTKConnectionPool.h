// The process-wide pool of connected secure sockets, keyed by peer.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "platform/DUXThread.h"
#include "transport/RavbusTKConnectionPool.h"

constexpr const char* kTransportConfigPath = "../configuration/RavbusTK_Config.xml";

class RVTKConnectionPool : public RavbusTKConnectionPool {
public:
    // Reads the transport configuration file and sets the process-wide
    // TCP_NODELAY flag from it.
    RVTKConnectionPool();
    ~RVTKConnectionPool() override;

    RavbusTKSocket* createConnection(int kind, const char* url, const char* sessionConfigDoc,
                                     const std::string& key) override;
    RavbusTKSocket* createConnection(int kind, uint32_t port, const RVTKSocketAddress& address,
                                     const char* sessionConfigDoc, const std::string& key) override;
    RavbusTKSocket* takeIdleConnection(const std::string& key) override;
    RavbusTKSocket* getConnection(int kind, const char* url, const char* options) override;
    RavbusTKSocket* getConnection(int kind, const char* host, uint32_t port, const char* options) override;
    void releaseConnection(RavbusTKSocket* socket) override;
    RavbusTKSocket* makeSocket(int kind) override;

    // Longest idle age still reused, in the clock's unit (milliseconds).
    int64_t getConnectionTimeout() const { return m_connectionTimeout; }
    void setConnectionTimeout(int64_t timeout) { m_connectionTimeout = timeout; }
    size_t idleCount(const std::string& key);

    // The pool's clock: monotonic milliseconds.
    static int64_t now();
    static std::string keyForHost(const char* host, uint32_t port);
    // Text between "://" and the next "/"; false when either is missing.
    static bool keyForUrl(const char* url, std::string& key);

    static constexpr int64_t kDefaultConnectionTimeout = 25000;

private:
    // A new socket for `key`; with `host`, the peer certificate must carry that name.
    RavbusTKSocket* openConnection(int kind, uint32_t port, const RVTKSocketAddress& address,
                                   const char* sessionConfigDoc, const std::string& key, const char* host);
    void readConfiguration();

    std::map<std::string, std::list<RavbusTKSocket*>> m_idle;
    DUXThreadCriticalSection m_lock;
    int64_t m_connectionTimeout = kDefaultConnectionTimeout;
};

class RVTKConnectionPoolFactory {
public:
    static RavbusTKConnectionPool* getInstance();
};
