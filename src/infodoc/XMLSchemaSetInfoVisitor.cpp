#include "infodoc/XMLSchemaSetInfoVisitor.h"

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "platform/DUXException.h"
#include "platform/VSKWipe.h"
#include "vsk/provider.h"
#include "xml/XMLUtils.h"
#include "core/MessageIds.h"

using namespace xercesc;

XMLSchemaSetInfoVisitor::XMLSchemaSetInfoVisitor(const DOMDocument* document, XMLSchemaValues& values,
                                                 XMLSchemaLists& lists)
    : m_copy(copyDocument(document)), m_values(values), m_lists(lists), m_target(&values) {
    if (m_copy) m_root = m_copy->getDocumentElement();
}

XMLSchemaSetInfoVisitor::XMLSchemaSetInfoVisitor(DOMDocument* document, XMLSchemaValues& values,
                                                 XMLSchemaLists& lists, Consume)
    : m_values(values), m_lists(lists), m_target(&values) {
    if (document) m_root = document->getDocumentElement();
}

void XMLSchemaSetInfoVisitor::_pop() {
    if (m_stack.empty()) return;
    m_cursor = m_stack.back().first;
    m_bFound = m_stack.back().second;
    m_stack.pop_back();
    m_bShadowed = m_shadowStack.back();
    m_shadowStack.pop_back();
}

void XMLSchemaSetInfoVisitor::visitDocumentStart(const XMLSchemaDocument& document) {
    if (status() < 0) return;
    m_cursor = m_root;
    m_bFound = true;
    if (m_root == nullptr || !XMLString::equals(m_root->getNodeName(), document.xmlName())) {
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kWrongRootElement).add(document.getName()),
             "The passed document was not of the proper type for the set info call (which is '" + document.getName() +
                 "').");
        return;
    }
    m_target = &m_values;
}

void XMLSchemaSetInfoVisitor::visitContainerStart(const XMLSchemaContainer& container) {
    if (status() < 0) return;
    if (m_bReadingMultiContainerContents) {
        m_recorder.push_back({RecordedVisit::ContainerStart, &container, nullptr});
        return;
    }
    _push();
    if (_skipped()) return;
    // A missing container is no error; at the top level its content is then
    // looked for directly under the root.
    for (const auto& consumed : m_consumed)
        if (consumed.first == m_cursor && consumed.second == container.getName()) m_bShadowed = true;
    DOMElement* element = findChildElement(m_cursor, container.xmlName());
    m_bFound = element != nullptr;
    if (element != nullptr) m_cursor = element;
}

void XMLSchemaSetInfoVisitor::visitContainerEnd(const XMLSchemaContainer& container) {
    if (status() < 0) return;
    if (m_bReadingMultiContainerContents) {
        m_recorder.push_back({RecordedVisit::ContainerEnd, &container, nullptr});
        return;
    }
    // Only a fully consumed element goes: a second container of the same
    // name may still take the rest.
    if (m_bFound && m_cursor != m_root && !hasElementChild(m_cursor)) {
        // The element was found below the cursor saved on entry: that is its
        // parent, which saves asking the DOM for it.
        DOMElement* parent = m_stack.back().first;
        m_consumed.emplace_back(parent, container.getName());
        parent->removeChild(m_cursor);
    }
    _pop();
}

void XMLSchemaSetInfoVisitor::visitMultiStart(const XMLSchemaMultiContainer& list) {
    if (status() < 0) return;
    _push();
    DUX_ASSERT(! m_bReadingMultiContainerContents);
    if (_skipped()) return;
    DOMElement* element = findChildElement(m_cursor, list.xmlName());
    m_bFound = element != nullptr;
    if (element != nullptr) {
        _noteSent(list.getId());
        m_cursor = element;
        m_bReadingMultiContainerContents = true;
        m_recorder.clear();
    }
}

void XMLSchemaSetInfoVisitor::visitMultiEnd(const XMLSchemaMultiContainer& list) {
    if (status() < 0) return;
    if (!m_bFound || !m_bReadingMultiContainerContents) {
        _pop();
        return;
    }
    m_bReadingMultiContainerContents = false;
    Recorder recorder;
    recorder.swap(m_recorder);
    DOMElement* listElement = m_cursor;

    std::vector<DOMElement*> items;
    for (DOMNode* child = listElement->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && hasName(child, list.xmlItemName()))
            items.push_back(static_cast<DOMElement*>(child));
    }

    // Items beyond the new count go; the remaining ones keep their values.
    std::vector<XMLSchemaValues>& stored = m_lists[list.getId()];
    for (size_t i = items.size(); i < stored.size(); ++i) wipeValues(stored[i]);
    stored.resize(items.size());

    std::vector<DOMElement*> consumed;
    for (size_t i = 0; i < items.size(); ++i) {
        m_cursor = items[i];
        m_bFound = true;
        m_target = &stored[i];
        replay(recorder);
        if (status() < 0) return;
        if (!hasElementChild(items[i])) consumed.push_back(items[i]);
    }
    for (DOMElement* item : consumed) listElement->removeChild(item);
    if (!hasElementChild(listElement)) removeFromParent(listElement);

    m_target = &m_values;
    _pop();
}

void XMLSchemaSetInfoVisitor::visitProperty(const XMLSchemaProperty& property) {
    if (status() < 0) return;
    if (m_bReadingMultiContainerContents) {
        m_recorder.push_back({RecordedVisit::Property, nullptr, &property});
        return;
    }
    if (_skipped() || m_cursor == nullptr) return;

    const std::string& name = property.getName();
    std::string value;
    vsk::WipeOnExit wipeValue(value);
    if (name.empty()) {
        if (!VSK_GetText(m_cursor, value)) return;
        m_cursor->removeChild(m_cursor->getFirstChild());
    } else {
        DOMElement* element = findChildElement(m_cursor, property.xmlName());
        if (element == nullptr) return;  // not sent: an earlier value stays
        _noteSent(property.getId());
        VSK_GetText(element, value);
        m_cursor->removeChild(element);
    }

    if (!property.isResettable()) {
        auto previous = m_target->find(property.getId());
        if (previous != m_target->end() && !previous->second.empty()) {
            fail(VSK_E_PROPERTY_RESET, CCryptoMessage(vsk::msg::kPropertyReset).add(name),
                 "The property '" + name + "' cannot be reset within the same session.");
            return;
        }
    }

    const std::vector<std::string>& allowed = property.getAllowedValues();
    if (!allowed.empty()) {
        bool known = false;
        for (const std::string& candidate : allowed) {
            if (candidate == value) {
                known = true;
                break;
            }
        }
        if (!known) {
            std::string detail = "The property '" + name + "' can only be set to one of the following values: ";
            for (size_t i = 0; i < allowed.size(); ++i) {
                if (i > 0) detail += ", ";
                detail += allowed[i];
            }
            fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNotAllowedValue).add(name), detail);
            return;
        }
    }

    trimInPlace(value);
    vsk::assignWiped((*m_target)[property.getId()], value);
}

void XMLSchemaSetInfoVisitor::visitDocumentEnd(const XMLSchemaDocument&) {
    if (status() < 0) return;
    if (hasElementChild(m_root)) {
        const std::string paths = VSK_LeafElementPaths(m_root);
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnknownElements).add(paths),
             "This document contains the elements that were not recognized by the set info call: " + paths);
    }
}
