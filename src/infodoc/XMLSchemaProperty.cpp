/*
 * Passes the leaf to the visitor unless the walk already failed.
 */
#include "infodoc/XMLSchemaProperty.h"

#include "infodoc/XMLSchemaVisitor.h"

void XMLSchemaProperty::accept(XMLSchemaVisitor& visitor) const {
    if (visitor.status() >= 0) visitor.visitProperty(*this);
}
