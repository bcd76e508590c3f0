// "ReportSpecSign": signs report definitions. Protect returns an envelope
//   header, base64 token, token length (8 hex digits), footer
// that the caller appends to the text; unprotect takes text and envelope
// together, checks the signature and answers the length of the signed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "action/OpenSSLProviderAction.h"

class StampedSignatureToken;

class PersistentReportSpecSignAction : public OpenSSLProviderAction {
public:
    PersistentReportSpecSignAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the text; output: the envelope to append to it.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the signed text with its envelope. The output gets a null pointer
    // and the length of the text in front of the envelope (0 when the input
    // carries no well-formed envelope, which is not an error).
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    static constexpr const char* kMarker = "00001111V5KCRYP7000001111";  // header and footer
    static constexpr size_t kMarkerLength = 25;
    static constexpr size_t kLengthDigits = 8;
    static constexpr size_t kMinimumLength = 75;

private:
    // Makes the base64 text of a token over the data into `text` (room for
    // the longest token); returns the status and the text's length.
    int32_t _createToken(int version, const ProviderBuffer& data, char* text, size_t& textLength);
    int32_t _checkToken(const uint8_t* token, size_t tokenLength, const uint8_t* text, size_t textLength);

    struct Settings {
        std::string location;
        std::string version;
    } m_settings;
};
