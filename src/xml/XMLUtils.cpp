/*
 * Loads XML from memory or from files through the bounded parser under a per-parse memory budget,
 * prints DOM subtrees as UTF-8 markup, and offers small queries over children, text, attributes
 * and leaf paths. Every load goes through parseDocument, which initializes Xerces once, arms a
 * Budget sized from the input length, and hands the document back only when the error handler saw
 * no error. Printing walks the tree without recursion under one process-wide lock and writes
 * through an XMLFormatter into a stream target. Text taken out of documents is assembled with
 * wiping helpers and transcoded through the wiping memory manager.
 */
#include "xml/XMLUtils.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <vector>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>

#include "platform/VSKWipe.h"
#include "xml/DOMCountErrorHandler.h"
#include "xml/DOMPrintFormatTarget.h"
#include "xml/XMLBoundedDOMParser.h"
#include "xml/XMLParseMemoryManager.h"

using namespace xercesc;

// The u"" literals written to the formatter and the std::u16string results below depend on this
// identity.
static_assert(std::is_same<XMLCh, char16_t>::value, "XMLCh is expected to be char16_t");

namespace {

// What one parse may hold: enough for any honest document (an element costs a
// few hundred bytes of DOM), small enough that amplification cannot exhaust the host.
constexpr uint64_t kParseMemoryFloor = 32ull * 1024 * 1024;
// Added per input byte on top of the floor; for example, a 1 MiB document gets 32 MiB + 256 MiB =
// 288 MiB.
constexpr uint64_t kParseMemoryPerInputByte = 256;

// Written only inside VSK_InitXerces's call_once; parseDocument refuses with 4 while it is false.
bool g_xercesReady = false;

// Saturates at half of UINT64_MAX instead of overflowing; an input size of 0, as for a file whose
// size is unknown, gets the 32 MiB floor alone.
uint64_t parseMemoryLimit(uint64_t inputSize) {
    const uint64_t cap = UINT64_MAX / 2;
    if (inputSize > (cap - kParseMemoryFloor) / kParseMemoryPerInputByte) return cap;
    return kParseMemoryFloor + inputSize * kParseMemoryPerInputByte;
}

// Builds the input source inside the guarded region: its constructor may throw.
template <class MakeSource>
int parseDocument(MakeSource makeSource, uint64_t inputSize, vsk::DOMDocumentPtr* doc, std::ostream& errors) {
    // Cleared first, and set again only on success, so every failure path leaves *doc empty.
    if (doc) doc->reset();
    VSK_InitXerces();
    if (!g_xercesReady) {
        errors << "\nUnexpected exception during parsing: \n";
        return 4;
    }

    // Declared outside the try so that its error flag can still be read after the parser is gone.
    DOMCountErrorHandler handler(errors);
    vsk::DOMDocumentPtr parsed;
    try {
        // Constructed before the parser and destroyed after it, so the parser's teardown, which
        // frees a document that was not adopted, is still credited to this budget.
        XMLParseMemoryManager::Budget budget(parseMemoryLimit(inputSize));
        XMLBoundedDOMParser parser(&handler);
        std::unique_ptr<InputSource> source = makeSource();
        parser.parse(*source);

        // adoptDocument takes ownership away from the parser, so the document outlives it; with
        // errors, or with a null doc, the parser frees the document itself.
        if (!handler.getSawErrors() && doc) parsed.reset(parser.adoptDocument());
    } catch (const XMLException& e) {
        // Result codes: 0 on success, -1 for errors reported through the handler or an
        // XMLException, 4 for a DOMException, any other exception, or Xerces that could not be
        // initialized.
        errors << "\nError during parsing: \n"
               << "Exception message is:  \n"
               << VSK_ToUTF8(e.getMessage()) << "\n"
               << std::endl;
        return -1;
    } catch (const DOMException& e) {
        errors << "\nError during parsing: \n"
               << "Exception message is:  \n"
               << VSK_ToUTF8(e.getMessage()) << "\n"
               << std::endl;
        return 4;
    } catch (...) {
        errors << "\nUnexpected exception during parsing: \n";
        return 4;
    }

    // This covers the bounded parser's depth and attribute refusals too: they are reported as
    // fatal errors, and parse then returns normally.
    if (handler.getSawErrors()) {
        errors << "\nErrors occured, no output available\n" << std::endl;
        return -1;
    }
    // Ownership passes to the caller only on this path.
    if (doc) *doc = std::move(parsed);
    return 0;
}

// ---------------------------------------------------------------------------
// Printing

std::atomic<bool> g_printNamespaceDeclarations{true};

// Serializes every VSK_PrintNode call across threads.
std::recursive_mutex& printLock() {
    // Never destroyed: printing may still happen while statics are torn down.
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

// Both null and a zero-length string count as empty, which lets put skip writing in either case.
bool isEmpty(const XMLCh* text) {
    return !text || *text == 0;
}

// The escape mode is set before each piece because the formatter keeps it for all later output.
void put(XMLFormatter& f, XMLFormatter::EscapeFlags escapes, const XMLCh* text) {
    if (!isEmpty(text)) f << escapes << text;
}

void put(XMLFormatter& f, const char16_t* literal) {
    f << XMLFormatter::NoEscapes << literal;
}

// Writes the value unescaped between double quotes; a null or empty value gives "".
void putQuoted(XMLFormatter& f, const XMLCh* value) {
    put(f, u"\"");
    put(f, XMLFormatter::NoEscapes, value);
    put(f, u"\"");
}

// An element declares its own namespace only when declarations are on and it has a URI, and then
// only if it has no parent, its parent is the document, the parent's URI differs, or its non-empty
// prefix differs from the parent's. For example, a:x in URI u under b:y, also in u, prints
// xmlns:a.
bool namespaceDeclarationDue(const DOMElement* element) {
    if (!g_printNamespaceDeclarations.load(std::memory_order_relaxed)) return false;
    const XMLCh* uri = element->getNamespaceURI();
    if (isEmpty(uri)) return false;
    const DOMNode* parent = element->getParentNode();
    if (!parent) return true;
    if (parent->getNodeType() == DOMNode::DOCUMENT_NODE) return true;
    if (!XMLString::equals(uri, parent->getNamespaceURI())) return true;
    const XMLCh* prefix = element->getPrefix();
    return !isEmpty(prefix) && !XMLString::equals(prefix, parent->getPrefix());
}

void openElement(XMLFormatter& f, const DOMElement* element) {
    put(f, u"<");
    put(f, XMLFormatter::NoEscapes, element->getNodeName());

    // Holds the name of the declaration written below, so that an identical xmlns attribute from
    // the DOM is skipped and not printed twice; it stays empty when no declaration is written.
    std::basic_string<XMLCh> declarationName;
    if (namespaceDeclarationDue(element)) {
        declarationName = u"xmlns";
        const XMLCh* prefix = element->getPrefix();
        if (!isEmpty(prefix)) {
            declarationName += u':';
            declarationName += prefix;
        }
        put(f, u" ");
        put(f, XMLFormatter::NoEscapes, declarationName.c_str());
        put(f, u"=\"");
        put(f, XMLFormatter::AttrEscapes, element->getNamespaceURI());
        put(f, u"\"");
    }

    // Attribute names are written as they are and values with attribute escapes, in the order of
    // the map.
    if (const DOMNamedNodeMap* attributes = element->getAttributes()) {
        const XMLSize_t count = attributes->getLength();
        for (XMLSize_t i = 0; i < count; ++i) {
            const DOMNode* attribute = attributes->item(i);
            if (!attribute) continue;
            const XMLCh* name = attribute->getNodeName();
            if (!declarationName.empty() && XMLString::equals(name, declarationName.c_str())) continue;
            put(f, u" ");
            put(f, XMLFormatter::NoEscapes, name);
            put(f, u"=\"");
            put(f, XMLFormatter::AttrEscapes, attribute->getNodeValue());
            put(f, u"\"");
        }
    }

    // A childless element is finished here as an empty tag; closeNode writes end tags only for
    // elements whose children were printed.
    put(f, element->getFirstChild() ? u">" : u"/>");
}

// A public id is always followed by the system id, even an empty one, giving PUBLIC "p" "s"; a
// system id alone gives SYSTEM "s". The internal subset, if there is one, goes between brackets
// verbatim.
void printDocumentType(XMLFormatter& f, const DOMDocumentType* type) {
    put(f, u"<!DOCTYPE ");
    put(f, XMLFormatter::NoEscapes, type->getNodeName());
    const XMLCh* publicId = type->getPublicId();
    const XMLCh* systemId = type->getSystemId();
    if (!isEmpty(publicId)) {
        put(f, u" PUBLIC ");
        putQuoted(f, publicId);
        put(f, u" ");
        putQuoted(f, systemId);
    } else if (!isEmpty(systemId)) {
        put(f, u" SYSTEM ");
        putQuoted(f, systemId);
    }
    const XMLCh* subset = type->getInternalSubset();
    if (!isEmpty(subset)) {
        put(f, u" [");
        put(f, XMLFormatter::NoEscapes, subset);
        put(f, u"]");
    }
    put(f, u">");
}

// The parts that are present are written in the order PUBLIC, SYSTEM, NDATA, and the declaration
// ends with CR LF.
void printEntity(XMLFormatter& f, const DOMEntity* entity) {
    put(f, u"<!ENTITY ");
    put(f, XMLFormatter::NoEscapes, entity->getNodeName());
    if (!isEmpty(entity->getPublicId())) {
        put(f, u"PUBLIC ");
        putQuoted(f, entity->getPublicId());
    }
    if (!isEmpty(entity->getSystemId())) {
        put(f, u"SYSTEM ");
        putQuoted(f, entity->getSystemId());
    }
    if (!isEmpty(entity->getNotationName())) {
        put(f, u"NDATA ");
        putQuoted(f, entity->getNotationName());
    }
    put(f, u">\r\n");
}

// Writes a node's own output, or the opening part of a node whose children
// follow; returns true when the children are to be printed next.
bool openNode(XMLFormatter& f, std::ostream& out, const DOMNode* node) {
    switch (node->getNodeType()) {
    // The document node writes nothing of its own and always asks for its children.
    case DOMNode::DOCUMENT_NODE:
        return true;
    case DOMNode::ELEMENT_NODE:
        openElement(f, static_cast<const DOMElement*>(node));
        // Matches openElement's choice between > and />, so children are only descended into when
        // a start tag was left open.
        return node->getFirstChild() != nullptr;
    case DOMNode::TEXT_NODE:
        // Text is written with character escapes, whereas CDATA, comments and PI data are written
        // verbatim.
        put(f, XMLFormatter::CharEscapes, node->getNodeValue());
        return false;
    case DOMNode::CDATA_SECTION_NODE:
        put(f, u"<![CDATA[");
        put(f, XMLFormatter::NoEscapes, node->getNodeValue());
        put(f, u"]]>");
        return false;
    case DOMNode::ENTITY_REFERENCE_NODE:
        put(f, u"&");
        put(f, XMLFormatter::NoEscapes, node->getNodeName());
        put(f, u";");
        return false;
    case DOMNode::PROCESSING_INSTRUCTION_NODE: {
        const auto* pi = static_cast<const DOMProcessingInstruction*>(node);
        put(f, u"<?");
        put(f, XMLFormatter::NoEscapes, pi->getTarget());
        if (!isEmpty(pi->getData())) {
            put(f, u" ");
            put(f, XMLFormatter::NoEscapes, pi->getData());
        }
        put(f, u"?>");
        return false;
    }
    case DOMNode::COMMENT_NODE:
        put(f, u"<!--");
        put(f, XMLFormatter::NoEscapes, node->getNodeValue());
        put(f, u"-->");
        return false;
    case DOMNode::DOCUMENT_TYPE_NODE:
        printDocumentType(f, static_cast<const DOMDocumentType*>(node));
        return false;
    case DOMNode::ENTITY_NODE:
        printEntity(f, static_cast<const DOMEntity*>(node));
        return false;
    // Other types, attribute nodes for instance, write a note to the plain stream rather than
    // through the formatter, and print no children.
    default:
        out << "Unrecognized node type = " << static_cast<int>(node->getNodeType()) << std::endl;
        return false;
    }
}

// Only elements have a closing part; printTree calls this when it climbs back from an element's
// last child.
void closeNode(XMLFormatter& f, const DOMNode* node) {
    if (node->getNodeType() != DOMNode::ELEMENT_NODE) return;
    put(f, u"</");
    put(f, XMLFormatter::NoEscapes, node->getNodeName());
    put(f, u">");
}

// Depth-first walk without recursion: documents from outside may nest deeper
// than the host's stack allows.
void printTree(XMLFormatter& f, std::ostream& out, const DOMNode* root) {
    // Example with root <a><b/>t</a>: open a, descend to b and print <b/>, move to the sibling t
    // and print it, find no sibling, climb to a and write </a>, then stop because a is root. The
    // siblings of root are never visited.
    const DOMNode* node = root;
    for (;;) {
        if (openNode(f, out, node)) {
            if (const DOMNode* first = node->getFirstChild()) {
                node = first;
                continue;
            }
        }
        for (;;) {
            if (node == root) return;
            if (const DOMNode* next = node->getNextSibling()) {
                node = next;
                break;
            }
            node = node->getParentNode();
            if (!node) return;
            closeNode(f, node);
        }
    }
}

// setstate throws when failbit is in the stream's exception mask; that exception is swallowed so
// that printing itself never throws.
void markFailed(std::ostream& out) {
    try {
        out.setstate(std::ios::failbit);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Queries

// Text may be a password: neither the piece nor a buffer `out` outgrows is
// released unwiped.
void appendWiped(std::string& out, std::string& piece) {
    // An empty out takes the piece directly through assignWiped and skips the copy below.
    if (out.empty()) {
        vsk::assignWiped(out, piece);
        return;
    }
    // Example: out holds 10 chars with capacity 15 and piece has 8; 5 < 8, so a buffer for 18 is
    // built first, and the append below then never reallocates out.
    if (out.capacity() - out.size() < piece.size()) {
        std::string grown;
        grown.reserve(out.size() + piece.size());
        grown.append(out);
        vsk::assignWiped(out, grown);
    }
    out.append(piece);
    // The piece's bytes now live in out, so its own copy is wiped.
    vsk::wipe(piece);
}

// Only direct TEXT_NODE children count, so CDATA sections, entity references and nested elements
// are ignored. The result is true if any text child was taken, even an empty one; absent, when
// given, hides nodes.
bool appendTextChildren(const DOMNode* node, std::string& out, const VSK_AbsentNodes* absent = nullptr) {
    bool found = false;
    for (const DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::TEXT_NODE) continue;
        if (absent && (*absent)(child)) continue;
        found = true;
        std::string piece = VSK_ToUTF8(child->getNodeValue());
        appendWiped(out, piece);
    }
    return found;
}

// Concatenates the text of every matching direct child element in document order, not just the
// first. The result is 1 when any match had a text child, and 0 otherwise, including for a null
// element.
template <class Matches>
int childText(const DOMElement* element, Matches matches, std::string& out) {
    out.clear();
    if (!element) return 0;
    bool found = false;
    for (const DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && matches(child)) found |= appendTextChildren(child, out);
    }
    return found ? 1 : 0;
}

}  // namespace

// Initialize runs at most once per process, even with concurrent callers; a failure is remembered
// and not retried.
void VSK_InitXerces() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            XMLPlatformUtils::Initialize();
            g_xercesReady = true;
        } catch (...) {
            g_xercesReady = false;
        }
    });
}

