/*
 * Holds what the plain and the secure socket share: the peer address, the wait callback and its
 * time-out, the pool fields, and an echo file that copies a conversation to disk. Streams come
 * from one process-wide maker, which the adapter code installs with RVTKSetSocketStreamMaker
 * before any socket asks for a stream; both make functions read the maker under one mutex. Echoing
 * needs an environment switch, which the constructor reads once per socket, and openEchoFileExact
 * checks the environment again before it opens anything. Operations the base socket does not
 * provide throw a not-supported RavbusTKException.
 */
#include "transport/RavbusTKSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/DUXFmDir.h"
#include "transport/DUXCrypto.h"
#include "transport/RVTKConnectionPool.h"

// One flag for every socket in the process; it is atomic, so the setter and readers on other
// threads need no lock.
std::atomic<bool> RavbusTKSocket::s_tcpNoDelay{false};

namespace {
// Guards g_streamMaker, so a thread building a stream never sees a maker that another thread has
// only half installed.
std::mutex g_streamMakerLock;
RVTKSocketStreamMaker g_streamMaker;

// Echo files hold whole conversations: only an operator who asked for them
// in the environment gets them.
bool echoEnabledInEnvironment() {
    // Either variable turns echo on; its value is not looked at here.
    return std::getenv("KEL_BIT_ECHO_RW") != nullptr || std::getenv("KEL_BIT_ECHO_MODE") != nullptr;
}

// fopen-style mode to open(2) flags; false for modes we do not accept.
bool openFlagsForMode(const char* mode, int& flags) {
    bool plus = std::strchr(mode, '+') != nullptr;
    // Only the first character picks the access, and 'b' is accepted but adds nothing because
    // open(2) has no binary mode. Example: "a+b" gives O_RDWR|O_CREAT|O_APPEND.
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return false;
    }
    // Any other later character, such as 'x' or a second 'r', rejects the whole mode.
    for (const char* p = mode + 1; *p; ++p) {
        if (*p != '+' && *p != 'b') return false;
    }
    // O_NOFOLLOW makes the open fail when the last path element is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of child processes.
    flags |= O_CLOEXEC | O_NOFOLLOW;
    return true;
}
}  // namespace

void RVTKClearAddress(RVTKSocketAddress& address) {
    // Zeroes the whole storage first so no stale address bytes remain, then marks the family as
    // none.
    std::memset(&address, 0, sizeof address);
    address.ss_family = kNoAddressFamily;
}

// A storage that is merely zeroed (family 0) counts as having an address; only RVTKClearAddress
// marks it empty.
bool RVTKHasAddress(const RVTKSocketAddress& address) { return address.ss_family != kNoAddressFamily; }

void RVTKSetSocketStreamMaker(const RVTKSocketStreamMaker& maker) {
    std::lock_guard<std::mutex> guard(g_streamMakerLock);
    g_streamMaker = maker;
}

std::shared_ptr<WZSInputStream> RavbusTKSocket::makeInputStream(RavbusTKSocket* socket, bool secure) {
    std::lock_guard<std::mutex> guard(g_streamMakerLock);
    // The mutex is held across the maker call, so a maker function must not call
    // RVTKSetSocketStreamMaker.
    DUX_ASSERT(g_streamMaker.makeInput != nullptr);
    return g_streamMaker.makeInput(socket, secure);
}

std::shared_ptr<WZSOutputStream> RavbusTKSocket::makeOutputStream(RavbusTKSocket* socket, bool secure) {
    std::lock_guard<std::mutex> guard(g_streamMakerLock);
    DUX_ASSERT(g_streamMaker.makeOutput != nullptr);
    return g_streamMaker.makeOutput(socket, secure);
}

