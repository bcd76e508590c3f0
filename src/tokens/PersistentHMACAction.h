// "CSKHMAC": HMAC tokens over a block of data, keyed by the installation's
// CSK. Version 1 uses the default token digest and names no algorithm;
// version 2 names the digest chosen in set-info.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "action/OpenSSLProviderAction.h"

class CskEntry;

class PersistentHMACAction : public OpenSSLProviderAction {
public:
    PersistentHMACAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);

    static const vsk::ActionDescription& description();
    // Input: the data; output: a new token.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the data; output descriptor: the token to check. Nothing is returned.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    int32_t _createToken(int version, const ProviderBuffer& data, ProviderBuffer* output, char** errorDocument);
    int32_t _verifyToken1(const ProviderBuffer& data, const uint8_t* token, size_t length);
    int32_t _verifyToken2(const ProviderBuffer& data, const uint8_t* token, size_t length);
    // HMAC with a stored key under the current CSK's key length; 0 on failure.
    size_t _hmac(const CskEntry& key, const EVP_MD* digest, const ProviderBuffer& data, uint8_t* out);
    void _traceWithName(const char* text, const char* name, size_t nameLength);

    struct Settings {
        std::string location;
        std::string version;
    } m_settings;
};