int VSK_LoadXMLFromBuffer(const char* bytes, size_t length, vsk::DOMDocumentPtr* doc, std::ostream& errors) {
    // A null buffer is parsed as zero bytes read from a static byte, never dereferencing the null
    // pointer.
    if (!bytes) length = 0;
    static const char empty = 0;
    const XMLByte* data = reinterpret_cast<const XMLByte*>(bytes ? bytes : &empty);
    return parseDocument(
        [&] {
            // false means the source does not adopt the data: the caller keeps ownership, and the
            // bytes must stay valid until the parse returns.
            auto source = std::make_unique<MemBufInputSource>(data, length, "VSK_LoadXMLFromBuffer", false,
                                                              &XMLParseMemoryManager::instance());
            // The parse reads the caller's bytes in place: a stream copy of a
            // set-info document would be one more copy of its passwords.
            source->setCopyBufToStream(false);
            return std::unique_ptr<InputSource>(std::move(source));
        },
        length, doc, errors);
}

std::string VSK_ParseErrorSummary(const std::string& report) {
    std::string summary;
    size_t line = report.find(", line ");
    if (line != std::string::npos) {
        size_t end = report.find('\n', line);
        summary = report.substr(line + 2, end == std::string::npos ? std::string::npos : end - line - 2);
    }
    size_t message = report.find("Message: ");
    if (message != std::string::npos) {
        size_t end = report.find('\n', message);
        std::string text = report.substr(message + 9, end == std::string::npos ? std::string::npos : end - message - 9);
        bool quoted = false;
        std::string kept;
        for (char c : text) {
            if (c == '\'') {
                kept += quoted ? "'" : "'...";
                quoted = !quoted;
            } else if (!quoted) {
                kept += c;
            }
        }
        summary += summary.empty() ? kept : ": " + kept;
    }
    return summary.empty() ? std::string("the parser gave no detail") : summary;
}

