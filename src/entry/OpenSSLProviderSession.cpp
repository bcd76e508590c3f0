/*
 * Routes each host call to the one action a session holds. The first set-info document is parsed,
 * its action name is looked up through m_lookup, and the new action receives the parse; later
 * set-info calls go straight to that action. Calls made earlier run on a get-info-only action
 * created on demand. Every result passes through ensureReported, and the vsk::cause note is
 * cleared before each call so it describes only that call.
 */
#include "entry/OpenSSLProviderSession.h"

#include <strings.h>

#include <cstring>
#include <sstream>

#include <xercesc/dom/DOM.hpp>

#include "entry/ActionFactory.h"
#include "action/ActionCatalogue.h"
#include "action/CCryptoError.h"
#include "xml/XMLUtils.h"
#include "core/MessageIds.h"
#include "core/FailureCause.h"
#include "keys/KeyAudit.h"

using namespace xercesc;

OpenSSLProviderSession::OpenSSLProviderSession(void* hostContext, ProviderAllocFunction allocator,
                                               FactoryLookup lookup)
    : m_hostContext(hostContext), m_allocator(allocator), m_lookup(lookup) {}

// If an action was chosen but m_action is null, this returns null. The caller then reports
// VSK_E_FAIL, which ensureReported turns into the action-not-built message.
IOpenSSLProviderImpl* OpenSSLProviderSession::_current() {
    // Most sessions choose their action at once: the initial action (and its
    // schema) is built only for a call made before that.
    if (!m_action && !m_bActionChosen) m_action = createInitialGetInfoAction(m_hostContext, m_allocator);
    return m_action.get();
}

OpenSSLProviderSession::~OpenSSLProviderSession() {
    // A destructor is implicitly noexcept, so an exception thrown from the action's destructor
    // would otherwise call std::terminate.
    try {
        m_action.reset();
    } catch (...) {
        // The host is closing the session; nothing may escape.
    }
}

int32_t OpenSSLProviderSession::report(int32_t status, const CCryptoMessage& message, char** errorDocument) const {
    // With no place to write, nothing is built and the status passes through unchanged.
    if (!errorDocument) return status;
    CCryptoError error(m_allocator);
    error.add(status, message);
    error.serialise(errorDocument);
    return status;
}

int32_t OpenSSLProviderSession::report(int32_t status, const CCryptoMessage& message, const CCryptoMessage& cause,
                                       char** errorDocument) const {
    if (!errorDocument) return status;
    CCryptoError error(m_allocator);
    if (cause.isSet()) error.add(status, cause);
    error.add(status, message);
    error.serialise(errorDocument);
    return status;
}

int32_t OpenSSLProviderSession::ensureReported(int32_t status, char** errorDocument, bool argumentMissing,
                                               const char* operation) const {
    // A success, no place to write, or a document the action already wrote all return untouched,
    // so an action's own message is never replaced.
    if (status >= 0 || !errorDocument || *errorDocument) return status;
    // Example: protect before any set-info reaches the initial action, which returns
    // not-implemented, and the host reads kNoActionChosen. After a choice, the same status reads
    // kOperationNotProvided.
    if (status == VSK_E_NOT_IMPLEMENTED) {
        return report(status,
                      CCryptoMessage(m_bActionChosen ? vsk::msg::kOperationNotProvided : vsk::msg::kNoActionChosen),
                      errorDocument);
    }
    // This is checked before the switch, so a null buffer is reported as a missing argument
    // whatever status the action gave.
    if (argumentMissing) return report(status, CCryptoMessage(vsk::msg::kMissingArgument), errorDocument);
    switch (status) {
        case VSK_E_FAIL:
            // With every argument present, -1 from an action is its answer
            // (a URL refused), which hosts take without a document.
            return m_action ? status : report(status, CCryptoMessage(vsk::msg::kActionNotBuilt), errorDocument);
        case VSK_E_INVALID_DATA:
            return report(status, CCryptoMessage(vsk::msg::kNoInputData), errorDocument);
        default:
            // Example: status -7 from protect on the initial action gives the message arguments
            // "-7", "initial" and "protect", with the cause noted by a lower layer added when set.
            return report(status,
                          CCryptoMessage(vsk::msg::kFailedWithStatus)
                              .add(std::to_string(status))
                              .add(m_actionName.empty() ? std::string("initial") : m_actionName)
                              .add(operation),
                          vsk::cause::take(), errorDocument);
    }
}

bool OpenSSLProviderSession::classifyDocument(const char* document, std::string& actionName,
                                              vsk::DOMDocumentPtr& doc, CCryptoMessage* failure) {
    actionName.clear();
    auto fail = [failure](const CCryptoMessage& why) {
        if (failure) *failure = why;
        return false;
    };
    if (!document) return fail(CCryptoMessage(vsk::msg::kMissingArgument));
    std::ostringstream errors;
    // The length comes from strlen, so the document must be NUL-terminated, and anything after its
    // first NUL is not parsed.
    if (VSK_LoadXMLFromBuffer(document, std::strlen(document), &doc, errors) < 0 || !doc)
        return fail(CCryptoMessage(vsk::msg::kDocumentNotParsed).add(VSK_ParseErrorSummary(errors.str())));
    const DOMElement* root = doc->getDocumentElement();
    // The root is matched by its full node name, so a prefixed root such as v:setInfoDocument is
    // refused.
    if (!root || VSK_ToUTF8(root->getNodeName()) != "setInfoDocument")
        return fail(CCryptoMessage(vsk::msg::kWrongRootElement).add("setInfoDocument"));
    bool foundText = false;
    for (const DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        const XMLCh* local = child->getLocalName();
        if (VSK_ToUTF8(local ? local : child->getNodeName()) != "action") continue;
        for (const DOMNode* text = child->getFirstChild(); text; text = text->getNextSibling()) {
            // Only direct text nodes count: CDATA is skipped, whitespace is kept, and several
            // action elements are joined, so <action>Hash</action><action>2</action> yields Hash2.
            if (text->getNodeType() != DOMNode::TEXT_NODE) continue;
            actionName += VSK_ToUTF8(text->getNodeValue());
            foundText = true;
        }
    }
    // An empty action element has no text node, so it reads as naming no action.
    return foundText || fail(CCryptoMessage(vsk::msg::kNoActionNamed));
}

