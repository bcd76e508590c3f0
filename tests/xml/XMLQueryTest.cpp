/*
 * Tests the string helpers VSK_EscapeXML, VSK_FromUTF8 and VSK_ToUTF8, and the DOM query helpers
 * for children, text and attributes, with and without namespace URIs. The XMLQuery fixture parses
 * one document whose root mixes same-named elements, a prefixed element, comments, a grandchild,
 * CDATA and an empty element, so each helper's rule about which nodes count can be checked against
 * it. The query helpers return 1 when something is found and 0 otherwise, null elements included,
 * and the string forms overwrite their output even on a miss.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XMLTestUtil.h"
#include "xml/ChildrenByName_Filter.h"
#include "xml/XMLUtils.h"

using namespace xercesc;

TEST(XMLEscape, ReplacesExactlyTheFiveSpecialCharacters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a&b<c", "a&amp;b&lt;c"},
        {"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
        {"&amp;", "&amp;amp;"},
        {std::string("x\0y\xC3\xA9\n", 5), std::string("x\0y\xC3\xA9\n", 5)},
    };
    // Exactly &, <, >, apostrophe and double quote are replaced; existing entities are escaped
    // again, and NUL, newline and non-ASCII bytes pass through, the explicit length 5 keeping the
    // NUL in the string.
    for (const auto& c : cases) EXPECT_EQ(VSK_EscapeXML(c.in), c.out) << c.in;
}

TEST(XMLTranscode, RoundTripsUnicodeAndSurvivesInvalidInput) {
    const std::string text = "plain h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E";
    const std::u16string wide = VSK_FromUTF8(text);
    EXPECT_EQ(wide, u"plain h\u00E9 \u20AC \U0001D11E");
    EXPECT_EQ(VSK_ToUTF8(wide.c_str()), text);
    EXPECT_EQ(VSK_ToUTF8(nullptr), "");
    EXPECT_EQ(VSK_FromUTF8(""), u"");

    // Not valid UTF-8 / UTF-16: no crash, and nothing invented beyond the input.
    for (const std::string bad : {"\xFF\xFE", "ab\xC3", "\xED\xA0\x80", "\xC0\x80"}) {
        // Only a bound is checked: the result has at most as many UTF-16 units as the input had
        // bytes.
        EXPECT_LE(VSK_FromUTF8(bad).size(), bad.size());
    }
    const XMLCh lone[] = {u'a', 0xDC00, 0};
    // For this two-unit input holding a lone low surrogate, at most 4 bytes of UTF-8 may come out.
    EXPECT_LE(VSK_ToUTF8(lone).size(), 4u);
}

class XMLQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // n appears three times without a namespace and once as p:n; the first n has text split by
        // a comment, the second has a grandchild i, and the last holds only CDATA; r carries a
        // plain attribute a and a prefixed p:a.
        m_doc = xmltest::parse(
            "<r xmlns:p=\"urn:p\" a=\"1\" p:a=\"2\">"
            "<!--first-->"
            "<n>ab<!--split-->cd</n>"
            "<m>x</m>"
            "<p:n>ns</p:n>"
            "<n>ef<i>not mine</i></n>"
            "<empty/>"
            "<n><![CDATA[cdata]]></n>"
            "</r>");
        ASSERT_TRUE(m_doc);
        m_root = m_doc->getDocumentElement();
    }

    vsk::DOMDocumentPtr m_doc;
    DOMElement* m_root = nullptr;
};

TEST_F(XMLQuery, FindChildMatchesTypeAndExactName) {
    DOMNode* found = nullptr;
    // Matching is on the full node name, case-sensitive, and the node type must match too; the
    // first n in document order is returned.
    ASSERT_EQ(VSK_FindChildByName(m_root, "n", DOMNode::ELEMENT_NODE, &found), 1);
    EXPECT_EQ(VSK_ToUTF8(found->getTextContent()), "abcd");

    EXPECT_EQ(VSK_FindChildByName(m_root, "p:n", DOMNode::ELEMENT_NODE, &found), 1);
    EXPECT_EQ(VSK_ToUTF8(found->getTextContent()), "ns");

    // Comments are found by their DOM node name '#comment'.
    EXPECT_EQ(VSK_FindChildByName(m_root, "#comment", DOMNode::COMMENT_NODE, &found), 1);
    EXPECT_EQ(VSK_ToUTF8(found->getNodeValue()), "first");

    DOMNode* untouched = m_root;
    EXPECT_EQ(VSK_FindChildByName(m_root, "N", DOMNode::ELEMENT_NODE, &untouched), 0);
    EXPECT_EQ(VSK_FindChildByName(m_root, "n", DOMNode::TEXT_NODE, &untouched), 0);
    EXPECT_EQ(VSK_FindChildByName(m_root, "i", DOMNode::ELEMENT_NODE, &untouched), 0);  // grandchild
    EXPECT_EQ(VSK_FindChildByName(nullptr, "n", DOMNode::ELEMENT_NODE, &untouched), 0);
    // No miss, a null parent included, writes to the out pointer, so it still holds m_root.
    EXPECT_EQ(untouched, m_root);
}

TEST_F(XMLQuery, FindChildByNamespaceComparesUriAndLocalName) {
    DOMNode* found = nullptr;
    ASSERT_EQ(VSK_FindChildByNameNS(m_root, "urn:p", "n", DOMNode::ELEMENT_NODE, &found), 1);
    EXPECT_EQ(VSK_ToUTF8(found->getNodeName()), "p:n");
    // An empty URI matches only the element with no namespace, and a qualified name given as the
    // local name matches nothing.
    ASSERT_EQ(VSK_FindChildByNameNS(m_root, "", "n", DOMNode::ELEMENT_NODE, &found), 1);
    EXPECT_EQ(VSK_ToUTF8(found->getNodeName()), "n");
    EXPECT_EQ(VSK_FindChildByNameNS(m_root, "urn:q", "n", DOMNode::ELEMENT_NODE, &found), 0);
    EXPECT_EQ(VSK_FindChildByNameNS(m_root, "urn:p", "p:n", DOMNode::ELEMENT_NODE, &found), 0);
}

TEST_F(XMLQuery, ChildTextConcatenatesTextOfEveryMatchingChild) {
    std::string out = "stale";
    // Text nodes on both sides of a comment, then a later sibling of the same name;
    // text inside grandchildren and CDATA sections is not text-node data.
    EXPECT_EQ(VSK_GetChildText(m_root, "n", out), 1);
    // Text comes from the first n (ab, cd) and the second (ef); the last n adds nothing because
    // its content is CDATA, and 'stale' is overwritten, not appended to.
    EXPECT_EQ(out, "abcdef");
    EXPECT_EQ(VSK_GetChildText(m_root, "m", out), 1);
    EXPECT_EQ(out, "x");
    // A matching element with no text still returns 0 and clears the output.
    EXPECT_EQ(VSK_GetChildText(m_root, "empty", out), 0);
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_EQ(VSK_GetChildText(m_root, "missing", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(VSK_GetChildText(nullptr, "n", out), 0);

    EXPECT_EQ(VSK_GetChildTextNS(m_root, "urn:p", "n", out), 1);
    EXPECT_EQ(out, "ns");
    EXPECT_EQ(VSK_GetChildTextNS(m_root, "", "n", out), 1);
    EXPECT_EQ(out, "abcdef");
}

TEST_F(XMLQuery, TextAndElementChildren) {
    DOMNode* n = nullptr;
    ASSERT_EQ(VSK_FindChildByName(m_root, "n", DOMNode::ELEMENT_NODE, &n), 1);
    std::string out = "stale";
    EXPECT_EQ(VSK_GetText(static_cast<DOMElement*>(n), out), 1);
    EXPECT_EQ(out, "abcd");
    // Only the element's own text nodes count; r has none, so the result is 0 with an empty
    // string.
    EXPECT_EQ(VSK_GetText(m_root, out), 0);
    EXPECT_EQ(out, "");

    EXPECT_EQ(VSK_HasElementChild(m_root), 1);
    EXPECT_EQ(VSK_HasElementChild(n), 0);
    EXPECT_EQ(VSK_HasElementChild(nullptr), 0);
}

TEST_F(XMLQuery, Attributes) {
    std::string out = "stale";
    VSK_GetAttribute(m_root, "a", out);
    EXPECT_EQ(out, "1");
    VSK_GetAttribute(m_root, "p:a", out);
    EXPECT_EQ(out, "2");
    VSK_GetAttribute(m_root, "missing", out);
    EXPECT_EQ(out, "");
    // The namespace form finds p:a by URI and local name; an empty URI finds the unprefixed a.
    VSK_GetAttributeNS(m_root, "urn:p", "a", out);
    EXPECT_EQ(out, "2");
    VSK_GetAttributeNS(m_root, "", "a", out);
    EXPECT_EQ(out, "1");
    out = "stale";
    VSK_GetAttribute(nullptr, "a", out);
    // A null element still clears the output.
    EXPECT_EQ(out, "");
}

TEST_F(XMLQuery, ChildrenByNameFilterSelectsByLocalNameAndOptionalUri) {
    const auto walk = [&](const DOMNodeFilter& filter) {
        std::vector<std::string> names;
        // createTreeWalker takes a non-const filter, hence the const_cast.
        DOMTreeWalker* walker = m_doc->createTreeWalker(m_root, DOMNodeFilter::SHOW_ELEMENT,
                                                         const_cast<DOMNodeFilter*>(&filter), true);
        for (DOMNode* node = walker->firstChild(); node; node = walker->nextSibling())
            names.push_back(VSK_ToUTF8(node->getNodeName()));
        walker->release();
        return names;
    };
    // Without a URI the filter takes every element whose local name is n, whatever its namespace;
    // an empty URI takes only elements with no namespace.
    EXPECT_EQ(walk(ChildrenByName_Filter(u"n")), (std::vector<std::string>{"n", "p:n", "n", "n"}));
    EXPECT_EQ(walk(ChildrenByName_Filter(u"n", u"urn:p")), (std::vector<std::string>{"p:n"}));
    EXPECT_EQ(walk(ChildrenByName_Filter(u"n", u"")), (std::vector<std::string>{"n", "n", "n"}));

    const ChildrenByName_Filter filter(u"n");
    // A null node, like any node that does not match, gets FILTER_SKIP rather than FILTER_REJECT.
    EXPECT_EQ(filter.acceptNode(nullptr), DOMNodeFilter::FILTER_SKIP);
    EXPECT_EQ(filter.acceptNode(m_root), DOMNodeFilter::FILTER_SKIP);
}