int VSK_LoadXMLFromFile(const std::string& path, vsk::DOMDocumentPtr* doc, std::ostream& errors) {
    struct stat info {};
    // stat is used only to size the budget; a missing or empty file gets the floor, and any
    // failure to open it is reported by the parse itself.
    const bool known = ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
    const uint64_t size = known ? static_cast<uint64_t>(info.st_size) : 0;
    return parseDocument(
        [&] {
            VSK_X xpath(path);
            return std::unique_ptr<InputSource>(new LocalFileInputSource(xpath.x()));
        },
        size, doc, errors);
}

// A null node prints nothing and leaves the stream state alone. Failures mark the stream failed
// instead of throwing, so callers check out's state; output written before a failure stays in the
// stream.
std::ostream& VSK_PrintNode(std::ostream& out, const DOMNode* node) {
    if (!node) return out;
    VSK_InitXerces();
    try {
        std::lock_guard<std::recursive_mutex> guard(printLock());
        DOMPrintFormatTarget target(out);
        std::unique_ptr<XMLFormatter> formatter;
        try {
            // Characters the encoding cannot represent become character references; the NoEscapes
            // default is replaced piece by piece by put.
            formatter.reset(new XMLFormatter("UTF-8", &target, XMLFormatter::NoEscapes, XMLFormatter::UnRep_CharRef));
        } catch (const XMLException& e) {
            out << "An error occurred during creation of output transcoder. Msg is:" << std::endl
                << VSK_ToUTF8(e.getMessage()) << std::endl;
            markFailed(out);
            return out;
        }
        printTree(*formatter, out, node);
    } catch (...) {
        markFailed(out);
    }
    return out;
}

