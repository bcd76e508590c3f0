/*
 * Pins the exact text VSK_NodeToString and VSK_PrintNode produce for each DOM node kind:
 * empty-element forms, escaping in text and attribute values, UTF-8 output, document-type and
 * entity forms, and the report for an unhandled node type. Namespace tests build trees with
 * createElementNS, which holds no xmlns attributes, and check that a declaration is written
 * wherever an element's namespace differs from its parent's, unless the DOM already holds one. A
 * process-wide switch turns these declarations off. The fixture hands each test a fresh document
 * to create nodes in, and the last test prints one shared document from eight threads at once.
 */
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XMLTestUtil.h"
#include "xml/XMLUtils.h"

using namespace xercesc;

namespace {

// Restores the process-wide switch whatever the test does.
class NamespaceDeclarationsOff {
public:
    // Turns declarations off for this object's lifetime; the destructor sets the switch back to
    // true, the state every other test expects, however the scope is left.
    NamespaceDeclarationsOff() { VSK_SetPrintNamespaceDeclarations(false); }
    ~NamespaceDeclarationsOff() { VSK_SetPrintNamespaceDeclarations(true); }
};

class XMLPrint : public ::testing::Test {
protected:
    // Owns every node the helpers create; nodes stay detached unless a test appends them, so most
    // are printed on their own.
    vsk::DOMDocumentPtr m_doc = xmltest::newDocument();

    DOMElement* element(const char* name) { return m_doc->createElement(VSK_X(name)); }
    DOMElement* elementNS(const char* uri, const char* qname) {
        return m_doc->createElementNS(VSK_X(uri), VSK_X(qname));
    }
};

}  // namespace

TEST_F(XMLPrint, EmptyElementIsClosedInItsStartTag) {
    // No children prints the self-closing form, while even one empty text node forces a start and
    // an end tag.
    EXPECT_EQ(VSK_NodeToString(element("a")), "<a/>");
    DOMElement* a = element("a");
    a->appendChild(m_doc->createTextNode(u""));
    EXPECT_EQ(VSK_NodeToString(a), "<a></a>");
}

TEST_F(XMLPrint, DocumentHasNoXmlDeclaration) {
    vsk::DOMDocumentPtr doc = xmltest::parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--lead--><a>x</a>");
    ASSERT_TRUE(doc);
    // The declaration and the newline after it are dropped, and the comment before the root is
    // kept.
    EXPECT_EQ(VSK_NodeToString(doc.get()), "<!--lead--><a>x</a>");
}

TEST_F(XMLPrint, NullNodePrintsNothing) {
    std::ostringstream out;
    // A null node writes nothing and leaves the stream good.
    VSK_PrintNode(out, nullptr);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(out.good());
}

TEST_F(XMLPrint, NamespaceDeclarationsAreWrittenWhereTheNamespaceChanges) {
    // Built with createElementNS: the DOM holds no xmlns attribute at all.
    DOMElement* a = elementNS("urn:x", "a");
    m_doc->appendChild(a);
    a->appendChild(elementNS("urn:x", "b"));
    a->appendChild(elementNS("urn:y", "c"));
    a->appendChild(elementNS("urn:x", "p:d"));
    a->appendChild(element("plain"));
    // a declares urn:x as the default; b inherits it; c switches to urn:y; p:d is in urn:x but its
    // prefix p is new, so it gets xmlns:p; plain has no namespace and gets no declaration.
    EXPECT_EQ(VSK_NodeToString(m_doc.get()),
              "<a xmlns=\"urn:x\"><b/><c xmlns=\"urn:y\"/><p:d xmlns:p=\"urn:x\"/><plain/></a>");
}

TEST_F(XMLPrint, DeclarationIsNotRepeatedWhenTheDomHoldsIt) {
    DOMElement* a = elementNS("urn:x", "p:a");
    a->setAttributeNS(XMLUni::fgXMLNSURIName, u"xmlns:p", u"urn:x");
    a->setAttribute(u"k", u"v");
    m_doc->appendChild(a);
    a->appendChild(elementNS("urn:x", "p:b"));
    // The xmlns:p attribute held in the DOM is written once, ahead of k as the DOM orders them,
    // and p:b inherits it without a second declaration.
    EXPECT_EQ(VSK_NodeToString(m_doc.get()), "<p:a xmlns:p=\"urn:x\" k=\"v\"><p:b/></p:a>");

    // Parsed documents hold their declarations as attributes; they print once.
    vsk::DOMDocumentPtr parsed = xmltest::parse("<a xmlns=\"urn:x\" xmlns:q=\"urn:q\"><b/><q:c/></a>");
    ASSERT_TRUE(parsed);
    // The expected text gives q:c its own xmlns:q although a already declares q, the same
    // redeclaration the megabyte round trip in the load tests expects for p:f.
    EXPECT_EQ(VSK_NodeToString(parsed.get()), "<a xmlns=\"urn:x\" xmlns:q=\"urn:q\"><b/><q:c xmlns:q=\"urn:q\"/></a>");
}

