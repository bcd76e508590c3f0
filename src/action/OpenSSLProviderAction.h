// Base of every action: the shared schema, the info-document protocol and the
// services actions use (error documents, tracing, file reading, configuration).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "infodoc/XMLSchemaDocument.h"
#include "core/CCryptoMessage.h"
#include "core/Status.h"
#include "action/ActionDescription.h"
#include "action/ActionSchema.h"
#include "action/IOpenSSLProviderImpl.h"
#include "action/InfoDocumentHandler.h"
#include "action/SharedSettings.h"

class OpenSSLCertManager;
class XMLSchemaElement;
class XMLSchemaProperty;

class OpenSSLProviderAction : public IOpenSSLProviderImpl {
public:
    // Without a description: the shared schema only (the initial action).
    OpenSSLProviderAction(void* hostContext, ProviderAllocFunction allocator);
    // The shared schema, then the description's settings.
    OpenSSLProviderAction(void* hostContext, ProviderAllocFunction allocator,
                          const vsk::ActionDescription& description);
    ~OpenSSLProviderAction() override;

    // Parses `document` and applies it (applySetInfo).
    int32_t setInfoDocument(const char* document, char** errorDocument) override;
    // The same for a document the session already parsed; this call owns it.
    int32_t setInfoParsed(const char* document, vsk::DOMDocumentPtr parsed, char** errorDocument) override;
    int32_t getInfoDocument(const char* query, char** result, char** errorDocument) override;

    // Staged operations: only the staged PDF action has them.
    int32_t protectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    InfoDocumentHandler& getHandler() { return m_handler; }
    const InfoDocumentHandler& getHandler() const { return m_handler; }
    const vsk::ActionDescription* description() const { return m_description; }
    // The shared settings as the last set-info walk left them.
    const vsk::SharedSettings& sharedSettings() const { return m_shared; }
    const std::string& getProductLocale() const { return m_productLocale; }
    const std::string& getInstallationId() const { return m_installationId; }
    const std::vector<std::string>& getPeerUris() const { return m_peerUris; }
    bool isCAFEnabled() const { return m_bCAFEnabled; }
    const std::vector<std::string>& getCAFValidDomains() const { return m_CAFValidDomains; }
    bool isSecureUserCapabilitiesCacheEnabled() const { return m_bSecureUserCapabilitiesCache; }

protected:
    // The action's schema trees, shared by all its sessions: read only.
    const XMLSchemaDocument& setInfoRoot() const { return m_schema.setInfo; }
    const XMLSchemaDocument& getInfoRoot() const { return m_schema.getInfo; }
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

    int32_t processConfiguration(char** errorDocument);
    int32_t processCSKConfiguration(char** errorDocument);

    // Digest selection: when the document carries `digestList`, its first
    // `digestAlg` must name a row of the digest table; otherwise the choice
    // stays as it was.
    int32_t selectDigest(char** errorDocument);

    // The set-info protocol of a described action, on a document parsed for
    // this call (beforeSetInfo ran already, also for a document that did not
    // parse): the walk (values stored and the settings
    // struct refilled, also when it fails), the cipher choice, the
    // description's configuration steps, applySettings, the digest choice.
    virtual int32_t applySetInfo(xercesc::DOMDocument* parsed, char** errorDocument);
    // Hooks of that protocol; each may fail the document.
    virtual void beforeSetInfo() {}
    virtual int32_t selectCipher(const std::string& name, char** errorDocument) {
        (void)name;
        (void)errorDocument;
        return 0;
    }
    virtual int32_t applySettings(char** errorDocument) {
        (void)errorDocument;
        return 0;
    }
    // The struct the description's settings are filled into after every walk.
    template <class Settings>
    void useSettings(Settings& settings) {
        m_settings = &settings;
    }
    // The digest-table row and name chosen by the last document that named
    // one (kSelectsDigest); -1 and empty until then.
    int32_t selectedDigest() const { return m_digestIndex; }
    const std::string& selectedDigestName() const { return m_digestName; }
    // Whether the document being applied held the property or list `id`.
    bool wasSent(const std::string& id) const { return m_handler.wasSent(id); }

    // What protect/unprotect's output descriptor is to an action.
    enum OutputUse {
        kOutputRead,         // a second input, or unused: never written
        kOutputResult,       // the result: emptied once both descriptors are there
        kOutputResultFirst,  // the result: emptied whenever it is there, before any check
    };
    // Opening of every protect/unprotect: -1 for a null descriptor; otherwise
    // the error document is cleared and a result descriptor emptied.
    int32_t openOperation(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument, OutputUse use);
    // openOperation, then -19 with a trace "<action>::<operation>: invalid
    // unprotect data" for empty input.
    int32_t checkProtectArguments(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument,
                                  const char* actionName, const char* operation, OutputUse use = kOutputRead);
    // The answer of an operation the action does not offer: -11, with the
    // error document cleared and the output descriptor emptied when there.
    int32_t notOffered(ProviderBuffer* output, char** errorDocument);
    // Opening of the actions whose input must hold data and whose output
    // descriptor must exist (kOutputPresent) or also hold data
    // (kOutputHolding): the error document is cleared; a failing descriptor
    // is traced with its own text and answered `status`.
    enum OutputRule { kOutputAny, kOutputPresent, kOutputHolding };
    int32_t checkDataArguments(const ProviderBuffer* input, const ProviderBuffer* output, char** errorDocument,
                               int32_t status, const char* inputTrace, OutputRule outputRule = kOutputAny,
                               const char* outputTrace = nullptr);
    // Hands `length` bytes to the host in a buffer from its allocator.
    int32_t returnToHost(const uint8_t* data, size_t length, ProviderBuffer* output, char** errorDocument);

    // The get-info protocol: null query or result -1, otherwise parse and answer.
    int32_t handleGetInfo(const char* query, char** result, char** errorDocument);
    // Parse and answer without the null pre-check (the initial action's form).
    int32_t answerGetInfo(const char* query, char** result, char** errorDocument);
    // Applies the walk only; `parsed` is consumed.
    int32_t applyWalk(xercesc::DOMDocument* parsed, char** errorDocument);
    // Reports a handler failure; its detail text goes to the trace.
    int32_t reportHandlerFailure(const vsk::Status& status, const std::string& detail, char** errorDocument);

private:
    OpenSSLProviderAction(ProviderAllocFunction allocator, const vsk::ActionDescription* description);
    void computeInstallationId();
    void refillSettings();

    const vsk::ActionSchema& m_schema;
    ProviderAllocFunction m_allocator;
    OpenSSLCertManager* m_certManager;
    InfoDocumentHandler m_handler;
    const vsk::ActionDescription* m_description = nullptr;
    void* m_settings = nullptr;
    vsk::SharedSettings m_shared;
    int32_t m_digestIndex = -1;
    std::string m_digestName;
    std::string m_productLocale;
    std::string m_installationId;
    std::vector<std::string> m_peerUris;
    bool m_bCAFEnabled = true;
    std::vector<std::string> m_CAFValidDomains;
    bool m_bSecureUserCapabilitiesCache = true;
};

