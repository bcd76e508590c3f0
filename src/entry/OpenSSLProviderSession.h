// What a host handle stands for: one action, chosen by the first set-info
// document and kept until the session is closed.
#pragma once

#include <memory>
#include <string>

#include "entry/ActionFactory.h"
#include "core/CCryptoMessage.h"
#include "action/IOpenSSLProviderImpl.h"

class OpenSSLProviderSession : public IOpenSSLProviderImpl {
public:
    using FactoryLookup = const ActionFactoryEntry* (*)(const std::string& name);

    // `lookup` maps action names to constructors; the provider's own table by default.
    OpenSSLProviderSession(void* hostContext, ProviderAllocFunction allocator,
                           FactoryLookup lookup = &findActionFactoryEntry);
    ~OpenSSLProviderSession() override;

    int32_t setInfoDocument(const char* document, char** errorDocument) override;
    int32_t getInfoDocument(const char* query, char** result, char** errorDocument) override;
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t protectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    bool isActionChosen() const { return m_bActionChosen; }
    IOpenSSLProviderImpl* getAction() const { return m_action.get(); }

    // Reads the action name of a set-info document: the concatenated text of
    // the root's direct "action" children. False when the document is null,
    // does not parse, has another root or names no action; `failure` then
    // holds the message that says which. `parsed` keeps the parse, which the
    // session hands to the action it builds.
    static bool classifyDocument(const char* document, std::string& actionName, vsk::DOMDocumentPtr& parsed,
                                 CCryptoMessage* failure = nullptr);

private:
    IOpenSSLProviderImpl* _current();
    // Writes a one-entry error document (from the session's allocator) and returns `status`.
    int32_t report(int32_t status, const CCryptoMessage& message, char** errorDocument) const;
    // The same with an older entry under it (none when `cause` is not set).
    int32_t report(int32_t status, const CCryptoMessage& message, const CCryptoMessage& cause,
                   char** errorDocument) const;
    // A failure that left no document gets one, so the host always learns
    // why: what a lower layer noted as the cause, under a message naming the
    // action and `operation`.
    int32_t ensureReported(int32_t status, char** errorDocument, bool argumentMissing, const char* operation) const;

    // An unprotect the action refused leaves an audit record naming the
    // action, why and the key the token named.
    int32_t auditRefusal(int32_t status) const;

    void* m_hostContext;
    ProviderAllocFunction m_allocator;
    FactoryLookup m_lookup;
    std::unique_ptr<IOpenSSLProviderImpl> m_action;
    bool m_bActionChosen = false;
    std::string m_actionName;
};
