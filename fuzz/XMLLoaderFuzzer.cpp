// The XML loader every provider document goes through (bounded DOM parser),
// the printer on what it built (printed output of a loaded document must load
// again), and the query helpers the readers of set-info documents and peers'
// answers use, walked over the loaded elements with what each must find.
#include <xercesc/dom/DOM.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "xml/XMLUtils.h"

namespace {

using xercesc::DOMElement;
using xercesc::DOMNode;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// The helpers on one element, checked against the DOM's own answers.
void query(const DOMElement* element) {
    const std::string name = VSK_ToUTF8(element->getNodeName());
    if (VSK_FromUTF8(name) != std::u16string(element->getNodeName())) fail("name does not survive UTF-8", name);
    const DOMNode* parent = element->getParentNode();
    DOMNode* found = nullptr;
    if (VSK_FindChildByName(parent, name, DOMNode::ELEMENT_NODE, &found) != 1 || !found ||
        VSK_ToUTF8(found->getNodeName()) != name)
        fail("child not found by its name", name);
    const std::string uri = VSK_ToUTF8(element->getNamespaceURI());
    const XMLCh* local = element->getLocalName();
    if (local) {
        found = nullptr;
        if (VSK_FindChildByNameNS(parent, uri, VSK_ToUTF8(local), DOMNode::ELEMENT_NODE, &found) != 1 || !found)
            fail("child not found by namespace and local name", name);
    }
    std::string text;
    if (parent && parent->getNodeType() == DOMNode::ELEMENT_NODE) {
        const auto* up = static_cast<const DOMElement*>(parent);
        VSK_GetChildText(up, name, text);
        if (local) VSK_GetChildTextNS(up, uri, VSK_ToUTF8(local), text);
    }
    const bool hasText = VSK_GetText(element, text) == 1;
    bool hasElement = false;
    for (const DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling())
        hasElement |= child->getNodeType() == DOMNode::ELEMENT_NODE;
    if ((VSK_HasElementChild(element) == 1) != hasElement) fail("element children miscounted", name);

    // Escaped text in an element of its own reads back as it was (a carriage
    // return would come back as a line feed, so such text is left out).
    if (hasText && text.find('\r') == std::string::npos) {
        const std::string wrapped = "<t>" + VSK_EscapeXML(text) + "</t>";
        std::ostringstream errors;
        vsk::DOMDocumentPtr doc;
        std::string back;
        if (VSK_LoadXMLFromBuffer(wrapped.data(), wrapped.size(), &doc, errors) != 0 || !doc ||
            (VSK_GetText(doc->getDocumentElement(), back), back != text))
            fail("escaped text does not read back", errors.str());
    }

    const auto* attributes = element->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength() && i < 8; ++i) {
        const DOMNode* attribute = attributes->item(i);
        const std::string value = VSK_ToUTF8(attribute->getNodeValue());
        std::string read;
        VSK_GetAttribute(element, VSK_ToUTF8(attribute->getNodeName()), read);
        if (read != value) fail("attribute value differs", VSK_ToUTF8(attribute->getNodeName()));
        if (attribute->getLocalName()) {
            VSK_GetAttributeNS(element, VSK_ToUTF8(attribute->getNamespaceURI()), VSK_ToUTF8(attribute->getLocalName()),
                               read);
            if (read != value) fail("attribute value differs by namespace", VSK_ToUTF8(attribute->getNodeName()));
        }
    }
}

// The first elements in document order, without recursion.
void walk(const DOMElement* root) {
    const DOMNode* node = root;
    for (int visited = 0; node && visited < 64; ++visited) {
        query(static_cast<const DOMElement*>(node));
        const DOMNode* next = node->getFirstChild();
        while (next && next->getNodeType() != DOMNode::ELEMENT_NODE) next = next->getNextSibling();
        while (!next && node && node != root) {
            next = node->getNextSibling();
            while (next && next->getNodeType() != DOMNode::ELEMENT_NODE) next = next->getNextSibling();
            if (!next) node = node->getParentNode();
        }
        node = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VSK_InitXerces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VSK_InitXerces();
    std::ostringstream errors;
    vsk::DOMDocumentPtr doc;
    if (VSK_LoadXMLFromBuffer(reinterpret_cast<const char*>(data), size, &doc, errors) != 0 || !doc) {
        // What an error document would quote of the report.
        volatile size_t sink = VSK_ParseErrorSummary(errors.str()).size();
        (void)sink;
        return 0;
    }
    const std::string printed = VSK_NodeToString(doc->getDocumentElement());
    std::ostringstream again;
    vsk::DOMDocumentPtr reloaded;
    if (VSK_LoadXMLFromBuffer(printed.data(), printed.size(), &reloaded, again) != 0) {
        std::fprintf(stderr, "printed document does not load again:\n%s\n%s\n", printed.c_str(), again.str().c_str());
        std::abort();
    }
    walk(doc->getDocumentElement());
    volatile size_t sink = VSK_LeafElementPaths(doc->getDocumentElement(), 8).size();
    // Printed without namespace declarations, as the logs print a fragment.
    VSK_SetPrintNamespaceDeclarations(false);
    sink += VSK_NodeToString(doc->getDocumentElement()).size();
    VSK_SetPrintNamespaceDeclarations(true);
    (void)sink;
    return 0;
}
