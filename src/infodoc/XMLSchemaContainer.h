// An element that groups other elements.
#pragma once

#include <string>
#include <vector>

#include "infodoc/XMLSchemaElement.h"

class XMLSchemaContainer : public XMLSchemaElement {
public:
    explicit XMLSchemaContainer(std::string name) : XMLSchemaElement(std::move(name)) {}
    ~XMLSchemaContainer() override;

    void addChild(XMLSchemaElement* child) override;
    void accept(XMLSchemaVisitor& visitor) const override;
    // Overridden so a change reaches every descendant, not just this node.
    void setResettable(bool resettable) override;

    const std::vector<XMLSchemaElement*>& getChildren() const { return m_children; }

private:
    // One reference per entry; a node added twice appears twice and holds two.
    std::vector<XMLSchemaElement*> m_children;
};
