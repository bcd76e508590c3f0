/*
 * Keeps one session's settings as flat values and list items keyed by schema id. A set-info walk
 * over the shared schema fills them, and the accessors read them with the schema's fixed values as
 * fallback. getInfo answers a query from filtered copies merged with those fixed values. Every
 * overwritten, dropped or remaining value is wiped first.
 */
#include "action/InfoDocumentHandler.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "infodoc/XMLSchemaGetInfoVisitor.h"
#include "infodoc/XMLSchemaSetInfoVisitor.h"
#include "platform/VSKWipe.h"
#include "xml/XMLUtils.h"
#include "core/MessageIds.h"

namespace {

// Returned by reference for ids that have no value, so it must live as long as the program.
const std::string kNoValue;

}  // namespace

InfoDocumentHandler::~InfoDocumentHandler() {
    XMLSchemaVisitor::wipeValues(m_values);
    XMLSchemaVisitor::wipeValues(m_lists);
}

vsk::Status InfoDocumentHandler::parse(const char* text, vsk::DOMDocumentPtr& parsed, std::string* detail) {
    // Cleared first so that every failure leaves `parsed` empty.
    parsed.reset();
    if (!text) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kMissingArgument));
    std::ostringstream errors;
    int status = VSK_LoadXMLFromBuffer(text, std::strlen(text), &parsed, errors);
    // A non-negative status with no document is still a failure, reported as VSK_E_CRYPTO with the
    // parser's summary in the message.
    if (status < 0 || !parsed) {
        if (detail) *detail = errors.str();
        parsed.reset();
        return vsk::Status(status < 0 ? status : VSK_E_CRYPTO,
                           CCryptoMessage(vsk::msg::kDocumentNotParsed).add(VSK_ParseErrorSummary(errors.str())));
    }
    return vsk::Status::ok();
}

namespace {

// Only a negative visitor status is a failure, and detail is written only then.
vsk::Status outcome(const XMLSchemaVisitor& visitor, std::string* detail) {
    if (visitor.status() >= 0) return vsk::Status::ok();
    if (detail) *detail = visitor.detailText();
    return vsk::Status(visitor.status(), visitor.message());
}

}  // namespace

vsk::Status InfoDocumentHandler::applySetInfo(const xercesc::DOMDocument* parsed, std::string* detail) {
    m_sentIds.clear();
    XMLSchemaSetInfoVisitor visitor(parsed, m_values, m_lists);
    visitor.apply(m_schema.setInfo);
    // Taken after the walk whatever its status, replacing the ids of the previous document.
    m_sentIds = visitor.takeSentIds();
    return outcome(visitor, detail);
}

bool InfoDocumentHandler::wasSent(const std::string& id) const {
    return std::find(m_sentIds.begin(), m_sentIds.end(), id) != m_sentIds.end();
}

