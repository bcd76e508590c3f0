// "UserSessionID": issues user session ID tokens (a random 10-byte ID, an
// expiry time and an HMAC binding the ID to the CSK) and checks them; can
// refresh a token's expiry ("update" mode) or check an authentication hash
// against a token ("auth" mode).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "action/OpenSSLProviderAction.h"

class CskEntry;

class PersistentUserSessionIDAction : public OpenSSLProviderAction {
public:
    PersistentUserSessionIDAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();
    ~PersistentUserSessionIDAction() override;

    // The input is not used; the output receives a new token.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the token. Plain mode returns the session ID, update mode a
    // refreshed token in base64; auth mode checks the authentication token
    // in the output descriptor and returns nothing.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    static constexpr size_t kSessionIdLength = 10;
    static constexpr uint32_t kTimestampLength = 8;
    static constexpr uint32_t kMaxDigestLength = 64;

private:
    // The action's own settings come before the configuration steps.
    int32_t applySettings(char** errorDocument) override;
    int32_t _parseUIDToken(const ProviderBuffer* token, std::shared_ptr<const CskEntry>& key, char** errorDocument);
    // Checks the parsed token's HMAC (left in m_computed) and then its expiry.
    int32_t _verify(const std::shared_ptr<const CskEntry>& key);
    int32_t _updateData(ProviderBuffer* token, ProviderBuffer* output, char** errorDocument);
    int32_t _authToken(ProviderBuffer* token, ProviderBuffer* authToken, char** errorDocument);
    // The two-stage HMAC over a session ID; 0 on failure.
    size_t _tokenHmac(const CskEntry& key, size_t keyLength, const EVP_MD* digest, uint8_t version,
                      const uint8_t* sessionId, size_t sessionIdLength, uint8_t* out);
    // Lays a token out into `out` (large enough for any token); returns its length.
    static size_t _layout(uint8_t version, uint32_t expiry, const uint8_t* sessionId, size_t sessionIdLength,
                          const std::string& cskDigest, const char* name, size_t nameLength, const uint8_t* mac,
                          size_t macLength, uint8_t* out);

    int32_t m_lifetime = 2;  // days
    bool m_bUpdate = false;
    bool m_bAuth = false;

    // The last parsed token.
    uint8_t m_version = 0;
    uint32_t m_expiry = 0;
    uint8_t m_sessionId[kSessionIdLength] = {};
    size_t m_sessionIdLength = 0;
    std::string m_cskDigest;
    std::string m_algorithmName;
    bool m_bNameTooLong = false;
    uint8_t m_hmac[kMaxDigestLength] = {};
    size_t m_hmacLength = 0;
    // What _verify computed for it.
    uint8_t m_computed[EVP_MAX_MD_SIZE] = {};
    size_t m_computedLength = 0;
    struct Settings {
        std::string location;
        std::string lifetime;
        std::string update;
        std::string auth;
        std::string version;
    } m_settings;
};
