// Lists which properties and lists a document holds, so that an action can
// tell a property that was not sent from one that was sent empty.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "infodoc/XMLSchemaVisitor.h"

class XMLSchemaFindPropertiesVisitor : public XMLSchemaVisitor {
public:
    // Only reads the document, which must outlive the walk.
    explicit XMLSchemaFindPropertiesVisitor(const xercesc::DOMDocument* document);

    void visitMultiStart(const XMLSchemaMultiContainer& list) override;
    void visitContainerStart(const XMLSchemaContainer& container) override;
    void visitDocumentStart(const XMLSchemaDocument& document) override;
    void visitMultiEnd(const XMLSchemaMultiContainer& list) override;
    void visitContainerEnd(const XMLSchemaContainer& container) override;
    void visitDocumentEnd(const XMLSchemaDocument& document) override;
    void visitProperty(const XMLSchemaProperty& property) override;

    // Ids of the properties and lists found, in visiting order.
    const std::vector<std::string>& foundIds() const { return m_foundIds; }
    bool isPresent(const std::string& id) const;

private:
    bool _skipped() const { return m_cursor != m_root && !m_bFound; }
    void _push() { m_stack.emplace_back(m_cursor, m_bFound); }
    void _pop();

    const xercesc::DOMElement* m_root = nullptr;
    const xercesc::DOMElement* m_cursor = nullptr;
    bool m_bFound = true;
    std::vector<std::pair<const xercesc::DOMElement*, bool>> m_stack;
    bool m_bReadingMultiContainerContents = false;
    std::vector<std::string> m_foundIds;
};
