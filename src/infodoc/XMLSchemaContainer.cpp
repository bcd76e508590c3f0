/*
 * Holds a list of child nodes, each with a reference taken, and releases them all on destruction.
 * A visitor gets a start and an end call around the children's own visits, and the resettable flag
 * is passed down the whole subtree.
 */
#include "infodoc/XMLSchemaContainer.h"

#include "infodoc/XMLSchemaVisitor.h"

XMLSchemaContainer::~XMLSchemaContainer() { releaseAll(m_children); }

void XMLSchemaContainer::addChild(XMLSchemaElement* child) {
    // Null and the container itself are refused; the rest also inherit this node's resettable flag
    // as they are added.
    if (child == nullptr || child == this) return;
    child->setResettable(isResettable());
    m_children.push_back(child);
    child->addReference();
}

void XMLSchemaContainer::accept(XMLSchemaVisitor& visitor) const {
    if (visitor.status() >= 0) visitor.visitContainerStart(*this);
    for (XMLSchemaElement* child : m_children) child->accept(visitor);
    if (visitor.status() >= 0) visitor.visitContainerEnd(*this);
}

void XMLSchemaContainer::setResettable(bool resettable) {
    XMLSchemaElement::setResettable(resettable);
    for (XMLSchemaElement* child : m_children) child->setResettable(resettable);
}
