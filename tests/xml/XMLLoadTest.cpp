/*
 * Exercises VSK_LoadXMLFromBuffer and VSK_LoadXMLFromFile: their return codes, whether the
 * document slot ends up filled, and the exact shape of the report text written to the error
 * stream. The load helper wraps each buffer call and fills the slot beforehand, so a refusal can
 * be seen clearing it. The XMLLoadHostile group feeds documents that point at outside files or
 * expand entities heavily. It checks that no marker from those files shows up and that time and
 * peak process memory stay bounded. The last group checks that megabyte documents parse and print
 * back within a time bound, and that depth and attribute-count limits end in fatal errors.
 */
#include <sys/resource.h>

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "XMLTestUtil.h"
#include "xml/XMLBoundedDOMParser.h"
#include "xml/XMLUtils.h"

namespace {

// Everything one buffer load yields: the return code (0 on success, -1 on refusal in these tests),
// the document slot as the loader left it, and the captured report text.
struct LoadResult {
    int rc;
    vsk::DOMDocumentPtr doc;
    std::string errors;
};

// Runs one buffer load with a fresh error stream and gathers its three outputs; the text's size is
// passed explicitly, so the buffer needs no terminator.
LoadResult load(const std::string& text) {
    LoadResult result;
    std::ostringstream errors;
    // Start with a document in hand: a failed load must leave the slot empty.
    result.doc = xmltest::newDocument();
    // The slot is passed by address so the loader can replace or reset it; tests then read r.doc
    // to see whether a refusal cleared the document put there beforehand.
    result.rc = VSK_LoadXMLFromBuffer(text.data(), text.size(), &result.doc, errors);
    result.errors = errors.str();
    return result;
}

using vsktest::endsWith;
using vsktest::secondsSince;
using vsktest::startsWith;

// Peak resident size of the whole test process so far, not of one load. On Linux ru_maxrss is in
// kilobytes, so dividing by 1024 gives MiB. Because it is a high-water mark, any earlier test's
// peak also counts against later checks.
long maxResidentMiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Closing text each refused load is expected to end its report with; tests match it with endsWith,
// so nothing may follow it.
const char kErrorsTrailer[] = "\nErrors occured, no output available\n\n";

}  // namespace

TEST(XMLLoad, LoneStartTagReportsFatalErrorAndGivesNoDocument) {
    const LoadResult r = load("<a>");
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.doc);
    EXPECT_TRUE(startsWith(r.errors, "\nFatal Error at file VSK_LoadXMLFromBuffer, line 1, char 4\n  Message: "))
        << r.errors;
    EXPECT_TRUE(endsWith(r.errors, kErrorsTrailer)) << r.errors;
}

TEST(XMLLoad, ErrorReportNamesLineAndColumnOfTheFault) {
    const LoadResult r = load("<a>\n  <b></c>\n</a>");
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.errors.find("\nFatal Error at file VSK_LoadXMLFromBuffer, line 2, char "), std::string::npos)
        << r.errors;
}

TEST(XMLLoad, ValidityErrorIsAnErrorAndRefusesTheDocument) {
    // A DOCTYPE switches validation on; an undeclared element is a (non-fatal) error.
    const LoadResult r = load("<!DOCTYPE a [<!ELEMENT a EMPTY>]><a><b/></a>");
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.doc);
    // A validity fault is labelled plain 'Error' rather than 'Fatal Error', yet it still gives -1,
    // no document and the trailer.
    EXPECT_TRUE(startsWith(r.errors, "\nError at file VSK_LoadXMLFromBuffer, line 1, char ")) << r.errors;
    EXPECT_TRUE(endsWith(r.errors, kErrorsTrailer)) << r.errors;
}

TEST(XMLLoad, WarningsAloneDoNotRefuseTheDocument) {
    // The ATTLIST names b, which is never declared as an element; that draws only a warning, so rc
    // is 0 and a document is returned, while the report starts with a Warning entry and carries no
    // trailer.
    const LoadResult r = load("<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ATTLIST b x CDATA #IMPLIED>]><a>ok</a>");
    EXPECT_EQ(r.rc, 0) << r.errors;
    ASSERT_TRUE(r.doc);
    EXPECT_TRUE(startsWith(r.errors, "\nWarning at file VSK_LoadXMLFromBuffer, line 1, char ")) << r.errors;
    EXPECT_EQ(r.errors.find("Errors occured"), std::string::npos);
}

