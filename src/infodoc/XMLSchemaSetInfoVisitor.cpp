#include "infodoc/XMLSchemaSetInfoVisitor.h"

#include <algorithm>
#include <unordered_set>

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
    : m_values(values), m_lists(lists), m_target(&values) {
    if (document) m_root = document->getDocumentElement();
}

void XMLSchemaSetInfoVisitor::apply(const XMLSchemaDocument& schema) {
    if (status() < 0) return;
    if (m_root == nullptr || !XMLString::equals(m_root->getNodeName(), schema.xmlName())) {
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kWrongRootElement).add(schema.getName()),
             "The passed document was not of the proper type for the set info call (which is '" + schema.getName() +
                 "').");
        return;
    }
    m_plan = &schema.setInfoPlan();
    m_scopes.clear();
    m_children.clear();
    m_stack.clear();
    m_usedContainers.clear();
    m_takenNodes.clear();
    // Room for a typical document at once instead of growing step by step.
    m_children.reserve(32);
    m_scopes.reserve(16);
    m_stack.reserve(8);
    // The root stands in its own entry so that it has a scope like any other.
    m_children.push_back({m_root, -1, -1, false});
    m_cursor = {scopeOf(0), -1, true, false};
    m_target = &m_values;
    run(0, m_plan->steps().size());
    if (status() < 0) return;
    if (m_scopes[0].left > 0) {
        const std::string paths = leftoverPaths();
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnknownElements).add(paths),
             "This document contains the elements that were not recognized by the set info call: " + paths);
    }
}

int32_t XMLSchemaSetInfoVisitor::scopeOf(int32_t entry) {
    if (m_children[entry].scope >= 0) return m_children[entry].scope;
    const DOMElement* element = m_children[entry].element;
    const auto scope = static_cast<int32_t>(m_scopes.size());
    const auto begin = static_cast<uint32_t>(m_children.size());
    for (const DOMNode* child = element->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        // Parsed documents are namespace-aware: the local name names the
        // setting, so a prefixed element still counts.
        const XMLCh* name = child->getLocalName();
        if (name == nullptr) name = child->getNodeName();
        m_children.push_back({static_cast<const DOMElement*>(child), m_plan->nameOf(name), -1, false});
    }
    const auto end = static_cast<uint32_t>(m_children.size());
    m_scopes.push_back({element, begin, end, end - begin});
    m_children[entry].scope = scope;
    return scope;
}

int32_t XMLSchemaSetInfoVisitor::find(int32_t scope, int32_t name) const {
    const Scope& s = m_scopes[scope];
    for (uint32_t i = s.begin; i < s.end; ++i)
        if (m_children[i].name == name && !m_children[i].used) return static_cast<int32_t>(i);
    return -1;
}

void XMLSchemaSetInfoVisitor::use(int32_t scope, int32_t entry) {
    m_children[entry].used = true;
    --m_scopes[scope].left;
}

void XMLSchemaSetInfoVisitor::run(size_t begin, size_t end) {
    const std::vector<Step>& steps = m_plan->steps();
    for (size_t i = begin; i < end && status() >= 0; ++i) {
        const Step& step = steps[i];
        switch (step.kind) {
        case XMLSchemaSetInfoPlan::Kind::ContainerStart: {
            m_stack.push_back(m_cursor);
            if (skipped()) break;
            // A missing container is no error; at the top level its content
            // is then looked for directly under the root.
            for (const auto& used : m_usedContainers)
                if (used.first == m_cursor.scope && used.second == step.name) m_cursor.shadowed = true;
            const int32_t entry = find(m_cursor.scope, step.name);
            m_cursor.found = entry >= 0;
            if (entry >= 0) {
                m_cursor.scope = scopeOf(entry);
                m_cursor.entry = entry;
            }
            break;
        }
        case XMLSchemaSetInfoPlan::Kind::ContainerEnd:
            // Only a fully used element is done with: a second container of
            // the same name may still take the rest.
            if (m_cursor.found && m_cursor.scope != 0 && m_scopes[m_cursor.scope].left == 0) {
                const int32_t parent = m_stack.back().scope;
                m_usedContainers.emplace_back(parent, step.name);
                use(parent, m_cursor.entry);
            }
            m_cursor = m_stack.back();
            m_stack.pop_back();
            break;
        case XMLSchemaSetInfoPlan::Kind::ListStart: {
            m_stack.push_back(m_cursor);
            if (!skipped()) {
                const int32_t entry = find(m_cursor.scope, step.name);
                m_cursor.found = entry >= 0;
                // A list that is not there leaves its steps to run where the
                // cursor stands, like any container's.
                if (entry < 0) break;
                noteSent(step.list()->getId());
                m_bReadingMultiContainerContents = true;
                // A list inside a list cannot be read.
                if (step.nestedList) DUX_ASSERT(! m_bReadingMultiContainerContents);
                readList(i, entry);
                m_bReadingMultiContainerContents = false;
                if (status() < 0) return;
                m_target = &m_values;
            }
            m_cursor = m_stack.back();
            m_stack.pop_back();
            i = step.end;
            break;
        }
        case XMLSchemaSetInfoPlan::Kind::ListEnd:
            m_cursor = m_stack.back();
            m_stack.pop_back();
            break;
        case XMLSchemaSetInfoPlan::Kind::Property:
        case XMLSchemaSetInfoPlan::Kind::TextProperty:
            readProperty(step);
            break;
        }
    }
}

