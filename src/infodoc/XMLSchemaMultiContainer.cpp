/*
 * Keeps a list's item children, hands its resettable flag down to them, and walks them between the
 * visitor's list start and list end calls.
 */
#include "infodoc/XMLSchemaMultiContainer.h"

#include "infodoc/XMLSchemaVisitor.h"

XMLSchemaMultiContainer::~XMLSchemaMultiContainer() { releaseAll(m_children); }

void XMLSchemaMultiContainer::addChild(XMLSchemaElement* child) {
    // Null and the element itself are refused, since listing itself would make accept and
    // setResettable recurse without end.
    if (child == nullptr || child == this) return;
    child->setResettable(isResettable());
    m_children.push_back(child);
    child->addReference();
}

void XMLSchemaMultiContainer::accept(XMLSchemaVisitor& visitor) const {
    if (visitor.status() >= 0) visitor.visitMultiStart(*this);
    for (XMLSchemaElement* child : m_children) child->accept(visitor);
    if (visitor.status() >= 0) visitor.visitMultiEnd(*this);
}

void XMLSchemaMultiContainer::setResettable(bool resettable) {
    XMLSchemaElement::setResettable(resettable);
    for (XMLSchemaElement* child : m_children) child->setResettable(resettable);
}
