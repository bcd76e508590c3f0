// Walks a schema tree (XMLSchemaDocument::accept). Also the value maps of the
// info-document handler that the visitors fill and read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "platform/VSKUniquePtr.h"
#include "core/CCryptoMessage.h"

class XMLSchemaContainer;
class XMLSchemaDocument;
class XMLSchemaMultiContainer;
class XMLSchemaProperty;

// Property id -> value.
using XMLSchemaValues = std::map<std::string, std::string>;
// List id -> items, in document order.
using XMLSchemaLists = std::map<std::string, std::vector<XMLSchemaValues>>;

class XMLSchemaVisitor {
public:
    XMLSchemaVisitor() = default;
    virtual ~XMLSchemaVisitor() = default;

    XMLSchemaVisitor(const XMLSchemaVisitor&) = delete;
    XMLSchemaVisitor& operator=(const XMLSchemaVisitor&) = delete;

    virtual void visitMultiStart(const XMLSchemaMultiContainer& list) = 0;
    virtual void visitContainerStart(const XMLSchemaContainer& container) = 0;
    virtual void visitDocumentStart(const XMLSchemaDocument& document) = 0;
    virtual void visitMultiEnd(const XMLSchemaMultiContainer& list) = 0;
    virtual void visitContainerEnd(const XMLSchemaContainer& container) = 0;
    virtual void visitDocumentEnd(const XMLSchemaDocument& document) = 0;
    virtual void visitProperty(const XMLSchemaProperty& property) = 0;

    // 0 while nothing failed; the first failure stops the walk.
    int32_t status() const { return m_status; }

    // Overwrites every stored value: values may be passwords, and map nodes
    // go back to the heap as they are.
    static void wipeValues(XMLSchemaValues& values);
    static void wipeValues(XMLSchemaLists& lists);
    const CCryptoMessage& message() const { return m_message; }
    const std::string& detailText() const { return m_detailText; }

protected:
    // One schema visit recorded while a list's content is walked, replayed
    // once per item.
    struct RecordedVisit {
        enum Kind { ContainerStart, ContainerEnd, Property } kind;
        const XMLSchemaContainer* container;
        const XMLSchemaProperty* property;
    };
    using Recorder = std::vector<RecordedVisit>;

    void fail(int32_t status, const CCryptoMessage& message, const std::string& detailText);
    void replay(const Recorder& recorder);

    // A fresh empty document; null when Xerces cannot make one.
    static vsk::DOMDocumentPtr createDocument();
    // A deep copy of the document element of `source` in a document of its own.
    static vsk::DOMDocumentPtr copyDocument(const xercesc::DOMDocument* source);
    // The first child element of `parent` whose local name is `name`.
    static xercesc::DOMElement* findChildElement(const xercesc::DOMNode* parent, const std::string& name);
    static xercesc::DOMElement* findChildElement(const xercesc::DOMNode* parent, const XMLCh* name);
    static bool hasName(const xercesc::DOMNode* node, const XMLCh* name);
    static bool hasElementChild(const xercesc::DOMNode* node);
    static void removeFromParent(xercesc::DOMNode* node);
    // Removes leading and trailing white space without copying the text.
    static void trimInPlace(std::string& text);
    // UTF-8 to Xerces text; names are ASCII, which needs no transcoder.
    static std::u16string toXMLText(const std::string& text);
    static const XMLCh* chars(const std::u16string& text) { return reinterpret_cast<const XMLCh*>(text.c_str()); }

private:
    int32_t m_status = 0;
    CCryptoMessage m_message;
    std::string m_detailText;
};
