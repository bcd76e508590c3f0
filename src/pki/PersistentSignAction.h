// "Sign": PKCS#7 signed data over the input with the server's signing
// identity (content and signer certificate included); unprotect verifies a
// signed message against the trusted CAs and returns its content, naming
// the signers in `originators`.
#pragma once

#include <cstdint>
#include <memory>

#include "pki/PKCS7Action.h"

class PersistentSignAction : public PKCS7Action {
public:
    PersistentSignAction(void* hostContext, ProviderAllocFunction allocator);
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
};
