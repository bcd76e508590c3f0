// A result that carries its cause: the status code and, on failure, the
// message for the error document, returned together instead of left in a
// "last error" for the caller to fetch afterwards.
#pragma once

#include <cstdint>
#include <utility>

#include "core/CCryptoMessage.h"

namespace vsk {

class Status {
public:
    Status() = default;  // success
    Status(int32_t code, CCryptoMessage message) : m_code(code), m_message(std::move(message)) {}
    static Status ok() { return Status(); }

    bool isOk() const { return m_code == 0; }
    explicit operator bool() const { return isOk(); }
    int32_t code() const { return m_code; }
    const CCryptoMessage& message() const { return m_message; }

private:
    int32_t m_code = 0;
    CCryptoMessage m_message;
};

}  // namespace vsk
