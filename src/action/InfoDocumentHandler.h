// Per-action store of info-document values, and the parse / set-info /
// get-info operations over the action's two schema roots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infodoc/XMLSchemaDocument.h"
#include "action/ActionSchema.h"
#include "infodoc/XMLSchemaVisitor.h"
#include "platform/VSKUniquePtr.h"
#include "core/CCryptoMessage.h"
#include "core/Status.h"
#include "vsk/provider.h"

class InfoDocumentHandler {
public:
    // The schema is shared by many handlers and outlives them.
    InfoDocumentHandler(const vsk::ActionSchema& schema, ProviderAllocFunction allocator)
        : m_schema(schema), m_allocator(allocator) {}
    // Every stored value is wiped: passwords, keys and passports among them.
    ~InfoDocumentHandler();
    InfoDocumentHandler(const InfoDocumentHandler&) = delete;
    InfoDocumentHandler& operator=(const InfoDocumentHandler&) = delete;

    // Each operation returns its status together with the message for the
    // error document; `detail`, when given, receives the English detail that
    // belongs in the trace only (parser report, unknown element paths).
    vsk::Status parse(const char* text, vsk::DOMDocumentPtr& parsed, std::string* detail = nullptr);
    // Applies a parsed document (only read): what it recognises is stored,
    // in one walk that also notes which settings were sent (see wasSent).
    vsk::Status applySetInfo(const xercesc::DOMDocument* parsed, std::string* detail = nullptr);
    vsk::Status getInfo(const xercesc::DOMDocument* query, char** result, std::string* detail = nullptr);
    // Whether the last applied document held the property or list `id`
    // (sent empty counts; a list counts as a whole).
    bool wasSent(const std::string& id) const;

    // The stored value itself (the schema's fixed value, or an empty string,
    // when never set), valid until the next change of the values: reading a
    // password makes no copy of it.
    const std::string& value(const std::string& id) const;
    size_t count(const std::string& listId) const;
    const std::string& valueAt(const std::string& propertyId, size_t index, const std::string& listId) const;
    void setValue(const std::string& id, const std::string& value);
    void setCount(const std::string& listId, size_t n);
    void setValueAt(const std::string& value, size_t index, const std::string& propertyId, const std::string& listId);

private:

    const vsk::ActionSchema& m_schema;
    ProviderAllocFunction m_allocator;
    XMLSchemaValues m_values;
    XMLSchemaLists m_lists;
    std::vector<std::string> m_sentIds;
};
