// "CDSSign": a short keyed digest over data, keyed with a password that the
// configuration holds encrypted under the machine-bound key. There is no
// verify operation.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentCDSSignAction : public OpenSSLProviderAction {
public:
    PersistentCDSSignAction(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentCDSSignAction() override;

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the data; output: the base64 text of the 25-byte signature.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Not offered: -11.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    // Version byte, 4-byte length, 20 digest bytes.
    static constexpr size_t kDigestLength = 20;
    static constexpr size_t kTokenLength = 1 + 4 + kDigestLength;

private:
    vsk::UniquePtr<EVP_MD_CTX> m_digest;
    struct Settings {
        std::string location;
        vsk::SecretSetting password;
    } m_settings;
};
