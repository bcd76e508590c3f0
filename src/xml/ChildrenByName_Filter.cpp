/*
 * Accepts a DOM node only when its local name matches and, if a namespace URI was given, its
 * namespace URI matches as well; null nodes are skipped.
 */
#include "xml/ChildrenByName_Filter.h"

#include <xercesc/util/XMLString.hpp>

// A null local name is stored as empty and then matches null or empty local names, as
// XMLString::equals treats them alike.
ChildrenByName_Filter::ChildrenByName_Filter(const XMLCh* localName, const XMLCh* namespaceURI)
    : m_name(localName ? localName : u""),
      m_namespaceURI(namespaceURI ? namespaceURI : u""),
      m_bHasNamespaceURI(namespaceURI != nullptr) {}

ChildrenByName_Filter::~ChildrenByName_Filter() = default;

xercesc::DOMNodeFilter::FilterAction ChildrenByName_Filter::acceptNode(const xercesc::DOMNode* node) const {
    if (!node) return FILTER_SKIP;
    if (!xercesc::XMLString::equals(node->getLocalName(), m_name.c_str())) return FILTER_SKIP;
    if (m_bHasNamespaceURI && !xercesc::XMLString::equals(node->getNamespaceURI(), m_namespaceURI.c_str()))
        return FILTER_SKIP;
    return FILTER_ACCEPT;
}
