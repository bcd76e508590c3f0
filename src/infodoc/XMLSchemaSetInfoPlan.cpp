/*
 * Builds the flat step list by running the ordinary visitor walk over the schema once and turning
 * each visit into a step. Every element name is interned as a small number so matching compares
 * integers. A stack of open ListStart indexes marks nesting and fills in where each list ends.
 */
#include "infodoc/XMLSchemaSetInfoPlan.h"

#include <xercesc/util/XMLString.hpp>

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "infodoc/XMLSchemaVisitor.h"

namespace {

// Wraps a null-terminated Xerces string without copying, so the view lives only as long as that
// string; number copies it before keeping it.
std::u16string_view view(const XMLCh* name) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(name), xercesc::XMLString::stringLen(name));
}

}  // namespace

const XMLSchemaMultiContainer* XMLSchemaSetInfoPlan::Step::list() const {
    return static_cast<const XMLSchemaMultiContainer*>(node);
}

const XMLSchemaProperty* XMLSchemaSetInfoPlan::Step::property() const {
    return static_cast<const XMLSchemaProperty*>(node);
}

// Records the steps through the ordinary tree visit, which also tells each
// node's kind.
class XMLSchemaSetInfoPlanBuilder : public XMLSchemaVisitor {
public:
    explicit XMLSchemaSetInfoPlanBuilder(XMLSchemaSetInfoPlan& plan) : m_plan(plan) {}

    void visitDocumentStart(const XMLSchemaDocument&) override {}
    void visitDocumentEnd(const XMLSchemaDocument&) override {}
    void visitContainerStart(const XMLSchemaContainer& container) override {
        add(XMLSchemaSetInfoPlan::Kind::ContainerStart, container);
    }
    void visitContainerEnd(const XMLSchemaContainer& container) override {
        add(XMLSchemaSetInfoPlan::Kind::ContainerEnd, container);
    }
    void visitMultiStart(const XMLSchemaMultiContainer& list) override {
        // Each list still open when another starts is flagged: for list A holding list B, A's
        // ListStart is flagged and B's is not.
        for (size_t open : m_openLists) m_plan.m_steps[open].nestedList = true;
        m_openLists.push_back(m_plan.m_steps.size());
        add(XMLSchemaSetInfoPlan::Kind::ListStart, list);
        m_plan.m_steps.back().itemName = m_plan.number(list.xmlItemName());
    }
    void visitMultiEnd(const XMLSchemaMultiContainer& list) override {
        // The ListEnd that add pushes next lands at the current size: with ListStart at 3 and two
        // inner steps, end becomes 6.
        m_plan.m_steps[m_openLists.back()].end = static_cast<uint32_t>(m_plan.m_steps.size());
        m_openLists.pop_back();
        add(XMLSchemaSetInfoPlan::Kind::ListEnd, list);
    }
    void visitProperty(const XMLSchemaProperty& property) override {
        add(property.getName().empty() ? XMLSchemaSetInfoPlan::Kind::TextProperty
                                       : XMLSchemaSetInfoPlan::Kind::Property,
            property);
    }

private:
    void add(XMLSchemaSetInfoPlan::Kind kind, const XMLSchemaElement& node) {
        m_plan.m_steps.push_back({kind, m_plan.number(node.xmlName()), -1, 0, false, &node});
    }

    XMLSchemaSetInfoPlan& m_plan;
    std::vector<size_t> m_openLists;
};

XMLSchemaSetInfoPlan::XMLSchemaSetInfoPlan(const XMLSchemaDocument& document) {
    XMLSchemaSetInfoPlanBuilder builder(*this);
    document.accept(builder);
}

int32_t XMLSchemaSetInfoPlan::number(const XMLCh* name) {
    auto found = m_numbers.find(view(name));
    if (found != m_numbers.end()) return found->second;
    m_names.emplace_back(view(name));
    // Numbers are handed out in first-seen order, so the map size before insertion is the next
    // free one; a repeated name gets its earlier number.
    const int32_t n = static_cast<int32_t>(m_numbers.size());
    m_numbers.emplace(std::u16string_view(m_names.back()), n);
    return n;
}

int32_t XMLSchemaSetInfoPlan::nameOf(const XMLCh* name) const {
    // Null and unknown names both give -1, the value a document child gets when no node has its
    // name.
    if (name == nullptr) return -1;
    auto found = m_numbers.find(view(name));
    return found == m_numbers.end() ? -1 : found->second;
}
