/*
 * Gives the schema visitors their common ground: a status that keeps the first failure, replay of
 * recorded visits, creation and deep copying of DOM documents, child lookup by local name, and
 * trimming and wiping of stored values in place.
 */
#include "infodoc/XMLSchemaVisitor.h"

#include <cctype>

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "platform/VSKWipe.h"
#include "xml/XMLParseMemoryManager.h"
#include "xml/XMLUtils.h"

using namespace xercesc;

// A negative status means failed; accept and replay check status() >= 0 before each visit, which
// is what stops a walk.
void XMLSchemaVisitor::fail(int32_t status, const CCryptoMessage& message, const std::string& detailText) {
    if (m_status < 0) return;  // the first failure wins
    m_status = status;
    m_message = message;
    m_detailText = detailText;
}

void XMLSchemaVisitor::replay(const Recorder& recorder) {
    for (const RecordedVisit& visit : recorder) {
        // Checked before each visit, so a failure raised inside one recorded visit ends the rest
        // of the replay.
        if (m_status < 0) return;
        switch (visit.kind) {
        case RecordedVisit::ContainerStart:
            visitContainerStart(*visit.container);
            break;
        case RecordedVisit::ContainerEnd:
            visitContainerEnd(*visit.container);
            break;
        case RecordedVisit::Property:
            visitProperty(*visit.property);
            break;
        }
    }
}

vsk::DOMDocumentPtr XMLSchemaVisitor::createDocument() {
    VSK_InitXerces();
    DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(VSK_X("Core"));
    // With no core implementation registered the result is null, and copyDocument hands that null
    // on.
    if (implementation == nullptr) return nullptr;
    // The wiping manager: copies of set-info documents hold their passwords.
    return vsk::DOMDocumentPtr(implementation->createDocument(&XMLParseMemoryManager::instance()));
}

vsk::DOMDocumentPtr XMLSchemaVisitor::copyDocument(const DOMDocument* source) {
    vsk::DOMDocumentPtr copy = createDocument();
    // A null source or one without a root still yields an empty document, so a caller gets a
    // document whenever one could be created.
    if (!copy || source == nullptr || source->getDocumentElement() == nullptr) return copy;
    copy->appendChild(copy->importNode(source->getDocumentElement(), true));
    return copy;
}

bool XMLSchemaVisitor::hasName(const DOMNode* node, const XMLCh* name) {
    // Parsed documents are namespace-aware: match the local name, so a
    // prefixed element still names its property.
    const XMLCh* nodeName = node->getLocalName();
    if (nodeName == nullptr) nodeName = node->getNodeName();
    return XMLString::equals(nodeName, name);
}

DOMElement* XMLSchemaVisitor::findChildElement(const DOMNode* parent, const std::string& name) {
    // An empty name never matches a child: it stands for the enclosing element's text.
    if (name.empty()) return nullptr;
    const std::u16string xname = toXMLText(name);
    return findChildElement(parent, chars(xname));
}

DOMElement* XMLSchemaVisitor::findChildElement(const DOMNode* parent, const XMLCh* wanted) {
    // The first matching element child in document order wins: for <a><x/><x/></a> and x, the
    // first x.
    if (parent == nullptr || wanted == nullptr || *wanted == 0) return nullptr;
    for (DOMNode* child = parent->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && hasName(child, wanted))
            return static_cast<DOMElement*>(child);
    }
    return nullptr;
}

bool XMLSchemaVisitor::hasElementChild(const DOMNode* node) {
    if (node == nullptr) return false;
    for (DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() == DOMNode::ELEMENT_NODE) return true;
    }
    return false;
}

void XMLSchemaVisitor::removeFromParent(DOMNode* node) {
    if (node == nullptr) return;
    DOMNode* parent = node->getParentNode();
    // A node with no parent is left where it is.
    if (parent != nullptr) parent->removeChild(node);
}

void XMLSchemaVisitor::trimInPlace(std::string& text) {
    // In place: a trimmed copy of a password would be one more to wipe.
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    // Erasing the tail first keeps begin valid: for "  ab " begin is 2 and end is 4, leaving "ab".
    text.erase(end);
    text.erase(0, begin);
}

void XMLSchemaVisitor::wipeValues(XMLSchemaValues& values) {
    // Only the values are wiped; the keys stay in the map.
    for (auto& entry : values) vsk::wipe(entry.second);
}

void XMLSchemaVisitor::wipeValues(XMLSchemaLists& lists) {
    for (auto& list : lists)
        for (XMLSchemaValues& item : list.second) wipeValues(item);
}

std::u16string XMLSchemaVisitor::toXMLText(const std::string& text) { return schemaXMLText(text); }
