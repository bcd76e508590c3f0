// "DSServiceAccess": makes a DS service access token from the DS password
// as it is kept in the configuration (encrypted with the system password
// protection). The token is a salted, time-stamped digest that proves
// knowledge of the password without containing it:
//   inner = M(V T S P), value = M(P inner)
//   V; u32 8, T; u32 8, S; u32 H, value; [version 2: u32 N, digest name]
// Tokens are made only; there is no unprotect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/CCryptoMessage.h"
#include "action/OpenSSLProviderAction.h"

class PersistentDSServiceAccessTokenAction : public OpenSSLProviderAction {
public:
    PersistentDSServiceAccessTokenAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the configured (encrypted) password; output: the token in base64,
    // empty when no token could be made.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    const CCryptoMessage& getLastMessage() const { return m_lastMessage; }

    static constexpr uint32_t kStampLength = 8;

private:
    // Lays the token out into `out` (room for the longest token); its length,
    // 0 when no token was made.
    size_t _createToken(uint8_t version, const std::string& password, uint8_t* out);

    CCryptoMessage m_lastMessage;
    struct Settings {
        std::string version;
    } m_settings;
};
