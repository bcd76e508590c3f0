/*
 * Uses the origin as the exception text, else the formatted message, and always attaches the
 * message.
 */
#include "transport/RavbusTKException.h"

RavbusTKException::RavbusTKException(const RavbusTKMessage& message, const std::string& origin)
    : DUXException(origin.empty() ? message.format() : origin) {
    addMessage(message);
}
