// Applies a parsed set-info document to the handler's value maps: walks the
// set-info schema in step with the document, checks and stores every value it
// finds, consumes what it read and refuses the document if anything is left.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "infodoc/XMLSchemaVisitor.h"
#include "platform/VSKUniquePtr.h"

class XMLSchemaSetInfoVisitor : public XMLSchemaVisitor {
public:
    // Works on a copy: the caller's document is never changed.
    XMLSchemaSetInfoVisitor(const xercesc::DOMDocument* document, XMLSchemaValues& values, XMLSchemaLists& lists);
    // Consumes `document` itself (what it recognises is removed from it), for
    // a caller that parsed the document for this walk only.
    struct Consume {};
    XMLSchemaSetInfoVisitor(xercesc::DOMDocument* document, XMLSchemaValues& values, XMLSchemaLists& lists,
                            Consume);

    void visitMultiStart(const XMLSchemaMultiContainer& list) override;
    void visitContainerStart(const XMLSchemaContainer& container) override;
    void visitDocumentStart(const XMLSchemaDocument& document) override;
    void visitMultiEnd(const XMLSchemaMultiContainer& list) override;
    void visitContainerEnd(const XMLSchemaContainer& container) override;
    void visitDocumentEnd(const XMLSchemaDocument& document) override;
    void visitProperty(const XMLSchemaProperty& property) override;

    // Ids of the properties and lists the document held, in visiting order,
    // as XMLSchemaFindPropertiesVisitor reports them for the document before
    // this walk: a list counts as a whole, and a container whose same-named
    // sibling an earlier container consumed holds nothing.
    const std::vector<std::string>& sentIds() const { return m_sentIds; }
    // The same, handed over once the walk is done.
    std::vector<std::string> takeSentIds() { return std::move(m_sentIds); }

private:
    // Inside a container missing below the top level nothing is looked for.
    bool _skipped() const { return m_cursor != m_root && !m_bFound; }
    void _push() {
        m_stack.emplace_back(m_cursor, m_bFound);
        m_shadowStack.push_back(m_bShadowed);
    }
    void _pop();
    void _noteSent(const std::string& id) {
        if (!m_bShadowed && m_target == &m_values) m_sentIds.push_back(id);
    }

    vsk::DOMDocumentPtr m_copy;
    xercesc::DOMElement* m_root = nullptr;
    XMLSchemaValues& m_values;
    XMLSchemaLists& m_lists;
    XMLSchemaValues* m_target;
    xercesc::DOMElement* m_cursor = nullptr;
    bool m_bFound = true;
    std::vector<std::pair<xercesc::DOMElement*, bool>> m_stack;
    bool m_bReadingMultiContainerContents = false;
    Recorder m_recorder;
    std::vector<std::string> m_sentIds;
    // Inside a container that a walk of the untouched document would have
    // matched to an element consumed earlier.
    bool m_bShadowed = false;
    std::vector<bool> m_shadowStack;
    std::vector<std::pair<const xercesc::DOMElement*, std::string>> m_consumed;
};
