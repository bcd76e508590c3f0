// One HTTP request and its response over a socket of its own: the part the
// automatic-CA client and the content-manager request share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/HTTPMessage.h"
#include "transport/RavbusTKSocket.h"

// Status of a client call: 0 or this.
constexpr int32_t kSoapClientFailed = -13;

// Reads stop waiting after this many seconds of silence unless the client is
// told otherwise; the same bound holds for connecting and writing.
constexpr int kSoapDefaultTimeoutSeconds = 60;

// Bytes asked of the socket per read while reading a response.
constexpr size_t kSoapReadBufferSize = 16 * 1024;

// Closes and releases a socket whatever happens; never throws.
struct SoapSocketReleaser {
    void operator()(RavbusTKSocket* socket) const noexcept;
};
using SoapSocketPtr = std::unique_ptr<RavbusTKSocket, SoapSocketReleaser>;

// A socket of the kind the URL asks for, unpooled and blocking, with its read
// time-out set. Echo is asked for only when an operator turned it on.
SoapSocketPtr soapMakeSocket(bool secure, int timeoutSeconds);

// Writes header then body, flushes, and reads the response (an interim 100
// is followed by a second read). Throws whatever the socket or the reader throws.
void soapWriteAndRead(RavbusTKSocket& socket, const std::string& header, const std::string& body,
                      HTTPMessage& response);
