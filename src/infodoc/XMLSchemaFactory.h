// Factories for schema nodes. Each node comes back with reference count 0;
// the first container or schema document it is added to owns it.
#pragma once

#include <string>

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"

XMLSchemaContainer* newContainer(const std::string& name);
XMLSchemaMultiContainer* newMultiContainer(const std::string& elementName, const std::string& itemName,
                                           const std::string& id);
XMLSchemaProperty* newProperty(const std::string& elementName, const std::string& id);
void addAllowedValue(XMLSchemaProperty* property, const std::string& value);
