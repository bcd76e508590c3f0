/*
 * Runs a loopback TCP server on a detached thread and sends each connection a preset answer.
 * peerURL starts it lazily and publishes the port in g_port for isPeerAddress. setPeerAnswers
 * replaces the answers under g_lock and resets g_served, so the next connection gets the first
 * answer again. serve picks and copies an answer under the lock, sends it unlocked, half-closes,
 * drains the client and closes.
 */
#include "FuzzPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vskfuzz {

namespace {

// Zero until peerURL starts the peer; isPeerAddress reads it from other threads, hence atomic.
std::atomic<uint16_t> g_port{0};
// Guards the answer buffers, their lengths, g_hasRest and g_served, shared by setPeerAnswers and
// the serving thread.
std::mutex g_lock;
// Fixed buffers: a connection served after its input ended allocates nothing
// that libFuzzer would count against the next input.
uint8_t g_first[kPeerMaxAnswer];
size_t g_firstLength = 0;
uint8_t g_rest[kPeerMaxAnswer];
size_t g_restLength = 0;
bool g_hasRest = false;
// Connections since the last setPeerAnswers; zero means the next one gets the first answer.
size_t g_served = 0;

void setTimeouts(int fd) {
    // A client that stops reading or never closes holds the peer this long at most.
    timeval limit{10, 0};
    // Results are ignored, so a failed call leaves that direction without a timeout.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void serve(int listener) {
    // Static copy target: the send runs without g_lock, so setPeerAnswers may change the globals
    // meanwhile.
    static uint8_t answer[kPeerMaxAnswer];
    static uint8_t sink[4096];
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Any other accept error ends the serving thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        size_t length = 0;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // After setPeerAnswers(a, 3, b, 5, true), connection one gets the 3 bytes of a and
            // every later one the 5 of b; with hasRest false all get a.
            const bool first = g_served == 0 || !g_hasRest;
            length = first ? g_firstLength : g_restLength;
            std::memcpy(answer, first ? g_first : g_rest, length);
            ++g_served;
        }
        setTimeouts(fd);
        for (size_t sent = 0; sent < length;) {
            const ssize_t n = send(fd, answer + sent, length - sent, MSG_NOSIGNAL);
            // A send error or timeout drops the rest of the answer, but the connection is still
            // shut down and closed.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        // Ends when the client closes (0) or on an error such as the receive timeout (negative).
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
        close(fd);
    }
}

uint16_t start() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port zero from the value-initialised address lets the kernel choose; getsockname then reads
    // back the chosen port.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fuzz peer");
        std::abort();
    }
    // The detached thread owns the listener from here on.
    std::thread(serve, listener).detach();
    return ntohs(address.sin_port);
}

}  // namespace

std::string peerURL(const std::string& path) {
    // The static initialiser starts the peer only once, even with concurrent callers.
    static const uint16_t port = [] {
        const uint16_t p = start();
        g_port.store(p);
        return p;
    }();
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

void setPeerAnswers(const uint8_t* first, size_t firstLength, const uint8_t* rest, size_t restLength, bool hasRest) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Answers over kPeerMaxAnswer are cut; memcpy is skipped for zero length, so a null pointer
    // may come with it.
    g_firstLength = std::min(firstLength, kPeerMaxAnswer);
    if (g_firstLength) std::memcpy(g_first, first, g_firstLength);
    // With hasRest false the rest length is zeroed and serve never reads g_rest.
    g_restLength = hasRest ? std::min(restLength, kPeerMaxAnswer) : 0;
    if (g_restLength) std::memcpy(g_rest, rest, g_restLength);
    g_hasRest = hasRest;
    g_served = 0;
}

bool isPeerAddress(const struct sockaddr* address, socklen_t length) {
    const uint16_t port = g_port.load();
    // The size check keeps the sockaddr_in read inside the caller's buffer; port zero means the
    // peer is not started, so nothing matches.
    if (!address || port == 0 || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == port;
}

}  // namespace vskfuzz
