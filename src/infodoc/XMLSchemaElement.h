// A node of an info-document schema tree. Nodes are reference counted by the
// containers (and schema documents) that hold them, so one node can sit in
// both the set-info and the get-info tree of an action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class XMLSchemaVisitor;

// UTF-8 to Xerces text; schema names are ASCII, which needs no transcoder.
std::u16string schemaXMLText(const std::string& text);

class XMLSchemaElement {
public:
    explicit XMLSchemaElement(std::string name) : m_name(std::move(name)), m_xmlName(schemaXMLText(m_name)) {}
    virtual ~XMLSchemaElement() = default;

    XMLSchemaElement(const XMLSchemaElement&) = delete;
    XMLSchemaElement& operator=(const XMLSchemaElement&) = delete;

    virtual void addChild(XMLSchemaElement* child) = 0;
    virtual void accept(XMLSchemaVisitor& visitor) const = 0;
    virtual void setResettable(bool resettable) { m_bResettable = resettable; }

    const std::string& getName() const { return m_name; }
    // The name as Xerces text, made once with the node.
    const XMLCh* xmlName() const { return reinterpret_cast<const XMLCh*>(m_xmlName.c_str()); }
    bool isResettable() const { return m_bResettable; }
    uint32_t getReferenceCount() const { return m_nReferenceCount; }

    // Taking and dropping a reference; the holder that drops the last one
    // deletes the node.
    void addReference() { ++m_nReferenceCount; }
    static void releaseReference(XMLSchemaElement* element);
    static void releaseAll(std::vector<XMLSchemaElement*>& elements);

private:
    std::string m_name;
    std::u16string m_xmlName;
    bool m_bResettable = false;
    uint32_t m_nReferenceCount = 0;
};