void XMLSchemaSetInfoVisitor::readList(size_t at, int32_t listEntry) {
    const Step& step = m_plan->steps()[at];
    const Cursor outside = m_stack.back();
    const int32_t listScope = scopeOf(listEntry);
    std::vector<int32_t> items;
    for (uint32_t i = m_scopes[listScope].begin; i < m_scopes[listScope].end; ++i)
        if (m_children[i].name == step.itemName && !m_children[i].used) items.push_back(static_cast<int32_t>(i));

    // Items beyond the new count go; the remaining ones keep their values.
    std::vector<XMLSchemaValues>& stored = m_lists[step.list()->getId()];
    for (size_t i = items.size(); i < stored.size(); ++i) wipeValues(stored[i]);
    stored.resize(items.size());

    // Each item is read with the steps inside the list.
    std::vector<int32_t> usedItems;
    for (size_t i = 0; i < items.size(); ++i) {
        const int32_t itemScope = scopeOf(items[i]);
        m_cursor = {itemScope, items[i], true, outside.shadowed};
        m_target = &stored[i];
        run(at + 1, step.end);
        if (status() < 0) return;
        if (m_scopes[itemScope].left == 0) usedItems.push_back(items[i]);
    }
    for (int32_t item : usedItems) use(listScope, item);
    if (m_scopes[listScope].left == 0) use(outside.scope, listEntry);
}

void XMLSchemaSetInfoVisitor::readProperty(const Step& step) {
    if (skipped()) return;
    const XMLSchemaProperty& property = *step.property();
    const std::string& name = property.getName();
    std::string value;
    vsk::WipeOnExit wipeValue(value);
    if (step.kind == XMLSchemaSetInfoPlan::Kind::TextProperty) {
        // An item's own text exists only inside a list that was sent. The
        // steps of a missing list run at the root, whose text is the
        // indentation: taking it with the root's first child would drop the
        // next setting of an indented document.
        if (!m_bReadingMultiContainerContents) return;
        if (!readText(m_scopes[m_cursor.scope].element, value)) return;
        useFirstChild(m_cursor.scope);
    } else {
        const int32_t entry = find(m_cursor.scope, step.name);
        if (entry < 0) return;  // not sent: an earlier value stays
        noteSent(property.getId());
        readText(m_children[entry].element, value);
        use(m_cursor.scope, entry);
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
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        std::string detail = "The property '" + name + "' can only be set to one of the following values: ";
        for (size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0) detail += ", ";
            detail += allowed[i];
        }
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNotAllowedValue).add(name), detail);
        return;
    }

    trimInPlace(value);
    vsk::assignWiped((*m_target)[property.getId()], value);
}

bool XMLSchemaSetInfoVisitor::readText(const DOMElement* element, std::string& out) const {
    if (m_takenNodes.empty()) return VSK_GetText(element, out) != 0;
    const auto& taken = m_takenNodes;
    return VSK_GetText(element, out, [&taken](const DOMNode* node) {
               return std::find(taken.begin(), taken.end(), node) != taken.end();
           }) != 0;
}

void XMLSchemaSetInfoVisitor::useFirstChild(int32_t scope) {
    // The text of an item is taken with its first child node, whatever that
    // is; a later read of the same element sees the rest.
    const Scope& s = m_scopes[scope];
    for (const DOMNode* node = s.element->getFirstChild(); node != nullptr; node = node->getNextSibling()) {
        if (node->getNodeType() != DOMNode::ELEMENT_NODE) {
            if (std::find(m_takenNodes.begin(), m_takenNodes.end(), node) != m_takenNodes.end()) continue;
            m_takenNodes.push_back(node);
            return;
        }
        for (uint32_t i = s.begin; i < s.end; ++i) {
            if (m_children[i].element != node) continue;
            if (m_children[i].used) break;
            use(scope, static_cast<int32_t>(i));
            return;
        }
    }
}

std::string XMLSchemaSetInfoVisitor::leftoverPaths() const {
    std::unordered_set<const DOMNode*> used;
    for (const Child& child : m_children)
        if (child.used) used.insert(child.element);
    return VSK_LeafElementPaths(m_root, [&used](const DOMNode* node) { return used.count(node) != 0; });
}
