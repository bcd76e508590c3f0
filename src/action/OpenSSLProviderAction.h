// Base of every action: the shared schema, the info-document protocol and the
// services actions use (error documents, tracing, file reading, configuration).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "infodoc/XMLSchemaDocument.h"
#include "core/CCryptoMessage.h"
#include "action/IOpenSSLProviderImpl.h"
#include "action/InfoDocumentHandler.h"

class OpenSSLCertManager;
class XMLSchemaElement;
class XMLSchemaProperty;

class OpenSSLProviderAction : public IOpenSSLProviderImpl {
public:
    OpenSSLProviderAction(void* hostContext, ProviderAllocFunction allocator);
    ~OpenSSLProviderAction() override;

    // Staged operations: only the staged PDF action has them.
    int32_t protectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    // The 22 names of the action list and of the `action` property, in order.
    static const std::vector<std::string>& actionNames();

    InfoDocumentHandler& getHandler() { return m_handler; }
    void adoptParsedDocument(const char* document, vsk::DOMDocumentPtr parsed) override {
        m_adoptedText = document;
        m_adopted = std::move(parsed);
    }
    const std::string& getProductLocale() const { return m_productLocale; }
    const std::string& getInstallationId() const { return m_installationId; }
    const std::vector<std::string>& getPeerUris() const { return m_peerUris; }
    bool isCAFEnabled() const { return m_bCAFEnabled; }
    const std::vector<std::string>& getCAFValidDomains() const { return m_CAFValidDomains; }
    bool isSecureUserCapabilitiesCacheEnabled() const { return m_bSecureUserCapabilitiesCache; }

protected:
    // Adds a node to both schema roots (the usual case for a setting).
    void addToBothRoots(XMLSchemaElement* element);
    // A setting in both roots, limited to `allowed` when that is not empty.
    XMLSchemaProperty* addSetting(const char* elementName, const char* id,
                                  std::initializer_list<const char*> allowed = {});
    XMLSchemaDocument& setInfoRoot() { return m_setInfoRoot; }
    XMLSchemaDocument& getInfoRoot() { return m_getInfoRoot; }
    ProviderAllocFunction allocator() const { return m_allocator; }
    OpenSSLCertManager& certManager() { return *m_certManager; }

    // Builds a one-entry error document with the action's allocator and
    // locale; returns `status` unchanged.
    int32_t reportError(int32_t status, const CCryptoMessage& message, char** errorDocument);
    // Drains this thread's OpenSSL errors (at most `maxErrors` kept) into the
    // trace, each line "<tracePrefix>OpenSSL: <text>", and into an error
    // document: OpenSSL's detail first in its errorStack, `message` last so it
    // leads. Returns `status` unchanged.
    int32_t reportOpenSSLErrors(int32_t status, const CCryptoMessage& message, char** errorDocument,
                                const std::string& tracePrefix, size_t maxErrors);
    // A logDebug record on the persistent audit logger.
    void trace(const std::string& text);
    // Reads a whole file into `out`. -1 null arguments, -13 empty path or
    // unreadable file, -6 empty file.
    int32_t readFile(const char* path, std::vector<uint8_t>* out);

    int32_t processConfiguration(const xercesc::DOMDocument* parsed, char** errorDocument);
    int32_t processCSKConfiguration(const xercesc::DOMDocument* parsed, char** errorDocument);

    // Digest selection of the token actions: when the document carries
    // `digestList`, its first `digestAlg` must name a row of the digest
    // table (stored in `digestIndex`); otherwise the index stays as it was.
    int32_t selectDigest(const xercesc::DOMDocument* parsed, char** errorDocument, int32_t& digestIndex);

    // The set-info protocol every action follows. `settings` runs the
    // action's own checks after the configuration steps (may be null).
    enum ConfigurationSteps { kNoConfiguration = 0, kConfiguration = 1, kCSKConfiguration = 2 };
    template <class Settings>
    int32_t handleSetInfo(const char* document, char** errorDocument, int steps, Settings&& settings);
    int32_t handleSetInfo(const char* document, char** errorDocument, int steps) {
        return handleSetInfo(document, errorDocument, steps, [](const xercesc::DOMDocument*) { return 0; });
    }
    // The get-info protocol: null query or result -1, otherwise parse and answer.
    int32_t handleGetInfo(const char* query, char** result, char** errorDocument);
    // Shared opening of protect/unprotect: -1 for null descriptors, -19 with a
    // trace "<action>::<operation>: invalid unprotect data" for empty input.
    int32_t checkProtectArguments(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument,
                                  const char* actionName, const char* operation);
    // Hands `length` bytes to the host in a buffer from its allocator.
    int32_t returnToHost(const uint8_t* data, size_t length, ProviderBuffer* output, char** errorDocument);

    // Parse and answer without the null pre-check (the initial action's form).
    int32_t answerGetInfo(const char* query, char** result, char** errorDocument);
    // Leaves `parsed` consumed: later steps ask the handler (isPresent, value)
    // what it held, never the document itself.
    int32_t parseAndApply(const char* document, char** errorDocument, vsk::DOMDocumentPtr& parsed);
    // Reports the handler's last failure (its detail text goes to the trace).
    int32_t reportHandlerFailure(int32_t status, char** errorDocument);

private:
    void buildSharedSchema();
    void computeInstallationId();

    XMLSchemaDocument m_setInfoRoot{"setInfoDocument"};
    XMLSchemaDocument m_getInfoRoot{"getInfoDocument"};
    ProviderAllocFunction m_allocator;
    OpenSSLCertManager* m_certManager;
    InfoDocumentHandler m_handler;
    // The session's parse of the next set-info document, if it gave one.
    const char* m_adoptedText = nullptr;
    vsk::DOMDocumentPtr m_adopted;
    std::string m_productLocale;
    std::string m_installationId;
    std::vector<std::string> m_peerUris;
    bool m_bCAFEnabled = true;
    std::vector<std::string> m_CAFValidDomains;
    bool m_bSecureUserCapabilitiesCache = true;
};

template <class Settings>
int32_t OpenSSLProviderAction::handleSetInfo(const char* document, char** errorDocument, int steps,
                                             Settings&& settings) {
    if (errorDocument) *errorDocument = nullptr;
    vsk::DOMDocumentPtr parsed;
    int32_t status = parseAndApply(document, errorDocument, parsed);
    if (status < 0) return status;
    if (steps & kConfiguration) {
        status = processConfiguration(parsed.get(), errorDocument);
        if (status < 0) return status;
    }
    if (steps & kCSKConfiguration) {
        status = processCSKConfiguration(parsed.get(), errorDocument);
        if (status < 0) return status;
    }
    status = settings(static_cast<const xercesc::DOMDocument*>(parsed.get()));
    return status < 0 ? status : VSK_S_OK;
}
