// Loading, printing and querying XML with Xerces-C. Every provider document
// (info documents, error documents, later SOAP) goes through these.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLString.hpp>

#include "platform/VSKUniquePtr.h"

// Initialises Xerces once per process (thread-safe); never terminated, since
// the host may still hold documents at exit.
void VSK_InitXerces();

// Parses `length` bytes. Returns 0 and hands the document over through `doc`
// (when non-null); -1 or 4 on failure, with the report written to `errors`.
int VSK_LoadXMLFromBuffer(const char* bytes, size_t length, vsk::DOMDocumentPtr* doc, std::ostream& errors);
// The first error of such a report as "line L, char C: message", for an
// error document. Quoted names in the message are left out: a password with
// a '<' in it reads to the parser as an element name.
std::string VSK_ParseErrorSummary(const std::string& report);
int VSK_LoadXMLFromFile(const std::string& path, vsk::DOMDocumentPtr* doc, std::ostream& errors);

// Prints a node (null prints nothing) as UTF-8. Serialised by a process-wide lock.
std::ostream& VSK_PrintNode(std::ostream& out, const xercesc::DOMNode* node);
std::string VSK_NodeToString(const xercesc::DOMNode* node);
// Turns namespace declarations in printed output on (default) or off.
void VSK_SetPrintNamespaceDeclarations(bool on);

// Replaces < > & ' " with their entities.
std::string VSK_EscapeXML(const std::string& text);

// 1 and the child in `child` when a child of `parent` has this node type and
// node name (exact); 0 otherwise.
int VSK_FindChildByName(const xercesc::DOMNode* parent, const std::string& name, short nodeType,
                        xercesc::DOMNode** child);
int VSK_FindChildByNameNS(const xercesc::DOMNode* parent, const std::string& namespaceURI,
                          const std::string& localName, short nodeType, xercesc::DOMNode** child);

// Appends the text children of every child element named `name`; 1 when any text was found.
int VSK_GetChildText(const xercesc::DOMElement* element, const std::string& name, std::string& out);
int VSK_GetChildTextNS(const xercesc::DOMElement* element, const std::string& namespaceURI,
                       const std::string& name, std::string& out);
// The element's own text children; 1 when it has any.
int VSK_GetText(const xercesc::DOMElement* element, std::string& out);
// Nodes a caller treats as taken out of a document it must not change.
using VSK_AbsentNodes = std::function<bool(const xercesc::DOMNode*)>;
// The same, leaving out the text nodes `absent` names.
int VSK_GetText(const xercesc::DOMElement* element, std::string& out, const VSK_AbsentNodes& absent);
// The attribute's value; empty when absent.
void VSK_GetAttribute(const xercesc::DOMElement* element, const std::string& name, std::string& out);
void VSK_GetAttributeNS(const xercesc::DOMElement* element, const std::string& namespaceURI,
                        const std::string& name, std::string& out);
// The paths ("root/child/leaf") of the elements below `root` that have no
// element children, in document order, joined with ", " (`root` alone when it
// has none); at most `limit` of them, then ", ...". Names only: element text
// and attributes may be secrets.
std::string VSK_LeafElementPaths(const xercesc::DOMNode* root, size_t limit = 32);
// The same over the document without the elements `absent` names (and all
// they hold).
std::string VSK_LeafElementPaths(const xercesc::DOMNode* root, const VSK_AbsentNodes& absent, size_t limit = 32);
// 1 when any child node is an element.
int VSK_HasElementChild(const xercesc::DOMNode* element);

// UTF-8 <-> Xerces 16-bit text.
std::string VSK_ToUTF8(const XMLCh* text);
std::u16string VSK_FromUTF8(const std::string& text);

// Holds a transcoded 16-bit string for a Xerces call: VSK_X("name").x()
class VSK_X {
public:
    explicit VSK_X(const std::string& utf8) : m_text(VSK_FromUTF8(utf8)) {}
    const XMLCh* x() const { return reinterpret_cast<const XMLCh*>(m_text.c_str()); }
    operator const XMLCh*() const { return x(); }

private:
    std::u16string m_text;
};