// KEL_BIT_NONBLOCKING in the environment forces non-blocking mode even when the caller passed
// false.
RavbusTKSocket::RavbusTKSocket(bool nonBlocking)
    : m_nonBlocking(nonBlocking || std::getenv("KEL_BIT_NONBLOCKING") != nullptr) {
    // Read here, not on every read and write.
    m_echoReadWriteInEnvironment = std::getenv("KEL_BIT_ECHO_RW") != nullptr;
    // KEL_BIT_ECHO_RW on its own also counts as an echo request.
    m_echoInEnvironment = m_echoReadWriteInEnvironment || std::getenv("KEL_BIT_ECHO_MODE") != nullptr;
    RVTKClearAddress(m_peerAddress);
}

RavbusTKSocket::~RavbusTKSocket() { closeEchoFile(); }

void RavbusTKSocket::getAddressText(std::string& out) {
    if (RVTKHasAddress(m_peerAddress))
        out += DUXCrypto::VSK_GetAddressAsText(&m_peerAddress);
    else
        out += "255.255.255.255";
}

RVTKSocketAddress* RavbusTKSocket::getPeerAddress() { return &m_peerAddress; }

void RavbusTKSocket::echo(const std::string&) {
    // The base socket has no echo; each echo overload throws not-supported and uses its own name
    // both as the parameter and as the origin.
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_NOT_SUPPORTED).addParm("RavbusTKSocket::echo"), "RavbusTKSocket::echo");
}

void RavbusTKSocket::echo(const char*) {
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_NOT_SUPPORTED).addParm("RavbusTKSocket::echo"), "RavbusTKSocket::echo");
}

void RavbusTKSocket::echo(const char*, const char*, bool) {
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_NOT_SUPPORTED).addParm("RavbusTKSocket::echo"), "RavbusTKSocket::echo");
}

void RavbusTKSocket::SetServerHostInfo(const char*) {
    RVTK_THROW(RavbusTKMessage(RVTK_MSG_NOT_SUPPORTED).addParm("RavbusTKSocket::SetServerHostInfo"),
               "RavbusTKSocket::SetServerHostInfo");
}

void RavbusTKSocket::storeServerHostInfo(const char* hostName) {
    // A null or empty name falls back to "localhost" and leaves m_serverHostNameSet false, so a
    // default can be told apart from a name that was given.
    m_serverHostName = hostName && *hostName ? hostName : "localhost";
    m_serverHostNameSet = hostName && *hostName;
}

void RavbusTKSocket::setConnectionName(const std::string& name) { m_connectionName = name; }
const std::string& RavbusTKSocket::getConnectionName() const { return m_connectionName; }
// A base socket is never offered for reuse.
bool RavbusTKSocket::isReusable() { return false; }

// A zero time-out is stored as given; stallLimitMilliseconds then falls back to the 30-second
// default.
void RavbusTKSocket::setWaitCallback(RVTKWaitCallback callback, void* argument, uint32_t waitTimeoutSeconds) {
    m_waitCallback = callback;
    m_waitCallbackArgument = argument;
    m_waitTimeout = waitTimeoutSeconds;
}

bool RavbusTKSocket::isNonBlocking() const { return m_nonBlocking; }

// Only a socket whose pool flag is exactly 1 goes back to the pool. Any other value deletes the
// object, so the caller must not touch it after this call.
void RavbusTKSocket::release() {
    if (m_pooled != 1) {
        delete this;
        return;
    }
    RVTKConnectionPoolFactory::getInstance()->releaseConnection(this);
}

uint32_t RavbusTKSocket::getWaitTimeout() const { return m_waitTimeout; }
void RavbusTKSocket::setPoolTimeStamp(int64_t stamp) { m_poolTimeStamp = stamp; }
int64_t RavbusTKSocket::getPoolTimeStamp() const { return m_poolTimeStamp; }
int32_t RavbusTKSocket::getPooledFlag() const { return m_pooled; }
void RavbusTKSocket::clearPooledFlag() { m_pooled = 0; }
void RavbusTKSocket::resetUseCounter() { m_useCounter = 0; }
int32_t RavbusTKSocket::getUseCounter() const { return m_useCounter; }
void RavbusTKSocket::incrementUseCounter() { ++m_useCounter; }

void RavbusTKSocket::setTcpNoDelay(bool on) { s_tcpNoDelay.store(on); }
bool RavbusTKSocket::getTcpNoDelay() { return s_tcpNoDelay.load(); }

