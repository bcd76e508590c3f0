/*
 * Builds the answer to a get-info query by walking the schema tree alongside the query document
 * held in m_query. Each schema node answered gets an element in a new answer document, and the
 * query element it matched is removed from m_query. Anything left under the root at the end is
 * therefore reported as unknown. Mode Select answers only what the query names, All answers
 * everything below an answered container, and Skip answers nothing. A list's inner visits are
 * recorded once and then replayed for each stored item, with property lookups pointed at that
 * item's values.
 */
#include "infodoc/XMLSchemaGetInfoVisitor.h"

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "platform/DUXException.h"
#include "vsk/provider.h"
#include "xml/XMLUtils.h"
#include "core/MessageIds.h"

using namespace xercesc;

XMLSchemaGetInfoVisitor::XMLSchemaGetInfoVisitor(const DOMDocument* query, const XMLSchemaValues& values,
                                                 const XMLSchemaLists& lists)
    : m_query(copyDocument(query)), m_answer(createDocument()), m_values(values), m_lists(lists),
      m_target(&values) {
    if (m_query) m_root = m_query->getDocumentElement();
}

void XMLSchemaGetInfoVisitor::_restore() {
    if (m_stack.empty()) return;
    const Level& level = m_stack.back();
    m_cursor = level.cursor;
    m_matched = level.matched;
    m_answerElement = level.answerElement;
    m_mode = level.mode;
    m_stack.pop_back();
}

DOMElement* XMLSchemaGetInfoVisitor::_appendAnswerElement(const std::string& name) {
    DOMElement* element = m_answer->createElement(chars(toXMLText(name)));
    m_answerElement->appendChild(element);
    return element;
}

void XMLSchemaGetInfoVisitor::visitDocumentStart(const XMLSchemaDocument& document) {
    if (status() < 0) return;
    m_cursor = m_root;
    // The root must carry the schema document's name; a null root or any other name fails the
    // whole call, quoting the leaf paths of what was sent.
    if (m_root == nullptr || !XMLString::equals(m_root->getNodeName(), document.xmlName())) {
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kWrongRootElement).add(document.getName()),
             "This document was not of the proper type (which is '" + document.getName() +
                 "') for the get info call: " + VSK_LeafElementPaths(m_root));
        return;
    }
    if (!m_answer) {
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kInternalError).add("no answer document"),
             "The answer document for the get info call could not be created.");
        return;
    }
    m_answerElement = m_answer->createElement(VSK_X(document.getName()).x());
    m_answer->appendChild(m_answerElement);
    // At the top, only children named by the query are answered.
    m_mode = Mode::Select;
    m_matched = nullptr;
    m_target = &m_values;
}

void XMLSchemaGetInfoVisitor::visitContainerStart(const XMLSchemaContainer& container) {
    if (status() < 0) return;
    if (m_bSavingMultiContainerContents) {
        m_recorder.push_back({RecordedVisit::ContainerStart, &container, nullptr});
        return;
    }
    _save();
    if (m_mode == Mode::Skip) return;
    DOMElement* element = findChildElement(m_cursor, container.xmlName());
    // Under Select a container absent from the query is passed over with mode and cursor
    // unchanged, so its children are looked for under the parent's element.
    if (element == nullptr && m_mode == Mode::Select) return;
    m_matched = element;
    if (element != nullptr) m_cursor = element;
    m_answerElement = _appendAnswerElement(container.getName());
    // Once a container is answered, everything below it is answered whether or not the query names
    // it; under All a missing element leaves m_matched null.
    m_mode = Mode::All;
}

void XMLSchemaGetInfoVisitor::visitContainerEnd(const XMLSchemaContainer& container) {
    if (status() < 0) return;
    if (m_bSavingMultiContainerContents) {
        m_recorder.push_back({RecordedVisit::ContainerEnd, &container, nullptr});
        return;
    }
    // m_mode is still this level's until _restore, so only an answered container removes its query
    // element.
    if (m_mode == Mode::All) removeFromParent(m_matched);
    _restore();
}

void XMLSchemaGetInfoVisitor::visitMultiStart(const XMLSchemaMultiContainer& list) {
    if (status() < 0) return;
    _save();
    DUX_ASSERT(! m_bSavingMultiContainerContents);
    if (m_mode == Mode::Skip) return;
    DOMElement* element = findChildElement(m_cursor, list.xmlName());
    // A list not named under Select answers nothing, its items included.
    if (element == nullptr && m_mode == Mode::Select) {
        m_mode = Mode::Skip;
        return;
    }
    m_matched = element;
    if (element != nullptr) m_cursor = element;
    m_answerElement = _appendAnswerElement(list.getName());
    // From here until visitMultiEnd the list's contents are recorded, not answered.
    m_bSavingMultiContainerContents = true;
    m_recorder.clear();
    m_mode = Mode::Skip;
}

void XMLSchemaGetInfoVisitor::visitMultiEnd(const XMLSchemaMultiContainer& list) {
    if (status() < 0) return;
    if (m_bSavingMultiContainerContents) {
        m_bSavingMultiContainerContents = false;
        Recorder recorder;
        recorder.swap(m_recorder);
        m_mode = Mode::All;
        DOMElement* listAnswer = m_answerElement;
        DOMElement* listCursor = m_cursor;
        // Each stored item gets an item element under the list's answer and a replay of the
        // recorded visits against its values, each replay starting again from the list's query
        // element.
        auto stored = m_lists.find(list.getId());
        if (stored != m_lists.end()) {
            for (const XMLSchemaValues& item : stored->second) {
                m_cursor = listCursor;
                m_answerElement = listAnswer;
                m_answerElement = _appendAnswerElement(list.getItemName());
                m_target = &item;
                replay(recorder);
                if (status() < 0) return;
            }
        }
        // Each replayed container restores what it saved, so m_matched is back to the list's own
        // query element here.
        removeFromParent(m_matched);
        m_target = &m_values;
    }
    _restore();
}

void XMLSchemaGetInfoVisitor::visitProperty(const XMLSchemaProperty& property) {
    if (status() < 0) return;
    if (m_bSavingMultiContainerContents) {
        m_recorder.push_back({RecordedVisit::Property, nullptr, &property});
        return;
    }
    if (m_mode == Mode::Skip) return;
    DOMElement* named = nullptr;
    // Under Select the property answers only if the query names it; under All it answers whenever
    // a value is set.
    if (m_mode == Mode::Select) {
        named = findChildElement(m_cursor, property.xmlName());
        if (named == nullptr) return;
    }

    auto value = m_target->find(property.getId());
    // An empty value is treated as unset and writes nothing.
    if (value != m_target->end() && !value->second.empty()) {
        DOMText* text = m_answer->createTextNode(chars(toXMLText(value->second)));
        // A property with an empty name writes its text straight into the enclosing answer
        // element.
        if (property.getName().empty()) {
            m_answerElement->appendChild(text);
        } else {
            _appendAnswerElement(property.getName())->appendChild(text);
        }
    }
    // Asked for but never set: nothing to answer, yet the question is consumed.
    removeFromParent(named);
}

void XMLSchemaGetInfoVisitor::visitDocumentEnd(const XMLSchemaDocument&) {
    if (status() < 0) return;
    // Every answered question was removed, so any element still under the root was not recognised.
    if (hasElementChild(m_root)) {
        const std::string paths = VSK_LeafElementPaths(m_root);
        fail(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnknownElements).add(paths),
             "This document contains the elements that were not recognized by the get info call: " + paths);
    }
}
