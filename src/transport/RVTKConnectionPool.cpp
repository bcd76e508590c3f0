/*
 * Keeps idle RavbusTKSocket objects per peer key, either "host:port" or the authority text of a
 * URL, and hands one out before opening a new socket. getConnection takes an idle socket unless
 * the options begin with "forceNew", and otherwise builds one through makeSocket and opens it.
 * releaseConnection stamps the socket with the pool clock and appends it to its key's list.
 * takeIdleConnection discards sockets that are stale or no longer reusable. All access to the idle
 * lists happens under m_lock, and the factory creates a single pool that is never freed.
 */
#include "transport/RVTKConnectionPool.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include <xercesc/dom/DOM.hpp>

#include "platform/DUXFmDir.h"
#include "transport/RVTKSocket.h"
#include "transport/RVTKSocketNonSSL.h"
#include "xml/XMLUtils.h"

namespace {
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Prefix compared without its terminating NUL, hence sizeof minus 1.
const char kForceNew[] = "forceNew";

// Text of the first element of that name anywhere in the document; empty
// when there is none.
std::string firstElementText(xercesc::DOMDocument* document, const char* name) {
    // Element names are converted to UTF-16 because the DOM takes XMLCh names.
    std::u16string tag = VSK_FromUTF8(name);
    xercesc::DOMNodeList* found = document->getElementsByTagName(reinterpret_cast<const XMLCh*>(tag.c_str()));
    if (!found || found->getLength() == 0) return std::string();
    std::string text;
    VSK_GetText(static_cast<xercesc::DOMElement*>(found->item(0)), text);
    return text;
}
}  // namespace

RVTKConnectionPool::RVTKConnectionPool() { readConfiguration(); }

RVTKConnectionPool::~RVTKConnectionPool() {
    // Only idle sockets are owned here; sockets handed out belong to their callers until released.
    for (auto& entry : m_idle) {
        for (RavbusTKSocket* socket : entry.second) delete socket;
    }
}

void RVTKConnectionPool::readConfiguration() {
    // A missing file or a load failure keeps the built-in timeout of 25000 ms and leaves
    // TCP_NODELAY unchanged.
    std::string path = DUXFmDir::resolveEffectivePath(kTransportConfigPath);
    if (!isRegularFile(path)) return;
    vsk::DOMDocumentPtr document;
    std::ostringstream errors;
    if (VSK_LoadXMLFromFile(path, &document, errors) != 0 || !document) return;
    std::string timeout = firstElementText(document.get(), "RAVBUSTK_CONNECTION_TIMEOUT");
    std::string noDelay = firstElementText(document.get(), "RAVBUSTK_SOCKET_TCP_NODELAY");
    // The value is taken as milliseconds, the unit of now().
    if (!timeout.empty()) m_connectionTimeout = std::atol(timeout.c_str());
    if (!noDelay.empty()) RavbusTKSocket::setTcpNoDelay(std::atol(noDelay.c_str()) != 0);
}

int64_t RVTKConnectionPool::now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string RVTKConnectionPool::keyForHost(const char* host, uint32_t port) {
    // A null host gives ":port", for example keyForHost(nullptr, 443) is ":443".
    return std::string(host ? host : "") + ":" + std::to_string(static_cast<int>(port));
}

bool RVTKConnectionPool::keyForUrl(const char* url, std::string& key) {
    if (!url) return false;
    const char* scheme = std::strstr(url, "://");
    if (!scheme) return false;
    const char* start = scheme + 3;
    const char* slash = std::strchr(start, '/');
    if (!slash) return false;
    key.assign(start, slash);
    return true;
}

RavbusTKSocket* RVTKConnectionPool::makeSocket(int kind) {
    // Any value of the variable, even an empty one, selects non-blocking sockets.
    bool nonBlocking = std::getenv("KEL_BIT_NONBLOCKING") != nullptr;
    RavbusTKSocket* socket = kind == RVTK_SOCKET_SECURE ? static_cast<RavbusTKSocket*>(new RVTKSocket(nonBlocking))
                                                        : new RVTKSocketNonSSL(nonBlocking);
    // Marks the socket as one made by the pool.
    socket->m_pooled = 1;
    return socket;
}

RavbusTKSocket* RVTKConnectionPool::createConnection(int kind, const char* url, const char* sessionConfigDoc,
                                                     const std::string& key) {
    // On any exception the half-made socket is deleted and the exception rethrown, so the caller
    // never receives a socket that failed to open. Only secure sockets are given the session
    // document.
    RavbusTKSocket* socket = makeSocket(kind);
    try {
        socket->setConnectionName(key);
        if (auto* secure = dynamic_cast<RVTKSocket*>(socket))
            secure->open(url, sessionConfigDoc);
        else
            socket->open(url);
    } catch (...) {
        delete socket;
        throw;
    }
    return socket;
}