bool RavbusTKSocket::callWaitCallback() {
    // Returns false when there is no callback, so the wait has nothing to end or extend it; an
    // exception thrown by the callback reaches the waiting operation.
    if (!m_waitCallback) return false;
    m_waitCallback(m_waitCallbackArgument);
    return true;
}

int RavbusTKSocket::stallLimitMilliseconds() const {
    // Example: a 60-second time-out gives 60000. A time-out of 2147483 seconds or more returns
    // INT_MAX, so the multiplication cannot overflow int.
    if (m_waitTimeout == 0) return kDefaultStallMilliseconds;
    if (m_waitTimeout >= static_cast<uint32_t>(INT_MAX / 1000)) return INT_MAX;
    return static_cast<int>(m_waitTimeout * 1000);
}

void RavbusTKSocket::openEchoFile(const char* pattern, const char* fileName, const char* mode,
                                  bool echoReadWrite) {
    // Any previous echo file is closed first, even when the new name is empty, so an empty name
    // turns echo off.
    closeEchoFile();
    m_echoReadWrite = echoReadWrite;
    if (!fileName || !*fileName) return;
    // The name goes after "<pid>_" in ../logs: a leading "./" (the clients'
    // "./soap.log.txt") would name a folder "<pid>_." that never exists.
    while (fileName[0] == '.' && fileName[1] == '/') fileName += 2;
    // snprintf cuts a longer formatted name to 511 characters.
    char name[512];
    // The pattern receives the process id as a long and then the file name, so it needs one %ld
    // followed by one %s.
    std::snprintf(name, sizeof name, pattern, static_cast<long>(getpid()), fileName);
    // Room for a mode of 16 characters; strncpy copies at most 16, so the zero-initialised last
    // byte remains the terminator.
    char envMode[17] = {0};
    if (!mode || !*mode) {
        const char* fromEnv = std::getenv("KEL_BIT_ECHO_MODE");
        if (fromEnv && *fromEnv) {
            std::strncpy(envMode, fromEnv, 16);
            mode = envMode;
        } else {
            // Without a mode from the caller or the environment, the file is appended to, readable
            // and binary.
            mode = "a+b";
        }
    }
    openEchoFileExact(DUXFmDir::resolveEffectivePath(std::string("../logs/") + name), mode);
}

void RavbusTKSocket::openEchoFileExact(const std::string& path, const char* mode) {
    closeEchoFile();
    // Checked here as well, so a caller that passes an exact path also needs the operator's
    // switch.
    if (!echoEnabledInEnvironment()) return;
    int flags = 0;
    // An unacceptable mode falls back to "a+b", so the open flags and the fdopen mode always
    // agree.
    if (!openFlagsForMode(mode, flags)) mode = "a+b", openFlagsForMode(mode, flags);
    // A new file gets read and write permission for its owner only.
    int fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    m_echoFile = fdopen(fd, mode);
    // When fdopen fails the descriptor is closed so it does not leak; m_echoFile stays null and
    // echo stays off.
    if (!m_echoFile) ::close(fd);
}

void RavbusTKSocket::closeEchoFile() {
    if (m_echoFile) std::fclose(m_echoFile);
    // Nulled after closing, so a second close, such as the one in the destructor, does nothing.
    m_echoFile = nullptr;
}

void RavbusTKSocket::echoBytes(const void* bytes, size_t length) {
    if (!m_echoFile || length == 0) return;
    std::fwrite(bytes, 1, length, m_echoFile);
    // Flushed after every write, so the file holds everything written up to a crash.
    std::fflush(m_echoFile);
}

// text must not be null; an empty string writes nothing.
void RavbusTKSocket::echoText(const char* text) { echoBytes(text, std::strlen(text)); }

bool RavbusTKSocket::echoingReadWrite() const {
    // Either the per-call request or KEL_BIT_ECHO_RW turns on echo of reads and writes.
    return m_echoReadWrite || m_echoReadWriteInEnvironment;
}