// Gives an empty string for a null node; after a failure it holds whatever was written up to that
// point.
std::string VSK_NodeToString(const DOMNode* node) {
    std::ostringstream out;
    VSK_PrintNode(out, node);
    return out.str();
}

void VSK_SetPrintNamespaceDeclarations(bool on) {
    // Relaxed ordering guards no other data; a print that is already running may see the change
    // part way through its tree.
    g_printNamespaceDeclarations.store(on, std::memory_order_relaxed);
}

// Replaces all five predefined entity characters byte by byte; multi-byte UTF-8 passes through
// unchanged because none of its bytes are ASCII. The reserve assumes about one eighth growth.
std::string VSK_EscapeXML(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '\'': escaped += "&apos;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// Compares the qualified node name, prefix included, and returns 1 for the first direct child of
// nodeType that matches; *child is left untouched when nothing matches, and child may be null.
int VSK_FindChildByName(const DOMNode* parent, const std::string& name, short nodeType, DOMNode** child) {
    if (!parent) return 0;
    const VSK_X xname(name);
    for (DOMNode* node = parent->getFirstChild(); node; node = node->getNextSibling()) {
        if (node->getNodeType() == nodeType && XMLString::equals(node->getNodeName(), xname.x())) {
            if (child) *child = node;
            return 1;
        }
    }
    return 0;
}

// Matches on namespace URI and local name, so any prefix is accepted; XMLString::equals treats a
// null URI as equal to an empty one.
int VSK_FindChildByNameNS(const DOMNode* parent, const std::string& namespaceURI, const std::string& localName,
                          short nodeType, DOMNode** child) {
    if (!parent) return 0;
    const VSK_X xuri(namespaceURI);
    const VSK_X xname(localName);
    for (DOMNode* node = parent->getFirstChild(); node; node = node->getNextSibling()) {
        if (node->getNodeType() == nodeType && XMLString::equals(node->getNamespaceURI(), xuri.x()) &&
            XMLString::equals(node->getLocalName(), xname.x())) {
            if (child) *child = node;
            return 1;
        }
    }
    return 0;
}

// Matches by qualified name; childText decides how several matching children combine.
int VSK_GetChildText(const DOMElement* element, const std::string& name, std::string& out) {
    const VSK_X xname(name);
    return childText(
        element, [&](const DOMNode* child) { return XMLString::equals(child->getNodeName(), xname.x()); }, out);
}

int VSK_GetChildTextNS(const DOMElement* element, const std::string& namespaceURI, const std::string& name,
                       std::string& out) {
    const VSK_X xuri(namespaceURI);
    const VSK_X xname(name);
    return childText(
        element,
        [&](const DOMNode* child) {
            return XMLString::equals(child->getNamespaceURI(), xuri.x()) &&
                   XMLString::equals(child->getLocalName(), xname.x());
        },
        out);
}

// Only the element's own text children are read, never text inside nested elements.
int VSK_GetText(const DOMElement* element, std::string& out) {
    out.clear();
    if (!element) return 0;
    return appendTextChildren(element, out) ? 1 : 0;
}

int VSK_GetText(const DOMElement* element, std::string& out, const VSK_AbsentNodes& absent) {
    out.clear();
    if (!element) return 0;
    // An empty absent callable is passed on as null, so no node is hidden.
    return appendTextChildren(element, out, absent ? &absent : nullptr) ? 1 : 0;
}

// A missing attribute yields an empty string, the same as an attribute whose value is empty.
void VSK_GetAttribute(const DOMElement* element, const std::string& name, std::string& out) {
    out.clear();
    if (!element) return;
    out = VSK_ToUTF8(element->getAttribute(VSK_X(name).x()));
}

void VSK_GetAttributeNS(const DOMElement* element, const std::string& namespaceURI, const std::string& name,
                        std::string& out) {
    out.clear();
    if (!element) return;
    const VSK_X xuri(namespaceURI);
    const VSK_X xname(name);
    // An empty URI means "no namespace", which the DOM spells as null.
    out = VSK_ToUTF8(element->getAttributeNS(namespaceURI.empty() ? nullptr : xuri.x(), xname.x()));
}

// Same as the overload below, with no node hidden.
std::string VSK_LeafElementPaths(const DOMNode* root, size_t limit) {
    return VSK_LeafElementPaths(root, VSK_AbsentNodes(), limit);
}

// Lists the slash-joined qualified-name path of each leaf element, meaning an element with no
// present element child, comma-separated in document order; prefixes holds one path per level from
// root down to node. Example: <a><b/><c><d/></c></a> gives "a/b, a/c/d", and with limit 1 it gives
// "a/b, ...". A root that is not an element gives an empty string.
std::string VSK_LeafElementPaths(const DOMNode* root, const VSK_AbsentNodes& absent, size_t limit) {
    auto present = [&absent](const DOMNode* node) {
        return node->getNodeType() == DOMNode::ELEMENT_NODE && !(absent && absent(node));
    };
    std::string paths;
    if (!root || root->getNodeType() != DOMNode::ELEMENT_NODE) return paths;
    size_t count = 0;
    // Depth-first in document order, without recursion: a copied document
    // is not bounded by the parser's depth limit.
    std::vector<std::string> prefixes{VSK_ToUTF8(root->getNodeName())};
    const DOMNode* node = root;
    for (;;) {
        const DOMNode* child = node->getFirstChild();
        while (child && !present(child)) child = child->getNextSibling();
        if (child) {
            node = child;
            prefixes.push_back(prefixes.back() + "/" + VSK_ToUTF8(node->getNodeName()));
            continue;
        }
        // node equals root here only on the first pass, when root has no present element child;
        // root is then listed as its own leaf.
        if (node != root || count == 0) {
            if (count == limit) {
                paths += ", ...";
                return paths;
            }
            if (count++ > 0) paths += ", ";
            paths += prefixes.back();
        }
        // Up to the next element sibling of this node or of an ancestor.
        for (;;) {
            if (node == root) return paths;
            const DOMNode* next = node->getNextSibling();
            while (next && !present(next)) next = next->getNextSibling();
            // Popping before pushing makes a sibling take node's place at the same depth; when
            // climbing, the pop leaves the parent's path on top.
            prefixes.pop_back();
            if (next) {
                node = next;
                prefixes.push_back(prefixes.back() + "/" + VSK_ToUTF8(node->getNodeName()));
                break;
            }
            node = node->getParentNode();
        }
    }
}

// Any direct element child counts, whatever text surrounds it.
int VSK_HasElementChild(const DOMNode* element) {
    if (!element) return 0;
    for (const DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() == DOMNode::ELEMENT_NODE) return 1;
    }
    return 0;
}

