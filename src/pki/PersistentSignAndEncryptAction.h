// "SignAndEncrypt": signs the input with the server's identity and envelopes
// the DER of the signed message for the recipients; unprotect opens the
// envelope and verifies the signed message inside.
#pragma once

#include <cstdint>
#include <memory>

#include "pki/PKCS7Action.h"

class PersistentSignAndEncryptAction : public PKCS7Action {
public:
    PersistentSignAndEncryptAction(void* hostContext, ProviderAllocFunction allocator);
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
};
