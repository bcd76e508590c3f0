// "PasswordHMAC": authenticates data with an HMAC keyed by a password given in
// the info document. The structured form names its digest; the raw form
// (version "0") is the bare HMAC under the default token digest.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"
#include "codec/DigestTable.h"

class PersistentPasswordHMACAction : public OpenSSLProviderAction {
public:
    PersistentPasswordHMACAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the data; output: a new token (raw bytes).
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the token; output descriptor: the data to check. Nothing is returned.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    // HMAC of the data under the password with the digest of a table row;
    // 0 on failure. `out` holds EVP_MAX_MD_SIZE bytes.
    size_t _hmac(int32_t index, const ProviderBuffer& data, uint8_t* out);
    bool _verifyStructured(const uint8_t* token, size_t length, const ProviderBuffer& data);
    static int32_t _defaultIndex();

    // The password may change with any document, also one that fails later.
    void beforeSetInfo() override;

    struct Settings {
        std::string location;
        vsk::SecretSetting password;
        std::string version;
    } m_settings;
    // HMAC states keyed with the password, per digest row; set-info drops them.
    vsk::UniquePtr<EVP_MAC_CTX> m_keyed[DigestTable::kRows];
};
