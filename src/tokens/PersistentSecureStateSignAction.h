// "SecureStateSign": signs state data together with two flags (validation
// and external). Protect returns the signature token in base64; unprotect
// checks a token against the data and publishes the token's flags as the
// action's current `validationFlag` and `externalFlag` settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "action/OpenSSLProviderAction.h"

class PersistentSecureStateSignAction : public OpenSSLProviderAction {
public:
    PersistentSecureStateSignAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the data; output: the token (base64 text).
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the token; output descriptor: the data it must sign. Nothing is
    // returned.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    // Flags of the last token that got as far as its HMAC check.
    uint8_t getValidationFlag() const { return m_validationFlag; }
    uint8_t getExternalFlag() const { return m_externalFlag; }

private:
    // "true" 1, "false" 0; anything else (the empty value included) refused.
    int32_t _flag(const std::string& value, uint32_t messageId, const char* invalidTrace, uint8_t& out, char** errorDocument);
    int32_t _checkToken(const uint8_t* bytes, size_t length, const ProviderBuffer& data, char** errorDocument);

    uint8_t m_validationFlag = 0;
    uint8_t m_externalFlag = 0;
    struct Settings {
        std::string location;
        std::string version;
        std::string validationFlag;
        std::string externalFlag;
    } m_settings;
};
