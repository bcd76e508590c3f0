// Applies a parsed set-info document to the handler's value maps: walks the
// set-info schema in step with the document, checks and stores every value it
// finds and refuses the document if anything was not read. The document is
// only read: what the walk uses up is marked in its own index of the
// document's elements instead of being removed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "infodoc/XMLSchemaSetInfoPlan.h"
#include "infodoc/XMLSchemaVisitor.h"

class XMLSchemaSetInfoVisitor : public XMLSchemaVisitor {
public:
    // `document` must outlive the walk; it is never changed.
    XMLSchemaSetInfoVisitor(const xercesc::DOMDocument* document, XMLSchemaValues& values, XMLSchemaLists& lists);

    // The whole walk, over the schema's prepared steps.
    void apply(const XMLSchemaDocument& schema);

    // Through accept the walk runs once, at the document's start.
    void visitDocumentStart(const XMLSchemaDocument& document) override { apply(document); }
    void visitMultiStart(const XMLSchemaMultiContainer&) override {}
    void visitContainerStart(const XMLSchemaContainer&) override {}
    void visitMultiEnd(const XMLSchemaMultiContainer&) override {}
    void visitContainerEnd(const XMLSchemaContainer&) override {}
    void visitDocumentEnd(const XMLSchemaDocument&) override {}
    void visitProperty(const XMLSchemaProperty&) override {}

    // Ids of the properties and lists the document held, in schema order: a
    // list counts as a whole, a property sent empty counts, and a container
    // whose same-named sibling an earlier container used up holds nothing.
    const std::vector<std::string>& sentIds() const { return m_sentIds; }
    // The same, handed over once the walk is done.
    std::vector<std::string> takeSentIds() { return std::move(m_sentIds); }

private:
    using Step = XMLSchemaSetInfoPlan::Step;

    // An element child of an indexed element.
    struct Child {
        const xercesc::DOMElement* element;
        int32_t name;   // number in the plan, -1 for a name no node has
        int32_t scope;  // its own index once it was a cursor, else -1
        bool used;      // read and gone, as far as the walk is concerned
    };
    // An element the walk has looked into: its element children are
    // m_children[begin, end), `left` of them not used.
    struct Scope {
        const xercesc::DOMElement* element;
        uint32_t begin;
        uint32_t end;
        uint32_t left;
    };
    // Where the walk stands: the element looked into (a scope), the entry of
    // that element in its parent's scope (-1 for the root), whether the
    // container entered last was there, and whether an earlier container
    // used up its same-named sibling.
    struct Cursor {
        int32_t scope;
        int32_t entry;
        bool found;
        bool shadowed;
    };

    void run(size_t begin, size_t end);
    void readList(size_t at, int32_t listEntry);
    void readProperty(const Step& step);

    // Inside a container missing below the top level nothing is looked for.
    bool skipped() const { return m_cursor.scope != 0 && !m_cursor.found; }
    int32_t scopeOf(int32_t entry);
    int32_t find(int32_t scope, int32_t name) const;
    void use(int32_t scope, int32_t entry);
    void useFirstChild(int32_t scope);
    bool readText(const xercesc::DOMElement* element, std::string& out) const;
    std::string leftoverPaths() const;
    void noteSent(const std::string& id) {
        if (!m_cursor.shadowed && m_target == &m_values) m_sentIds.push_back(id);
    }

    const xercesc::DOMElement* m_root = nullptr;
    const XMLSchemaSetInfoPlan* m_plan = nullptr;
    XMLSchemaValues& m_values;
    XMLSchemaLists& m_lists;
    XMLSchemaValues* m_target;
    Cursor m_cursor{0, -1, true, false};
    std::vector<Cursor> m_stack;
    std::vector<Scope> m_scopes;
    std::vector<Child> m_children;
    // Containers used up, by the scope they were found in and their name.
    std::vector<std::pair<int32_t, int32_t>> m_usedContainers;
    // Text (or other non-element) nodes a list item's text took.
    std::vector<const xercesc::DOMNode*> m_takenNodes;
    std::vector<std::string> m_sentIds;
    bool m_bReadingMultiContainerContents = false;
};