TEST_F(XMLPrint, DeclarationsCanBeSwitchedOff) {
    DOMElement* a = elementNS("urn:x", "a");
    m_doc->appendChild(a);
    a->appendChild(elementNS("urn:y", "p:b"));
    {
        NamespaceDeclarationsOff off;
        // Within the block neither a's default nor b's prefix is declared; the print after the
        // block shows both again, so the destructor restored the switch.
        EXPECT_EQ(VSK_NodeToString(m_doc.get()), "<a><p:b/></a>");
    }
    EXPECT_EQ(VSK_NodeToString(m_doc.get()), "<a xmlns=\"urn:x\"><p:b xmlns:p=\"urn:y\"/></a>");
}

TEST_F(XMLPrint, DeclarationUriIsEscaped) {
    // The namespace URI is written with the attribute escapes, so & and the double quote become
    // entities.
    EXPECT_EQ(VSK_NodeToString(elementNS("urn:a&b\"c", "a")), "<a xmlns=\"urn:a&amp;b&quot;c\"/>");
}

// The formatter's own escape sets: & < > in text; & < " in attribute values.
TEST_F(XMLPrint, TextAndAttributeValuesAreEscapedByTheFormatter) {
    DOMElement* a = element("a");
    a->setAttribute(u"v", u"1&2<3>4\"5'6");
    a->appendChild(m_doc->createTextNode(u"a&b<c>d\"e'f"));
    // In the attribute, > stays literal and the double quote becomes &quot;; in text, > becomes
    // &gt; and the double quote stays; the apostrophe is left alone in both.
    EXPECT_EQ(VSK_NodeToString(a), "<a v=\"1&amp;2&lt;3>4&quot;5'6\">a&amp;b&lt;c&gt;d\"e'f</a>");
}

TEST_F(XMLPrint, NonAsciiTextIsWrittenAsUtf8) {
    DOMElement* a = element("a");
    // The bytes go in as UTF-8, are held as UTF-16 and must come back unchanged, including the
    // four-byte sequence, which takes a surrogate pair in UTF-16.
    a->appendChild(m_doc->createTextNode(VSK_X("h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E")));
    EXPECT_EQ(VSK_NodeToString(a), "<a>h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E</a>");
}

TEST_F(XMLPrint, OtherNodeTypesPrintUnescapedInTheirOwnForms) {
    struct Case {
        DOMNode* node;
        const char* expected;
    } cases[] = {
        {m_doc->createCDATASection(u"a<b&c"), "<![CDATA[a<b&c]]>"},
        {m_doc->createComment(u" a<b "), "<!-- a<b -->"},
        {m_doc->createProcessingInstruction(u"target", u"x=\"1\" & y"), "<?target x=\"1\" & y?>"},
        {m_doc->createProcessingInstruction(u"target", u""), "<?target?>"},
        {m_doc->createEntityReference(u"ent"), "&ent;"},
    };
    // CDATA, comments and processing instructions are written with their data unescaped; empty
    // instruction data leaves no space before '?>', and an entity reference prints as &name;.
    for (const Case& c : cases) EXPECT_EQ(VSK_NodeToString(c.node), c.expected);
}

