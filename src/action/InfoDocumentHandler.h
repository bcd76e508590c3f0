// Per-action store of info-document values, and the parse / set-info /
// get-info operations over the action's two schema roots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaVisitor.h"
#include "platform/VSKUniquePtr.h"
#include "core/CCryptoMessage.h"
#include "vsk/provider.h"

class InfoDocumentHandler {
public:
    InfoDocumentHandler(XMLSchemaDocument& setInfoRoot, XMLSchemaDocument& getInfoRoot,
                        ProviderAllocFunction allocator)
        : m_setInfoRoot(setInfoRoot), m_getInfoRoot(getInfoRoot), m_allocator(allocator) {}
    // Every stored value is wiped: passwords, keys and passports among them.
    ~InfoDocumentHandler();
    InfoDocumentHandler(const InfoDocumentHandler&) = delete;
    InfoDocumentHandler& operator=(const InfoDocumentHandler&) = delete;

    int32_t parse(const char* text, vsk::DOMDocumentPtr& parsed);
    int32_t applySetInfo(const xercesc::DOMDocument* parsed);
    // The same on a document parsed for this call only: notes what it holds
    // (see findPresent), then consumes it rather than a copy.
    int32_t consumeSetInfo(xercesc::DOMDocument* parsed);
    int32_t getInfo(const xercesc::DOMDocument* query, char** result);
    bool isPresent(const xercesc::DOMDocument* document, const std::string& id);
    // Walks `document` once for what it holds: isPresent answers for it from
    // that walk, until the next parse.
    void findPresent(const xercesc::DOMDocument* document);

    // The stored value itself (an empty string when never set), valid until
    // the next change of the values: reading a password makes no copy of it.
    const std::string& value(const std::string& id) const;
    size_t count(const std::string& listId) const;
    const std::string& valueAt(const std::string& propertyId, size_t index, const std::string& listId) const;
    void setValue(const std::string& id, const std::string& value);
    void setCount(const std::string& listId, size_t n);
    void setValueAt(const std::string& value, size_t index, const std::string& propertyId, const std::string& listId);

    // Settings that get-info never answers (passwords): the host set them and
    // gets nothing back.
    void addSecretId(const std::string& id) { m_secretIds.push_back(id); }

    const CCryptoMessage& getLastMessage() const { return m_lastMessage; }
    const std::string& getLastText() const { return m_lastText; }

private:
    void resetLast() {
        m_lastMessage = CCryptoMessage();
        m_lastText.clear();
    }
    int32_t noteFailure(const XMLSchemaVisitor& visitor);

    XMLSchemaDocument& m_setInfoRoot;
    XMLSchemaDocument& m_getInfoRoot;
    ProviderAllocFunction m_allocator;
    CCryptoMessage m_lastMessage;
    std::string m_lastText;
    XMLSchemaValues m_values;
    XMLSchemaLists m_lists;
    const xercesc::DOMDocument* m_presentFor = nullptr;
    std::vector<std::string> m_presentIds;
    std::vector<std::string> m_secretIds{"CSKPassword", "caPassword", "autoCaPass", "encrIdentityKeyPassword",
                                         "signIdentityKeyPassword"};
};
