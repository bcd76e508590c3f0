// A peer on the loopback interface that answers every connection with bytes
// the harness sets: the content manager or the automatic CA as far as the
// clients can tell. The network guard lets connections to its port, and to
// nothing else, through.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vskfuzz {

// The largest answer the peer keeps; longer ones are cut there.
constexpr size_t kPeerMaxAnswer = 256 * 1024;

// Starts the peer on first use (127.0.0.1, a port the kernel picks) and
// gives "http://127.0.0.1:PORT" followed by `path`.
std::string peerURL(const std::string& path);

// What the peer sends: `first` to the next connection, `rest` to every one
// after it (when `hasRest`, else `first` again), each followed by the end of
// its sending side. The peer reads what the client sends until the client
// closes, so a client's request never meets a reset.
void setPeerAnswers(const uint8_t* first, size_t firstLength, const uint8_t* rest, size_t restLength, bool hasRest);

// True for the peer's own address (the network guard asks).
bool isPeerAddress(const struct sockaddr* address, socklen_t length);

}  // namespace vskfuzz
