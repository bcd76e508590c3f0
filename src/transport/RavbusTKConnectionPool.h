// The connection pool interface.
#pragma once
#include <cstdint>
#include <string>

#include "transport/RavbusTKSocket.h"

// Socket kinds.
enum : int { RVTK_SOCKET_SECURE = 1, RVTK_SOCKET_PLAIN = 0 };

class RavbusTKConnectionPool {
public:
    virtual ~RavbusTKConnectionPool() = default;                                            // 0
    // Sockets handed out belong to the caller until it calls their release().
    virtual RavbusTKSocket* createConnection(int kind, const char* url, const char* sessionConfigDoc,
                                             const std::string& key) = 0;                   // 1
    virtual RavbusTKSocket* createConnection(int kind, uint32_t port, const RVTKSocketAddress& address,
                                             const char* sessionConfigDoc,
                                             const std::string& key) = 0;                   // 2
    virtual RavbusTKSocket* takeIdleConnection(const std::string& key) = 0;                 // 3
    // options: a session configuration document, or "forceNew" followed by one.
    virtual RavbusTKSocket* getConnection(int kind, const char* url, const char* options) = 0;  // 4
    virtual RavbusTKSocket* getConnection(int kind, const char* host, uint32_t port,
                                          const char* options) = 0;                         // 5
    virtual void releaseConnection(RavbusTKSocket* socket) = 0;                             // 6
    virtual RavbusTKSocket* makeSocket(int kind) = 0;                                       // 7
};
