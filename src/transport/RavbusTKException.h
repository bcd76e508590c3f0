// Failures of the socket layer: messages of the "duxbitmsgs" catalogue.
#pragma once
#include <cstdint>
#include <string>

#include "platform/DUXException.h"
#include "platform/DUXMessage.h"

// Message ids of the socket layer.
enum : uint32_t {
    RVTK_MSG_SOCKET_ERROR = 0x6dc16a58,      // parameters: error text, failing operation
    RVTK_MSG_BAD_URL = 0x6dc26477,           // parameters: reason, URL
    RVTK_MSG_NO_ADDRESS_URL = 0x6dcf1b68,    // parameters: URL [, status, library text]
    RVTK_MSG_NO_ADDRESS_HOST = 0x6dc4db68,   // parameters: address text, port [, status, library text]
    RVTK_MSG_NOT_SUPPORTED = 0x6dc8781a,     // parameter: operation
};

class RavbusTKMessage : public DUXMessage {
public:
    static constexpr const char* kMessageFile = "duxbitmsgs";
    explicit RavbusTKMessage(uint32_t id) : DUXMessage(kMessageFile, id) {}
    RavbusTKMessage& addParm(const std::string& text) {
        DUXMessage::addParm(text);
        return *this;
    }
};

// A DUXException carrying one RavbusTKMessage; its text is the origin when
// one is given, else the formatted message.
class RavbusTKException : public DUXException {
public:
    explicit RavbusTKException(const RavbusTKMessage& message, const std::string& origin = std::string());
    const DUXMessage& getMessage() const { return getMessages().front(); }
    uint32_t getMessageId() const { return getMessages().front().getId(); }
};

// Builds and throws with a DUX_THROW back-trace frame.
#define RVTK_THROW(message, origin)                                        \
    do {                                                                   \
        RavbusTKException rvtkException_((message), (origin));             \
        rvtkException_.addBackTrace(__FILE__, __LINE__, "DUX_THROW");      \
        throw rvtkException_;                                              \
    } while (0)
