// Answers a get-info query: walks the get-info schema against the query and
// builds the answer from the handler's stored values.
#pragma once

#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "infodoc/XMLSchemaVisitor.h"
#include "platform/VSKUniquePtr.h"

class XMLSchemaGetInfoVisitor : public XMLSchemaVisitor {
public:
    // Works on a copy of the query: the caller's document is never changed.
    XMLSchemaGetInfoVisitor(const xercesc::DOMDocument* query, const XMLSchemaValues& values,
                            const XMLSchemaLists& lists);

    void visitMultiStart(const XMLSchemaMultiContainer& list) override;
    void visitContainerStart(const XMLSchemaContainer& container) override;
    void visitDocumentStart(const XMLSchemaDocument& document) override;
    void visitMultiEnd(const XMLSchemaMultiContainer& list) override;
    void visitContainerEnd(const XMLSchemaContainer& container) override;
    void visitDocumentEnd(const XMLSchemaDocument& document) override;
    void visitProperty(const XMLSchemaProperty& property) override;

    // The answer; complete once the walk succeeded.
    const xercesc::DOMDocument* answerDocument() const { return m_answer.get(); }

private:
    // select: report what the query names; all: report everything below;
    // skip: report nothing.
    enum class Mode { Select, All, Skip };
    struct Level {
        xercesc::DOMElement* cursor;
        xercesc::DOMElement* matched;
        xercesc::DOMElement* answerElement;
        Mode mode;
    };

    void _save() { m_stack.push_back({m_cursor, m_matched, m_answerElement, m_mode}); }
    void _restore();
    xercesc::DOMElement* _appendAnswerElement(const std::string& name);

    vsk::DOMDocumentPtr m_query;
    xercesc::DOMElement* m_root = nullptr;
    vsk::DOMDocumentPtr m_answer;
    const XMLSchemaValues& m_values;
    const XMLSchemaLists& m_lists;
    const XMLSchemaValues* m_target;
    xercesc::DOMElement* m_cursor = nullptr;
    // The query element the current container consumed, if any.
    xercesc::DOMElement* m_matched = nullptr;
    xercesc::DOMElement* m_answerElement = nullptr;
    Mode m_mode = Mode::Select;
    std::vector<Level> m_stack;
    bool m_bSavingMultiContainerContents = false;
    Recorder m_recorder;
};
