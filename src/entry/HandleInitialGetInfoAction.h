// The action a fresh session holds: it answers get-info queries from the
// shared schema and refuses everything else.
#pragma once

#include "action/OpenSSLProviderAction.h"

class HandleInitialGetInfoAction : public OpenSSLProviderAction {
public:
    HandleInitialGetInfoAction(void* hostContext, ProviderAllocFunction allocator)
        : OpenSSLProviderAction(hostContext, allocator) {}

    int32_t setInfoDocument(const char* document, char** errorDocument) override;
    int32_t getInfoDocument(const char* query, char** result, char** errorDocument) override;
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
};
