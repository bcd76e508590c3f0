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

    int32_t setInfoDocument(const char* document, char** errorDocument) override;
    int32_t getInfoDocument(const char* query, char** result, char** errorDocument) override;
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

    // Row of the digest table chosen by set-info; -1 until one is chosen.
    int32_t m_digestIndex = -1;
    CCryptoMessage m_lastMessage;
};
