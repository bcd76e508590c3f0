/*
 * Walks the schema tree alongside a parsed document and records the id of each property and list
 * whose element is found at the matching path. A cursor tracks the document element for the
 * current schema level. Each container and list start pushes the cursor and the found flag, and
 * its end pops them. Inside a found list the item contents are ignored, so only the list's own id
 * counts.
 */
#include "infodoc/XMLSchemaFindPropertiesVisitor.h"

#include <algorithm>

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "platform/DUXException.h"

using namespace xercesc;

XMLSchemaFindPropertiesVisitor::XMLSchemaFindPropertiesVisitor(const DOMDocument* document) {
    if (document != nullptr) m_root = document->getDocumentElement();
}

bool XMLSchemaFindPropertiesVisitor::isPresent(const std::string& id) const {
    return std::find(m_foundIds.begin(), m_foundIds.end(), id) != m_foundIds.end();
}

void XMLSchemaFindPropertiesVisitor::_pop() {
    if (m_stack.empty()) return;
    m_cursor = m_stack.back().first;
    m_bFound = m_stack.back().second;
    m_stack.pop_back();
}

void XMLSchemaFindPropertiesVisitor::visitDocumentStart(const XMLSchemaDocument&) {
    m_cursor = m_root;
    m_bFound = true;
}

void XMLSchemaFindPropertiesVisitor::visitContainerStart(const XMLSchemaContainer& container) {
    // Inside a found list nothing is pushed, so the matching end must not pop either.
    if (m_bReadingMultiContainerContents) return;
    _push();
    if (_skipped()) return;
    const DOMElement* element = findChildElement(m_cursor, container.xmlName());
    // A missing element leaves the cursor at its parent and clears the found flag; _skipped reads
    // both.
    m_bFound = element != nullptr;
    if (element != nullptr) m_cursor = element;
}

void XMLSchemaFindPropertiesVisitor::visitContainerEnd(const XMLSchemaContainer&) {
    if (m_bReadingMultiContainerContents) return;
    _pop();
}

void XMLSchemaFindPropertiesVisitor::visitMultiStart(const XMLSchemaMultiContainer& list) {
    // Pushed before the skip test, so visitMultiEnd's pop always has a level to remove.
    _push();
    DUX_ASSERT(! m_bReadingMultiContainerContents);
    if (_skipped()) return;
    const DOMElement* element = findChildElement(m_cursor, list.xmlName());
    m_bFound = element != nullptr;
    if (element != nullptr) {
        // The list counts as a whole; what its items hold is not looked at.
        m_cursor = element;
        m_bReadingMultiContainerContents = true;
        m_foundIds.push_back(list.getId());
    }
}

void XMLSchemaFindPropertiesVisitor::visitMultiEnd(const XMLSchemaMultiContainer&) {
    // Cleared without a test, since lists do not nest, as the assert at the start requires.
    m_bReadingMultiContainerContents = false;
    _pop();
}

void XMLSchemaFindPropertiesVisitor::visitProperty(const XMLSchemaProperty& property) {
    if (m_bReadingMultiContainerContents || _skipped()) return;
    // Presence alone counts: an empty element still adds the id.
    if (findChildElement(m_cursor, property.xmlName()) != nullptr) m_foundIds.push_back(property.getId());
}

void XMLSchemaFindPropertiesVisitor::visitDocumentEnd(const XMLSchemaDocument&) {}