RavbusTKSocket* RVTKConnectionPool::createConnection(int kind, uint32_t port, const RVTKSocketAddress& address,
                                                     const char* sessionConfigDoc, const std::string& key) {
    return openConnection(kind, port, address, sessionConfigDoc, key, nullptr);
}

RavbusTKSocket* RVTKConnectionPool::openConnection(int kind, uint32_t port, const RVTKSocketAddress& address,
                                                   const char* sessionConfigDoc, const std::string& key,
                                                   const char* host) {
    RavbusTKSocket* socket = makeSocket(kind);
    try {
        socket->setConnectionName(key);
        // The certificate must carry the name asked for, not just the address.
        if (host) socket->SetServerHostInfo(host);
        if (auto* secure = dynamic_cast<RVTKSocket*>(socket))
            secure->Open(port, address, sessionConfigDoc);
        else
            socket->Open(port, address);
    } catch (...) {
        delete socket;
        throw;
    }
    return socket;
}

namespace {
// "forceNew" in front of the options skips the idle list; the rest is the
// session configuration document.
bool splitForceNew(const char* options, const char*& document) {
    document = options;
    // With null options the document stays null and no idle socket is skipped. "forceNew<doc>"
    // leaves the document pointing at "<doc>".
    if (!options || std::strncmp(options, kForceNew, sizeof kForceNew - 1) != 0) return false;
    document = options + sizeof kForceNew - 1;
    return true;
}
}  // namespace

RavbusTKSocket* RVTKConnectionPool::takeIdleConnection(const std::string& key) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_lock);
    auto found = m_idle.find(key);
    if (found == m_idle.end()) return nullptr;
    auto& idle = found->second;
    while (!idle.empty()) {
        RavbusTKSocket* socket = idle.front();
        idle.pop_front();
        // A socket is reused only if its status is still good and it has been idle for less than
        // the timeout. Everything older is deleted while scanning, so stale entries never pile up.
        if (socket->isReusable() && now() - socket->getPoolTimeStamp() < m_connectionTimeout) return socket;
        delete socket;
    }
    return nullptr;
}

RavbusTKSocket* RVTKConnectionPool::getConnection(int kind, const char* url, const char* options) {
    std::string key;
    bool hasKey = keyForUrl(url, key);
    // Only URLs with "://" and a following "/" have a key.
    DUX_ASSERT(hasKey);
    const char* document = nullptr;
    if (!splitForceNew(options, document)) {
        if (RavbusTKSocket* idle = takeIdleConnection(key)) return idle;
    }
    return createConnection(kind, url, document, key);
}

RavbusTKSocket* RVTKConnectionPool::getConnection(int kind, const char* host, uint32_t port, const char* options) {
    DUX_ASSERT(port > 0 && port < 65536);
    std::string key = keyForHost(host, port);
    const char* document = nullptr;
    if (!splitForceNew(options, document)) {
        if (RavbusTKSocket* idle = takeIdleConnection(key)) return idle;
    }
    RVTKSocketAddress address;
    // A failed lookup leaves a cleared address; RVTKSocket's connect then raises its no-address
    // error naming host and port.
    if (!DUXCrypto::VSK_ResolveAddress(host, port, &address)) RVTKClearAddress(address);
    return openConnection(kind, port, address, document, key, host);
}

void RVTKConnectionPool::releaseConnection(RavbusTKSocket* theSocket) {
    DUX_ASSERT(theSocket);
    // Stamped and counted even when the socket is not pooled.
    theSocket->setPoolTimeStamp(now());
    theSocket->incrementUseCounter();
    // Sockets without a connection name are not added to any idle list.
    if (theSocket->getConnectionName().empty()) return;
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_lock);
    m_idle[theSocket->getConnectionName()].push_back(theSocket);
}

size_t RVTKConnectionPool::idleCount(const std::string& key) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_lock);
    auto found = m_idle.find(key);
    return found == m_idle.end() ? 0 : found->second.size();
}

RavbusTKConnectionPool* RVTKConnectionPoolFactory::getInstance() {
    // Function-local statics are initialised once, even when several threads call this together;
    // the lock then serialises the creation check.
    static DUXThreadCriticalSection lock;
    static RavbusTKConnectionPool* instance = nullptr;
    DUXThreadGuard<DUXThreadCriticalSection> guard(lock);
    if (!instance) {
        instance = new (std::nothrow) RVTKConnectionPool();  // lives to process end
        if (!instance) throw DUXOutOfMemoryError("RVTKConnectionPoolFactory::getInstance");
    }
    return instance;
}