TEST(XMLLoad, SucceedsWithoutOutputAndWithoutDocumentSlot) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\">t</a>";
    std::ostringstream errors;
    // With a null slot the text is only checked, not kept; a clean parse writes nothing at all to
    // the stream.
    EXPECT_EQ(VSK_LoadXMLFromBuffer(text.data(), text.size(), nullptr, errors), 0);
    EXPECT_EQ(errors.str(), "");

    const LoadResult r = load(text);
    EXPECT_EQ(r.rc, 0);
    ASSERT_TRUE(r.doc);
    // The printed form drops the XML declaration but keeps the attribute and text.
    EXPECT_EQ(VSK_NodeToString(r.doc.get()), "<a x=\"1\">t</a>");
}

TEST(XMLLoad, EmptyOrNullInputIsAFatalError) {
    std::ostringstream errors;
    vsk::DOMDocumentPtr doc;
    // A null pointer with a nonzero length is refused with -1 and the trailer instead of being
    // read; the slot, empty here, stays empty.
    EXPECT_EQ(VSK_LoadXMLFromBuffer(nullptr, 12, &doc, errors), -1);
    EXPECT_FALSE(doc);
    EXPECT_TRUE(endsWith(errors.str(), kErrorsTrailer)) << errors.str();
}

TEST(XMLLoad, InternalSubsetWithSimpleEntitiesParses) {
    // greet's value itself holds &who;, so expansion is recursive, and it is checked in both
    // element text and an attribute value, where a trailing '!' follows the reference.
    const LoadResult r = load(
        "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ATTLIST a v CDATA #IMPLIED>"
        "<!ENTITY who \"world\"><!ENTITY greet \"hello &who;\">]>"
        "<a v=\"&greet;!\">&greet;, &greet;</a>");
    ASSERT_EQ(r.rc, 0) << r.errors;
    const xercesc::DOMElement* a = xmltest::root(r.doc);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(VSK_ToUTF8(a->getTextContent()), "hello world, hello world");
    std::string v;
    VSK_GetAttribute(a, "v", v);
    EXPECT_EQ(v, "hello world!");
}

// File loads put the given path into the report where buffer loads put 'VSK_LoadXMLFromBuffer';
// the same doc variable is reused, so each failing load must also clear the document the good load
// left in it.
TEST(XMLLoad, FromFileNamesThePathInReports) {
    vsktest::TempInstall install;
    const std::string good = install.path("configuration/good.xml");
    const std::string bad = install.path("configuration/bad.xml");
    vsktest::writeFileText(good, "<cfg><item>1</item></cfg>");
    vsktest::writeFileText(bad, "<cfg>");

    vsk::DOMDocumentPtr doc;
    std::ostringstream errors;
    EXPECT_EQ(VSK_LoadXMLFromFile(good, &doc, errors), 0) << errors.str();
    ASSERT_TRUE(doc);
    std::string item;
    EXPECT_EQ(VSK_GetChildText(doc->getDocumentElement(), "item", item), 1);
    EXPECT_EQ(item, "1");

    std::ostringstream badErrors;
    EXPECT_EQ(VSK_LoadXMLFromFile(bad, &doc, badErrors), -1);
    EXPECT_FALSE(doc);
    EXPECT_NE(badErrors.str().find("\nFatal Error at file "), std::string::npos) << badErrors.str();
    EXPECT_NE(badErrors.str().find("bad.xml, line 1, char "), std::string::npos) << badErrors.str();

    std::ostringstream missingErrors;
    // A missing file only has to give a nonzero code and some report text; its exact code and
    // wording are not pinned.
    EXPECT_NE(VSK_LoadXMLFromFile(install.path("configuration/missing.xml"), &doc, missingErrors), 0);
    EXPECT_FALSE(doc);
    EXPECT_FALSE(missingErrors.str().empty());
}

// ---------------------------------------------------------------------------
// Documents come from outside the host: nothing beyond the bytes given is read,
// and no document can make the parser hold unbounded memory.

class XMLLoadHostile : public ::testing::Test {
protected:
    // Temporary installation folder holding the files that the documents below point at; each test
    // gets its own.
    vsktest::TempInstall m_install;
};

