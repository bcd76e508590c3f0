// Root of a schema tree: the name a document's root element must have and the
// top-level nodes. Children are shared by reference count, never flagged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class XMLSchemaElement;
class XMLSchemaSetInfoPlan;
class XMLSchemaVisitor;

class XMLSchemaDocument {
public:
    explicit XMLSchemaDocument(std::string name);
    XMLSchemaDocument(const XMLSchemaDocument& other);
    XMLSchemaDocument& operator=(const XMLSchemaDocument& other);
    ~XMLSchemaDocument();

    void addChild(XMLSchemaElement* child);
    // Adds every child of `other` as well (the children are then shared).
    void takeChildren(const XMLSchemaDocument& other);
    void accept(XMLSchemaVisitor& visitor) const;

    const std::string& getName() const { return m_name; }
    const XMLCh* xmlName() const { return reinterpret_cast<const XMLCh*>(m_xmlName.c_str()); }
    const std::vector<XMLSchemaElement*>& getChildren() const { return m_children; }
    // The set-info steps of this tree, made on first use and again after a
    // child is added. A tree shared between threads has them made before it
    // is shared (nodes gaining children later are not noticed).
    const XMLSchemaSetInfoPlan& setInfoPlan() const;

private:
    void dropPlan();

    mutable std::mutex m_planLock;
    mutable std::unique_ptr<const XMLSchemaSetInfoPlan> m_plan;
    mutable std::atomic<const XMLSchemaSetInfoPlan*> m_planReady{nullptr};
    std::vector<XMLSchemaElement*> m_children;
    std::string m_name;
    std::u16string m_xmlName;
};
