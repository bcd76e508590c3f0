// A leaf value. An empty element name stands for the text of the enclosing
// element (list items such as <action>Sign</action>).
#pragma once

#include <string>
#include <vector>

#include "infodoc/XMLSchemaElement.h"

class XMLSchemaProperty : public XMLSchemaElement {
public:
    XMLSchemaProperty(std::string name, std::string id) : XMLSchemaElement(std::move(name)), m_id(std::move(id)) {}

    void addChild(XMLSchemaElement*) override {}
    void accept(XMLSchemaVisitor& visitor) const override;

    const std::string& getId() const { return m_id; }
    const std::vector<std::string>& getAllowedValues() const { return m_allowedValues; }
    void addAllowedValue(const std::string& value) { m_allowedValues.push_back(value); }

private:
    std::string m_id;
    std::vector<std::string> m_allowedValues;
};
