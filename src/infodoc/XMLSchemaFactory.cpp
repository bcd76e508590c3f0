/*
 * Thin constructors for schema nodes, each returned with no reference taken, plus a helper that
 * adds an allowed value and ignores a null property.
 */
#include "infodoc/XMLSchemaFactory.h"

XMLSchemaContainer* newContainer(const std::string& name) { return new XMLSchemaContainer(name); }

XMLSchemaMultiContainer* newMultiContainer(const std::string& elementName, const std::string& itemName,
                                           const std::string& id) {
    return new XMLSchemaMultiContainer(elementName, itemName, id);
}

XMLSchemaProperty* newProperty(const std::string& elementName, const std::string& id) {
    return new XMLSchemaProperty(elementName, id);
}

void addAllowedValue(XMLSchemaProperty* property, const std::string& value) {
    if (property != nullptr) property->addAllowedValue(value);
}
