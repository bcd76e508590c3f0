/*
 * Holds one action per session and forwards every host call to it. Until setInfoDocument names an
 * action, calls go to an initial action built on demand. The first setInfoDocument parses the
 * document, reads the name from its action elements, looks it up through m_lookup and constructs
 * that action. After that, m_bActionChosen stays set, and every later call, setInfoDocument
 * included, goes to the chosen action without the document being classified again.
 */
#include "provider/OpenSSLProviderSession.h"

#include <cstring>
#include <sstream>

#include <xercesc/dom/DOM.hpp>

#include "provider/ActionFactory.h"
#include "xml/XMLUtils.h"

using namespace xercesc;

OpenSSLProviderSession::OpenSSLProviderSession(void* hostContext, ProviderAllocFunction allocator,
                                               FactoryLookup lookup)
    : m_hostContext(hostContext), m_allocator(allocator), m_lookup(lookup) {}

// Once an action has been chosen, the initial one is never rebuilt, so a null m_action at that
// point makes every forwarded call return VSK_E_FAIL.
IOpenSSLProviderImpl* OpenSSLProviderSession::_current() {
    // Most sessions choose their action at once: the initial action (and its
    // schema) is built only for a call made before that.
    if (!m_action && !m_bActionChosen) m_action = createInitialGetInfoAction(m_hostContext, m_allocator);
    return m_action.get();
}

OpenSSLProviderSession::~OpenSSLProviderSession() {
    try {
        m_action.reset();
    } catch (...) {
        // The host is closing the session; nothing may escape.
    }
}

// Returns false for a null document, text that does not parse, a root not named setInfoDocument,
// or no text under any action element. The text of every action child is joined:
// <action>Sign</action><action>Encrypt</action> gives "SignEncrypt", which matches no entry. The
// root is compared by node name; children are compared by local name, with the node name as
// fallback.
bool OpenSSLProviderSession::classifyDocument(const char* document, std::string& actionName,
                                              vsk::DOMDocumentPtr& doc) {
    actionName.clear();
    if (!document) return false;
    std::ostringstream errors;
    if (VSK_LoadXMLFromBuffer(document, std::strlen(document), &doc, errors) < 0 || !doc) return false;
    const DOMElement* root = doc->getDocumentElement();
    if (!root || VSK_ToUTF8(root->getNodeName()) != "setInfoDocument") return false;
    bool foundText = false;
    for (const DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        const XMLCh* local = child->getLocalName();
        if (VSK_ToUTF8(local ? local : child->getNodeName()) != "action") continue;
        for (const DOMNode* text = child->getFirstChild(); text; text = text->getNextSibling()) {
            if (text->getNodeType() != DOMNode::TEXT_NODE) continue;
            actionName += VSK_ToUTF8(text->getNodeValue());
            foundText = true;
        }
    }
    return foundText;
}

int32_t OpenSSLProviderSession::setInfoDocument(const char* document, char** errorDocument) {
    // After the choice, the action receives the document itself and writes its own error document;
    // no second classification takes place.
    if (m_bActionChosen) {
        return m_action ? m_action->setInfoDocument(document, errorDocument) : VSK_E_FAIL;
    }
    if (errorDocument) *errorDocument = nullptr;
    std::string name;
    vsk::DOMDocumentPtr parsed;
    // Before the choice, failures return a bare code and errorDocument stays null.
    if (!classifyDocument(document, name, parsed)) return VSK_E_CRYPTO;
    const ActionFactoryEntry* entry = m_lookup(name);
    if (!entry) return VSK_E_CRYPTO;
    // A listed name without a constructor gets VSK_E_NOT_IMPLEMENTED; an unlisted or unreadable
    // name gets VSK_E_CRYPTO.
    if (!entry->construct) return VSK_E_NOT_IMPLEMENTED;

    // The initial action is released first. If construct throws, m_bActionChosen is still false,
    // so the next call builds a fresh initial action.
    m_action.reset();
    m_action = entry->construct(m_hostContext, m_allocator);
    // Set before the action checks the document, so the session stays bound to this action even
    // when it rejects the document.
    m_bActionChosen = true;
    // The action receives the parsed DOM together with the raw text for the setInfoDocument call
    // that follows.
    m_action->adoptParsedDocument(document, std::move(parsed));
    const int32_t status = m_action->setInfoDocument(document, errorDocument);
    // Never kept past this call: the host may reuse the buffer for another text.
    m_action->adoptParsedDocument(nullptr, nullptr);
    return status;
}

// The macro declares a local named action and returns, so it has to form the whole body of the
// function that uses it. It returns VSK_E_FAIL when there is no action.
#define VSK_FORWARD(call)                             \
    IOpenSSLProviderImpl* action = _current();        \
    if (!action) return VSK_E_FAIL;                   \
    return action->call

int32_t OpenSSLProviderSession::getInfoDocument(const char* query, char** result, char** errorDocument) {
    VSK_FORWARD(getInfoDocument(query, result, errorDocument));
}
int32_t OpenSSLProviderSession::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    VSK_FORWARD(protectData(input, output, errorDocument));
}
int32_t OpenSSLProviderSession::protectDataContinue(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    VSK_FORWARD(protectDataContinue(input, output, errorDocument));
}
int32_t OpenSSLProviderSession::protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    VSK_FORWARD(protectDataFinish(input, output, errorDocument));
}
int32_t OpenSSLProviderSession::unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    VSK_FORWARD(unprotectData(input, output, errorDocument));
}
int32_t OpenSSLProviderSession::unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output,
                                                      char** errorDocument) {
    VSK_FORWARD(unprotectDataContinue(input, output, errorDocument));
}
int32_t OpenSSLProviderSession::unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    VSK_FORWARD(unprotectDataFinish(input, output, errorDocument));
}

#undef VSK_FORWARD
