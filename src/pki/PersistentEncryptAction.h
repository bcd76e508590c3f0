// "Encrypt": PKCS#7 enveloped data for the configured recipients;
// unprotect opens a message addressed to one of our encryption identities,
// current or rolled over.
#pragma once

#include <cstdint>
#include <memory>

#include "pki/PKCS7Action.h"

class PersistentEncryptAction : public PKCS7Action {
public:
    PersistentEncryptAction(void* hostContext, ProviderAllocFunction allocator);
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
};