int32_t OpenSSLProviderSession::setInfoDocument(const char* document, char** errorDocument) {
    // Once an action is chosen, the document goes to it unchanged; an action name in it is not
    // looked at again here.
    if (m_bActionChosen) {
        vsk::cause::clear();
        return ensureReported(m_action ? m_action->setInfoDocument(document, errorDocument) : VSK_E_FAIL,
                              errorDocument, !document, "set-info");
    }
    if (errorDocument) *errorDocument = nullptr;
    std::string name;
    vsk::DOMDocumentPtr parsed;
    CCryptoMessage why;
    // Nothing is chosen on these failures, so the host may send another set-info.
    if (!classifyDocument(document, name, parsed, &why)) return report(VSK_E_CRYPTO, why, errorDocument);
    const ActionFactoryEntry* entry = m_lookup(name);
    // The value is the host's text: only the element is named, and the
    // provider's own spelling when the two differ only in case.
    if (!entry) {
        CCryptoMessage refused(vsk::msg::kNotAllowedValue);
        refused.add("action");
        // Example: the host sends hash and a known name is Hash. The exact lookup missed, and the
        // refusal adds a hint with the provider's spelling.
        for (const std::string& known : vsk::actionNames()) {
            if (strcasecmp(known.c_str(), name.c_str()) == 0)
                refused.add(" Action names are case-sensitive: this one is written '" + known + "'.");
        }
        return report(VSK_E_CRYPTO, refused, errorDocument);
    }
    // A recognised name without a class is refused, and the session stays unchosen.
    if (!entry->construct)
        return report(VSK_E_NOT_IMPLEMENTED, CCryptoMessage(vsk::msg::kActionNotAvailable).add(entry->name),
                      errorDocument);

    // The initial action, if one was made, is dropped before the new one is built, so the two
    // never exist at once.
    m_action.reset();
    m_action = entry->construct(m_hostContext, m_allocator);
    // The session is marked chosen before the action's own set-info runs, so even if that fails,
    // the session stays bound to this action.
    m_bActionChosen = true;
    m_actionName = entry->name;
    vsk::cause::clear();
    const int32_t status = m_action->setInfoParsed(document, std::move(parsed), errorDocument);
    return ensureReported(status, errorDocument, false, "set-info");
}

// Each forwarder clears the cause note, finds the current action and reports. A null action means
// one was chosen but none was built.
#define VSK_FORWARD(call, argumentMissing, operation)                                \
    vsk::cause::clear();                                                             \
    IOpenSSLProviderImpl* action = _current();                                       \
    if (!action) return ensureReported(VSK_E_FAIL, errorDocument, false, operation); \
    return ensureReported(action->call, errorDocument, argumentMissing, operation)

int32_t OpenSSLProviderSession::getInfoDocument(const char* query, char** result, char** errorDocument) {
    VSK_FORWARD(getInfoDocument(query, result, errorDocument), !query || !result, "get-info");
}
int32_t OpenSSLProviderSession::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    VSK_FORWARD(protectData(input, output, errorDocument), !input || !output, "protect");
}
int32_t OpenSSLProviderSession::protectDataContinue(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    VSK_FORWARD(protectDataContinue(input, output, errorDocument), !input || !output, "protect update");
}
int32_t OpenSSLProviderSession::protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    // Finish needs only the output buffer, so a null input is not counted as missing.
    VSK_FORWARD(protectDataFinish(input, output, errorDocument), !output, "protect final");
}
int32_t OpenSSLProviderSession::auditRefusal(int32_t status) const {
    // Only a verification failure is audited; other statuses pass through unchanged.
    if (status == VSK_E_VERIFY_FAILED)
        vsk::audit::refused(m_actionName, "the token or signature does not verify", vsk::audit::lastKeyLookup());
    return status;
}

int32_t OpenSSLProviderSession::unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    // The key lookup is cleared first so the audit record names the key from this call, not from
    // an earlier one.
    vsk::audit::clearKeyLookup();
    vsk::cause::clear();
    IOpenSSLProviderImpl* action = _current();
    if (!action) return ensureReported(VSK_E_FAIL, errorDocument, false, "unprotect");
    return ensureReported(auditRefusal(action->unprotectData(input, output, errorDocument)), errorDocument,
                          !input || !output, "unprotect");
}
int32_t OpenSSLProviderSession::unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output,
                                                      char** errorDocument) {
    VSK_FORWARD(unprotectDataContinue(input, output, errorDocument), !input || !output, "unprotect update");
}
int32_t OpenSSLProviderSession::unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    vsk::audit::clearKeyLookup();
    vsk::cause::clear();
    IOpenSSLProviderImpl* action = _current();
    if (!action) return ensureReported(VSK_E_FAIL, errorDocument, false, "unprotect final");
    return ensureReported(auditRefusal(action->unprotectDataFinish(input, output, errorDocument)), errorDocument,
                          !output, "unprotect final");
}

#undef VSK_FORWARD
