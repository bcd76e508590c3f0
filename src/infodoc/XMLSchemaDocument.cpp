/*
 * Holds the root name and the top-level nodes of a schema tree, sharing each node by reference
 * count with any copy, and caches a set-info plan built from the tree. Copies take their own
 * reference to every child. Adding a child drops the cached plan, so the next setInfoPlan call
 * rebuilds it. setInfoPlan reads an atomic pointer first and takes the lock only to build the
 * plan.
 */
#include "infodoc/XMLSchemaDocument.h"

#include "infodoc/XMLSchemaElement.h"
#include "infodoc/XMLSchemaSetInfoPlan.h"
#include "infodoc/XMLSchemaVisitor.h"

XMLSchemaDocument::XMLSchemaDocument(std::string name) : m_name(std::move(name)), m_xmlName(schemaXMLText(m_name)) {}

XMLSchemaDocument::XMLSchemaDocument(const XMLSchemaDocument& other)
    : m_name(other.m_name), m_xmlName(other.m_xmlName) {
    takeChildren(other);
}

XMLSchemaDocument& XMLSchemaDocument::operator=(const XMLSchemaDocument& other) {
    if (this == &other) return *this;
    // Take the new references first: other may hold nodes only we keep alive.
    std::vector<XMLSchemaElement*> old;
    old.swap(m_children);
    takeChildren(other);
    m_name = other.m_name;
    m_xmlName = other.m_xmlName;
    // Needed even when other has no children, since addChild, which also drops the plan, is then
    // never called.
    dropPlan();
    XMLSchemaElement::releaseAll(old);
    return *this;
}

XMLSchemaDocument::~XMLSchemaDocument() { XMLSchemaElement::releaseAll(m_children); }

void XMLSchemaDocument::addChild(XMLSchemaElement* child) {
    if (child == nullptr) return;
    dropPlan();
    m_children.push_back(child);
    child->addReference();
}

void XMLSchemaDocument::dropPlan() {
    m_planReady.store(nullptr, std::memory_order_release);
    m_plan.reset();
}

const XMLSchemaSetInfoPlan& XMLSchemaDocument::setInfoPlan() const {
    // The acquire pairs with the release store below, so a plan seen here is fully built.
    const XMLSchemaSetInfoPlan* ready = m_planReady.load(std::memory_order_acquire);
    if (ready) return *ready;
    std::lock_guard<std::mutex> lock(m_planLock);
    // Checked again under the lock, because another thread may have built the plan meanwhile.
    if (!m_plan) {
        m_plan = std::make_unique<const XMLSchemaSetInfoPlan>(*this);
        m_planReady.store(m_plan.get(), std::memory_order_release);
    }
    return *m_plan;
}

void XMLSchemaDocument::takeChildren(const XMLSchemaDocument& other) {
    // Taking from oneself doubles the list: every child gains a second entry and a second
    // reference.
    if (&other == this) {
        // Copy first: appending to the list being walked would invalidate it.
        std::vector<XMLSchemaElement*> children = m_children;
        for (XMLSchemaElement* child : children) addChild(child);
        return;
    }
    for (XMLSchemaElement* child : other.m_children) addChild(child);
}

void XMLSchemaDocument::accept(XMLSchemaVisitor& visitor) const {
    if (visitor.status() >= 0) visitor.visitDocumentStart(*this);
    for (XMLSchemaElement* child : m_children) child->accept(visitor);
    if (visitor.status() >= 0) visitor.visitDocumentEnd(*this);
}