TEST_F(XMLPrint, DocumentTypeForms) {
    using DocTypePtr = std::unique_ptr<DOMDocumentType, vsk::XercesReleaser>;
    DOMImplementation* impl = DOMImplementation::getImplementation();
    EXPECT_EQ(VSK_NodeToString(m_doc->createDocumentType(u"a")), "<!DOCTYPE a>");
    DocTypePtr both(impl->createDocumentType(u"a", u"-//P//EN", u"a.dtd"));
    EXPECT_EQ(VSK_NodeToString(both.get()), "<!DOCTYPE a PUBLIC \"-//P//EN\" \"a.dtd\">");
    DocTypePtr system(impl->createDocumentType(u"a", nullptr, u"a.dtd"));
    EXPECT_EQ(VSK_NodeToString(system.get()), "<!DOCTYPE a SYSTEM \"a.dtd\">");

    vsk::DOMDocumentPtr parsed = xmltest::parse("<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>t</a>");
    ASSERT_TRUE(parsed);
    // The internal subset of a parsed document type is written back as it was read.
    EXPECT_EQ(VSK_NodeToString(parsed.get()), "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>t</a>");
}

TEST_F(XMLPrint, EntityDeclarationNodeForm) {
    vsk::DOMDocumentPtr parsed = xmltest::parse(
        "<!DOCTYPE a [<!ELEMENT a EMPTY><!NOTATION gif SYSTEM \"image/gif\">"
        "<!ENTITY pic PUBLIC \"-//P//EN\" \"pic.gif\" NDATA gif>]><a/>");
    ASSERT_TRUE(parsed);
    DOMNode* pic = parsed->getDoctype()->getEntities()->getNamedItem(u"pic");
    ASSERT_NE(pic, nullptr);
    // Pins the exact text for an unparsed entity with public and system ids and a notation, ending
    // in CRLF.
    EXPECT_EQ(VSK_NodeToString(pic), "<!ENTITY picPUBLIC \"-//P//EN\"SYSTEM \"pic.gif\"NDATA \"gif\">\r\n");
}

TEST_F(XMLPrint, UnrecognizedNodeTypeIsReported) {
    DOMDocumentFragment* fragment = m_doc->createDocumentFragment();
    fragment->appendChild(element("a"));
    // A document fragment, DOM node type 11, has no printed form, so a one-line report is written
    // instead of its children.
    EXPECT_EQ(VSK_NodeToString(fragment), "Unrecognized node type = 11\n");
}

TEST_F(XMLPrint, InvalidUtf16DoesNotBreakTheStreamOrTheProcess) {
    // 0xD800 is a high surrogate with no low surrogate after it, so this text is not valid UTF-16.
    const XMLCh lone[] = {u'a', 0xD800, u'b', 0};
    DOMElement* a = element("a");
    a->appendChild(m_doc->createTextNode(lone));
    std::ostringstream out;
    VSK_PrintNode(out, a);
    // Whatever the transcoder makes of it, printing goes on working afterwards.
    EXPECT_EQ(VSK_NodeToString(element("ok")), "<ok/>");
}

// All eight threads read the shared document while each one also loads and prints its own copy for
// 25 rounds, so loading and printing both run concurrently; every output must equal the one
// printed before the threads start.
TEST(XMLPrintThreads, ConcurrentPrintingGivesIdenticalOutput) {
    std::string text = "<r xmlns=\"urn:r\" xmlns:p=\"urn:p\">";
    for (int i = 0; i < 200; ++i)
        text += "<e n=\"" + std::to_string(i) + "\" v=\"&lt;&amp;&quot;\"><p:f>t&amp;" + std::to_string(i) +
                "</p:f><![CDATA[<raw>]]></e>";
    text += "</r>";
    vsk::DOMDocumentPtr shared = xmltest::parse(text);
    ASSERT_TRUE(shared);
    const std::string expected = VSK_NodeToString(shared.get());
    ASSERT_FALSE(expected.empty());

    constexpr int kThreads = 8;
    // One slot per thread, written only by that thread, so no locking is needed; the main thread
    // reads them only after every join.
    std::vector<std::string> firstMismatch(kThreads);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread also parses and prints its own copy, in parallel with the others.
            vsk::DOMDocumentPtr own;
            std::ostringstream errors;
            if (VSK_LoadXMLFromBuffer(text.data(), text.size(), &own, errors) != 0) {
                // A failed load counts as a mismatch with empty text, so the thread still shows up
                // in the final checks.
                ++mismatches[t];
                return;
            }
            for (int round = 0; round < 25; ++round) {
                const DOMNode* nodes[] = {shared.get(), own.get()};
                for (const DOMNode* node : nodes) {
                    std::ostringstream out;
                    VSK_PrintNode(out, node);
                    if (out.str() != expected) {
                        if (mismatches[t]++ == 0) firstMismatch[t] = out.str();
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t << ": " << firstMismatch[t];
}