// Each of the six documents reaches outside the buffer in a different way: an external general
// entity by absolute file URI, by file URI to a freshly written file, or by bare path; an external
// DTD subset that declares an entity and an attribute default, used with and without a reference;
// and an external parameter entity. Whatever the return code, neither the printed document nor the
// report may carry any marker written to those files, nor 'root:' for the /etc/passwd reference.
TEST_F(XMLLoadHostile, ExternalEntitiesAreNeverRead) {
    const std::string secretFile = m_install.path("configuration/secret.txt");
    vsktest::writeFileText(secretFile, "TOP-SECRET-MARKER");
    const std::string dtdFile = m_install.path("configuration/evil.dtd");
    vsktest::writeFileText(dtdFile, "<!ELEMENT a (#PCDATA)><!ENTITY leak \"DTD-MARKER\">"
                                    "<!ATTLIST a d CDATA \"DTD-DEFAULT-MARKER\">");

    const std::string documents[] = {
        "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY e SYSTEM \"file://" + secretFile + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY e SYSTEM \"" + secretFile + "\">]><a>&e;</a>",
        "<!DOCTYPE a SYSTEM \"file://" + dtdFile + "\"><a>&leak;</a>",
        "<!DOCTYPE a SYSTEM \"file://" + dtdFile + "\"><a/>",
        "<!DOCTYPE a [<!ENTITY % ext SYSTEM \"file://" + dtdFile + "\"> %ext;]><a>&leak;</a>",
    };
    for (const std::string& text : documents) {
        SCOPED_TRACE(text);
        const LoadResult r = load(text);
        // A refused load leaves no document, so an empty string is searched instead of printing a
        // null node.
        const std::string printed = r.doc ? VSK_NodeToString(r.doc.get()) : std::string();
        for (const char* marker : {"root:", "TOP-SECRET-MARKER", "DTD-MARKER", "DTD-DEFAULT-MARKER"}) {
            EXPECT_EQ(printed.find(marker), std::string::npos) << printed;
            EXPECT_EQ(r.errors.find(marker), std::string::npos) << r.errors;
        }
    }
}

// The loader must stop by counting expansions, with a report naming 'entity expansions', within 20
// s and without the process peak reaching 1024 MiB.
TEST_F(XMLLoadHostile, EntityExpansionBombIsRefused) {
    // Ten levels of ten references each: 10^10 bytes once expanded.
    std::string text = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ELEMENT lolz (#PCDATA)><!ENTITY lol0 \"lol\">";
    // Level n's value is ten '&lol(n-1);' references, e.g. lol1 is '&lol0;' ten times over, so
    // each level multiplies the expanded size by ten.
    for (int level = 1; level <= 10; ++level) {
        text += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) text += "&lol" + std::to_string(level - 1) + ";";
        text += "\">";
    }
    text += "]><lolz>&lol10;</lolz>";

    const auto start = std::chrono::steady_clock::now();
    const LoadResult r = load(text);
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.doc);
    EXPECT_NE(r.errors.find("entity expansions"), std::string::npos) << r.errors;
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_LT(maxResidentMiB(), 1024);
}

// Each reference here pulls in 100000 bytes, so few references are needed: 9000 references of
// 100000 bytes come to 900 MB of text, and 20000 elements each given a 100000-byte attribute
// default come to 2 GB.
TEST_F(XMLLoadHostile, AmplificationBelowTheExpansionLimitIsRefused) {
    // Each document is about 100 KB and would need gigabytes once expanded,
    // with fewer entity references than the expansion limit allows.
    const std::string big(100000, 'x');
    std::string refs;
    for (int i = 0; i < 9000; ++i) refs += "&big;";
    std::string elements;
    for (int i = 0; i < 20000; ++i) elements += "<e/>";

    const std::string documents[] = {
        // One large entity referenced many times, in content and in an attribute value.
        "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY big \"" + big + "\">]><a>" + refs + "</a>",
        "<!DOCTYPE a [<!ELEMENT a EMPTY><!ATTLIST a x CDATA #IMPLIED><!ENTITY big \"" + big + "\">]><a x=\"" + refs +
            "\"/>",
        // A long attribute default copied onto every element.
        "<!DOCTYPE a [<!ELEMENT a (e*)><!ELEMENT e EMPTY><!ATTLIST e x CDATA \"" + big + "\">]><a>" + elements +
            "</a>",
    };
    for (const std::string& text : documents) {
        const auto start = std::chrono::steady_clock::now();
        const LoadResult r = load(text);
        // Any nonzero code passes here, unlike the exact -1 required by most other refusals in
        // this file.
        EXPECT_NE(r.rc, 0);
        EXPECT_FALSE(r.doc);
        EXPECT_LT(secondsSince(start), 20.0);
        EXPECT_LT(maxResidentMiB(), 1024);
    }
}

