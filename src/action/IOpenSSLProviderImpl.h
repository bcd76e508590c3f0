// The nine operations shared by the session and every action, in slot order.
#pragma once

#include <cstdint>

#include "platform/VSKUniquePtr.h"
#include "vsk/provider.h"

class IOpenSSLProviderImpl {
public:
    virtual ~IOpenSSLProviderImpl() = default;
    virtual int32_t setInfoDocument(const char* document, char** errorDocument) = 0;
    virtual int32_t getInfoDocument(const char* query, char** result, char** errorDocument) = 0;
    virtual int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) = 0;
    virtual int32_t protectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) = 0;
    virtual int32_t protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) = 0;
    virtual int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) = 0;
    virtual int32_t unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) = 0;
    virtual int32_t unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) = 0;

    // The session parses a session's first set-info document to learn the
    // action's name and hands that parse to the action it builds; this call
    // owns it. An implementation that cannot take a parse reads `document`.
    virtual int32_t setInfoParsed(const char* document, vsk::DOMDocumentPtr parsed, char** errorDocument) {
        (void)parsed;
        return setInfoDocument(document, errorDocument);
    }
};
