// Reading the provider's error documents and messages: a message id as the
// text shows it, and the first message of a document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vsktest {

// "VSK-XXXXXXXX" as the error documents and vskctl print a message id.
inline std::string messageTag(uint32_t id) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "VSK-%08X", static_cast<unsigned>(id));
    return tag;
}

// How a message's text starts: its tag, a colon and a blank.
inline std::string messageId(uint32_t id) { return messageTag(id) + ": "; }

// The first <errorMessage>: the action's own message leads the document.
inline std::string firstMessage(const std::string& errorDocument) {
    size_t at = errorDocument.find("<errorMessage>");
    if (at == std::string::npos) return "";
    at += 14;
    return errorDocument.substr(at, errorDocument.find("</errorMessage>", at) - at);
}

}  // namespace vsktest
