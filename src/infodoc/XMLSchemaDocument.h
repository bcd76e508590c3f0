// Root of a schema tree: the name a document's root element must have and the
// top-level nodes. Children are shared by reference count, never flagged.
#pragma once

#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class XMLSchemaElement;
class XMLSchemaVisitor;

class XMLSchemaDocument {
public:
    explicit XMLSchemaDocument(std::string name);
    XMLSchemaDocument(const XMLSchemaDocument& other);
    XMLSchemaDocument& operator=(const XMLSchemaDocument& other);
    ~XMLSchemaDocument();

    void addChild(XMLSchemaElement* child);
    // Adds every child of `other` as well (the children are then shared).
    void takeChildren(const XMLSchemaDocument& other);
    void accept(XMLSchemaVisitor& visitor) const;

    const std::string& getName() const { return m_name; }
    const XMLCh* xmlName() const { return reinterpret_cast<const XMLCh*>(m_xmlName.c_str()); }
    const std::vector<XMLSchemaElement*>& getChildren() const { return m_children; }

private:
    std::vector<XMLSchemaElement*> m_children;
    std::string m_name;
    std::u16string m_xmlName;
};
