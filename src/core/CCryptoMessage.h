// A message of the provider's message file "VSK_Crypto".
#pragma once

#include <cstdint>
#include <string>

#include "platform/DUXMessage.h"

class CCryptoMessage : public DUXMessage {
public:
    static constexpr const char* kMessageFile = "VSK_Crypto";

    // Id 0, the default, means no message, which isSet reports as false.
    explicit CCryptoMessage(uint32_t id = 0) : DUXMessage(kMessageFile, id) {}

    // Returns the message, so parameters chain in order: CCryptoMessage(id).add(file).add(status).
    CCryptoMessage& add(const std::string& parameter) {
        addParm(parameter);
        return *this;
    }
    bool isSet() const { return getId() != 0; }
};