vsk::Status InfoDocumentHandler::getInfo(const xercesc::DOMDocument* query, char** result, std::string* detail) {
    if (!result) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kMissingArgument));
    // Answer from copies that add the schema's fixed values and leave out
    // the secrets when any secret is set; the secrets are never copied.
    const std::vector<std::string>& secretIds = m_schema.secretIds;
    auto isSecret = [&secretIds](const std::string& id) {
        return std::find(secretIds.begin(), secretIds.end(), id) != secretIds.end();
    };
    // A secret counts as set when its flat or fixed value is non-empty, or when any list item has
    // an entry with its id, even an empty one.
    bool anySecret = false;
    for (const auto& id : secretIds) {
        if (!value(id).empty()) anySecret = true;
        for (const auto& list : m_lists)
            for (const auto& item : list.second)
                if (item.count(id)) anySecret = true;
    }
    XMLSchemaValues values;
    XMLSchemaLists lists;
    for (const auto& entry : m_values)
        if (!anySecret || !isSecret(entry.first)) values.insert(entry);
    for (const auto& list : m_lists) {
        // Each copied list keeps its item count, so filtered items stay at their positions,
        // possibly empty.
        std::vector<XMLSchemaValues>& items = lists[list.first];
        items.resize(list.second.size());
        for (size_t i = 0; i < list.second.size(); ++i)
            for (const auto& entry : list.second[i])
                if (!anySecret || !isSecret(entry.first)) items[i].insert(entry);
    }
    // Never over a session's own value.
    values.insert(m_schema.fixedValues.begin(), m_schema.fixedValues.end());
    // A session list with the same id as a fixed list, such as "actions", keeps the session's
    // items.
    lists.insert(m_schema.fixedLists.begin(), m_schema.fixedLists.end());
    XMLSchemaGetInfoVisitor visitor(query, values, lists);
    m_schema.getInfo.accept(visitor);
    if (visitor.status() < 0) return outcome(visitor, detail);
    std::string text = VSK_NodeToString(visitor.answerDocument());
    // Without an allocator, or when it returns null, the answer is dropped and VSK_E_FAIL is
    // returned.
    auto* buffer = m_allocator ? static_cast<char*>(m_allocator(text.size() + 1)) : nullptr;
    if (!buffer) return vsk::Status(VSK_E_FAIL, CCryptoMessage(vsk::msg::kUnexpectedError));
    // Copies the terminating NUL too; *result is set only on success.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *result = buffer;
    return vsk::Status::ok();
}

const std::string& InfoDocumentHandler::value(const std::string& id) const {
    auto it = m_values.find(id);
    if (it != m_values.end()) return it->second;
    // Falls back to the schema's fixed values, then to the empty kNoValue.
    it = m_schema.fixedValues.find(id);
    return it == m_schema.fixedValues.end() ? kNoValue : it->second;
}

namespace {

const std::vector<XMLSchemaValues>* findList(const XMLSchemaLists& own, const XMLSchemaLists& fixed,
                                             const std::string& listId) {
    auto it = own.find(listId);
    if (it != own.end()) return &it->second;
    it = fixed.find(listId);
    return it == fixed.end() ? nullptr : &it->second;
}

}  // namespace

size_t InfoDocumentHandler::count(const std::string& listId) const {
    const std::vector<XMLSchemaValues>* items = findList(m_lists, m_schema.fixedLists, listId);
    return items ? items->size() : 0;
}

const std::string& InfoDocumentHandler::valueAt(const std::string& propertyId, size_t index,
                                                const std::string& listId) const {
    const std::vector<XMLSchemaValues>* items = findList(m_lists, m_schema.fixedLists, listId);
    // A missing list or an index past its end reads as empty, not as an error.
    if (!items || index >= items->size()) return kNoValue;
    const XMLSchemaValues& item = (*items)[index];
    auto it = item.find(propertyId);
    return it == item.end() ? kNoValue : it->second;
}

void InfoDocumentHandler::setValue(const std::string& id, const std::string& value) {
    std::string& stored = m_values[id];
    // The old text is wiped before the new value is assigned, so it is not left behind in a reused
    // or freed buffer.
    vsk::wipe(stored);
    stored = value;
}

void InfoDocumentHandler::setCount(const std::string& listId, size_t n) {
    std::vector<XMLSchemaValues>& items = m_lists[listId];
    // Items beyond the new count are wiped before they are dropped; growing the list adds empty
    // items.
    for (size_t i = n; i < items.size(); ++i) XMLSchemaVisitor::wipeValues(items[i]);
    items.resize(n);
}

void InfoDocumentHandler::setValueAt(const std::string& value, size_t index, const std::string& propertyId,
                                     const std::string& listId) {
    auto& items = m_lists[listId];
    // Writing past the end grows the list: index 3 of an empty list gives four items, the first
    // three empty.
    if (index >= items.size()) items.resize(index + 1);
    std::string& stored = items[index][propertyId];
    vsk::wipe(stored);
    stored = value;
}
