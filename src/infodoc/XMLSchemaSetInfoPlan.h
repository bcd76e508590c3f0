// A set-info schema flattened once: the steps a walk of the tree would take,
// in the same order, with every element name turned into a number. The
// set-info walk runs over the steps and matches document elements by those
// numbers, so no tree visit and no string compare happens per setting.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class XMLSchemaDocument;
class XMLSchemaElement;
class XMLSchemaMultiContainer;
class XMLSchemaProperty;

class XMLSchemaSetInfoPlan {
public:
    enum class Kind : uint8_t { ContainerStart, ContainerEnd, ListStart, ListEnd, Property, TextProperty };

    struct Step {
        Kind kind;
        // Number of the element name (of the list, for ListStart).
        int32_t name;
        // ListStart only: number of the item name, index of the ListEnd, and
        // whether a list sits inside this one (which the walk cannot read).
        int32_t itemName;
        uint32_t end;
        bool nestedList;
        const XMLSchemaElement* node;
        const XMLSchemaMultiContainer* list() const;
        const XMLSchemaProperty* property() const;
    };

    explicit XMLSchemaSetInfoPlan(const XMLSchemaDocument& document);

    const std::vector<Step>& steps() const { return m_steps; }
    // The number of an element name, or -1 when no schema node has it.
    int32_t nameOf(const XMLCh* name) const;

private:
    friend class XMLSchemaSetInfoPlanBuilder;
    int32_t number(const XMLCh* name);

    std::vector<Step> m_steps;
    // The keys view the strings kept here (a deque never moves them).
    std::deque<std::u16string> m_names;
    std::unordered_map<std::u16string_view, int32_t> m_numbers;
};
