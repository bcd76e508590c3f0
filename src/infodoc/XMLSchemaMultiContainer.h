// An element whose child element repeats: a list. The children describe the
// content of one item; the handler keeps the items under the list's id.
#pragma once

#include <string>
#include <vector>

#include "infodoc/XMLSchemaElement.h"

class XMLSchemaMultiContainer : public XMLSchemaElement {
public:
    XMLSchemaMultiContainer(std::string name, std::string itemName, std::string id)
        : XMLSchemaElement(std::move(name)),
          m_id(std::move(id)),
          m_itemName(std::move(itemName)),
          m_xmlItemName(schemaXMLText(m_itemName)) {}
    ~XMLSchemaMultiContainer() override;

    void addChild(XMLSchemaElement* child) override;
    void accept(XMLSchemaVisitor& visitor) const override;
    void setResettable(bool resettable) override;

    const std::string& getId() const { return m_id; }
    const std::string& getItemName() const { return m_itemName; }
    const XMLCh* xmlItemName() const { return reinterpret_cast<const XMLCh*>(m_xmlItemName.c_str()); }
    const std::vector<XMLSchemaElement*>& getChildren() const { return m_children; }

private:
    std::string m_id;
    std::string m_itemName;
    std::u16string m_xmlItemName;
    std::vector<XMLSchemaElement*> m_children;
};
