#include "infodoc/XMLSchemaDocument.h"

#include "infodoc/XMLSchemaElement.h"
#include "infodoc/XMLSchemaVisitor.h"

XMLSchemaDocument::XMLSchemaDocument(std::string name) : m_name(std::move(name)), m_xmlName(schemaXMLText(m_name)) {}

XMLSchemaDocument::XMLSchemaDocument(const XMLSchemaDocument& other)
    : m_name(other.m_name), m_xmlName(other.m_xmlName) {
    takeChildren(other);
}

XMLSchemaDocument& XMLSchemaDocument::operator=(const XMLSchemaDocument& other) {
    if (this == &other) return *this;
    // Take the new references first: other may hold nodes only we keep alive.
    std::vector<XMLSchemaElement*> old;
    old.swap(m_children);
    takeChildren(other);
    m_name = other.m_name;
    m_xmlName = other.m_xmlName;
    XMLSchemaElement::releaseAll(old);
    return *this;
}

XMLSchemaDocument::~XMLSchemaDocument() { XMLSchemaElement::releaseAll(m_children); }

void XMLSchemaDocument::addChild(XMLSchemaElement* child) {
    if (child == nullptr) return;
    m_children.push_back(child);
    child->addReference();
}

void XMLSchemaDocument::takeChildren(const XMLSchemaDocument& other) {
    if (&other == this) {
        // Copy first: appending to the list being walked would invalidate it.
        std::vector<XMLSchemaElement*> children = m_children;
        for (XMLSchemaElement* child : children) addChild(child);
        return;
    }
    for (XMLSchemaElement* child : other.m_children) addChild(child);
}

void XMLSchemaDocument::accept(XMLSchemaVisitor& visitor) const {
    if (visitor.status() >= 0) visitor.visitDocumentStart(*this);
    for (XMLSchemaElement* child : m_children) child->accept(visitor);
    if (visitor.status() >= 0) visitor.visitDocumentEnd(*this);
}