// Round trip of a large document in the printer's own output form, so that
// both directions are exercised at size.
TEST(XMLLoadLarge, MegabyteDocumentParsesAndPrintsInLinearTime) {
    // Built in the exact form the printer emits: namespaces declared once on r, escaped ampersands
    // and quotes, a comment and an empty element per entry. Entries are appended until the text
    // reaches 1048576 bytes, so the last entry may push it slightly past.
    std::string text = "<r xmlns=\"urn:big\" xmlns:p=\"urn:p\">";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        text += "<e id=\"" + std::to_string(i) + "\" q=\"a&amp;b&quot;c\"><p:f>t&lt;" + std::to_string(i) +
                "&gt;</p:f><!--c--><g/></e>";
    }
    text += "</r>";

    const auto start = std::chrono::steady_clock::now();
    vsk::DOMDocumentPtr doc = xmltest::parse(text);
    ASSERT_TRUE(doc);
    const std::string printed = VSK_NodeToString(doc.get());
    // The time bound covers both parsing and printing.
    const double elapsed = secondsSince(start);

    // p:f is declared again since its namespace differs from its parent's.
    std::string expected = text;
    const std::string from = "<p:f>";
    const std::string to = "<p:f xmlns:p=\"urn:p\">";
    std::string rebuilt;
    rebuilt.reserve(expected.size() * 2);
    size_t pos = 0;
    for (size_t hit; (hit = expected.find(from, pos)) != std::string::npos; pos = hit + from.size())
        rebuilt.append(expected, pos, hit - pos).append(to);
    rebuilt.append(expected, pos, std::string::npos);
    // Compared with == so that a failure reports only the two sizes instead of printing two
    // megabyte strings.
    EXPECT_TRUE(printed == rebuilt) << "printed form differs; sizes " << printed.size() << " vs " << rebuilt.size();
    EXPECT_LT(elapsed, 15.0);
}

// Wraps leaf in depth <d> elements with no root added, e.g. nested(2) is '<d><d>x</d></d>'.
std::string nested(size_t depth, const std::string& leaf = "x") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<d>";
    text += leaf;
    for (size_t i = 0; i < depth; ++i) text += "</d>";
    return text;
}

// Names that sort in document order, since the DOM keeps attributes sorted.
std::string withAttributes(size_t count) {
    // Each name is 'a' plus six zero-padded digits, e.g. a000000, a000001, so lexical order equals
    // numeric order and the printed form can match the input exactly.
    std::string text = "<e";
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text += " a" + std::string(6 - n.size(), '0') + n + "=\"\"";
    }
    return text + "/>";
}

// Xerces resolves prefixes by walking the element stack and inserts attributes
// by linear search, so nesting depth and attribute count are capped.
TEST(XMLLoadLarge, NestingDepthAndAttributeCountAreCapped) {
    // Both limits come from the parser class; the refusal messages below expect '256' for each.
    const size_t depth = XMLBoundedDOMParser::kMaxElementDepth;
    const size_t attributes = XMLBoundedDOMParser::kMaxAttributesPerElement;

    // At the limits (r, then d, then e at the deepest level), in a document of a megabyte.
    std::string text = "<r>";
    while (text.size() < 1024 * 1024) text += nested(depth - 2, withAttributes(attributes));
    text += "</r>";
    const auto start = std::chrono::steady_clock::now();
    vsk::DOMDocumentPtr doc = xmltest::parse(text);
    EXPECT_LT(secondsSince(start), 15.0);
    ASSERT_TRUE(doc);
    // Byte-for-byte equality with the input relies on withAttributes writing its names already
    // sorted.
    EXPECT_TRUE(VSK_NodeToString(doc.get()) == text);

    const struct {
        std::string text;
        const char* message;
    } refused[] = {
        {nested(depth + 1), "elements are nested more than '256' levels deep"},
        {nested(200000), "elements are nested more than '256' levels deep"},
        {"<r>" + withAttributes(attributes + 1) + "</r>", "an element has more than '256' attributes"},
        {withAttributes(100000), "an element has more than '256' attributes"},
    };
    for (const auto& c : refused) {
        const auto begin = std::chrono::steady_clock::now();
        const LoadResult r = load(c.text);
        EXPECT_EQ(r.rc, -1);
        EXPECT_FALSE(r.doc);
        EXPECT_TRUE(startsWith(r.errors, "\nFatal Error at file VSK_LoadXMLFromBuffer, line 1, char ")) << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        EXPECT_TRUE(endsWith(r.errors, kErrorsTrailer)) << r.errors;
        EXPECT_LT(secondsSince(begin), 5.0);
    }
}
