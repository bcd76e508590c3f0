// Node filter that accepts nodes with a given local name and, optionally,
// a given namespace URI.
#pragma once

#include <string>

#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/dom/DOMNodeFilter.hpp>

class ChildrenByName_Filter : public xercesc::DOMNodeFilter {
public:
    // A null namespaceURI matches any namespace.
    explicit ChildrenByName_Filter(const XMLCh* localName, const XMLCh* namespaceURI = nullptr);
    ~ChildrenByName_Filter() override;

    ChildrenByName_Filter(const ChildrenByName_Filter&) = delete;
    ChildrenByName_Filter& operator=(const ChildrenByName_Filter&) = delete;

    FilterAction acceptNode(const xercesc::DOMNode* node) const override;

private:
    std::basic_string<XMLCh> m_name;
    std::basic_string<XMLCh> m_namespaceURI;
    bool m_bHasNamespaceURI;
};