// Example: u"abc" is returned directly, while u"é" stops the scan at index 0 on 0xE9 and goes
// through the transcoder. Any transcoder failure yields an empty string, which looks the same as
// empty text.
std::string VSK_ToUTF8(const XMLCh* text) {
    if (isEmpty(text)) return std::string();
    // ASCII is its own UTF-8: most texts need no transcoder at all.
    size_t length = 0;
    while (text[length] != 0 && text[length] < 0x80) ++length;
    // Each char16_t is narrowed to char, which keeps its value because all of them are below 0x80.
    if (text[length] == 0) return std::string(text, text + length);
    VSK_InitXerces();
    try {
        // The transcoder's buffers come from the wiping manager: the text may be a password.
        TranscodeToStr utf8(text, "UTF-8", &XMLParseMemoryManager::instance());
        const XMLByte* bytes = utf8.str();
        if (!bytes) return std::string();
        return std::string(reinterpret_cast<const char*>(bytes), utf8.length());
    } catch (...) {
        return std::string();
    }
}

// Any exception from the transcoder, for instance on malformed input, gives an empty result rather
// than propagating.
std::u16string VSK_FromUTF8(const std::string& text) {
    if (text.empty()) return std::u16string();
    VSK_InitXerces();
    try {
        TranscodeFromStr utf16(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "UTF-8",
                               &XMLParseMemoryManager::instance());
        const XMLCh* chars = utf16.str();
        if (!chars) return std::u16string();
        return std::u16string(chars, utf16.length());
    } catch (...) {
        return std::u16string();
    }
}
