/*
 * Checks the get-info visitor, which walks TestSchema's getRoot against a query document and
 * builds a separate answer document from the values and lists. SetUp fills the provider values and
 * actions list, and each test may add more values before querying. The query helper parses the
 * XML, runs one walk, and copies status, message and detail into fixture fields for the checks. A
 * successful walk is compared as printed XML. A failed one returns empty text and is judged by
 * status, message id, parameters and the element paths named in the detail.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSchema.h"
#include "infodoc/XMLSchemaGetInfoVisitor.h"
#include "platform/DUXException.h"
#include "vsk/provider.h"

using namespace infodoctest;

namespace {

class GetInfoTest : public ::testing::Test {
protected:
    // Runs before each test, so tests only add the values their own cases need.
    void SetUp() override { publishProviderValues(values, lists); }

    // Runs a query; returns the printed answer, or "" on failure.
    std::string query(const std::string& xml) {
        vsk::DOMDocumentPtr document = parse(xml);
        XMLSchemaGetInfoVisitor visitor(document.get(), values, lists);
        schema.getRoot.accept(visitor);
        status = visitor.status();
        message = visitor.message();
        detail = visitor.detailText();
        // The answer is printed only on status 0, so "" marks failure. An empty but successful
        // answer prints as "<getInfoDocument/>", which keeps the two apart.
        return status == 0 ? VSK_NodeToString(visitor.answerDocument()) : std::string();
    }
    static std::string doc(const std::string& body) { return "<getInfoDocument>" + body + "</getInfoDocument>"; }

    TestSchema schema;
    XMLSchemaValues values;
    XMLSchemaLists lists;
    int32_t status = 0;
    CCryptoMessage message;
    std::string detail;
};

TEST_F(GetInfoTest, WrongRootIsRefusedWithTheQuerysPaths) {
    EXPECT_EQ("", query("<setInfoDocument><provider/></setInfoDocument>"));
    EXPECT_EQ(VSK_E_CRYPTO, status);
    EXPECT_EQ(0x9572906Du, message.getId());
    EXPECT_EQ(std::vector<std::string>{"getInfoDocument"}, message.getParameters());
    // The detail names the path down to the query's first element, "setInfoDocument/provider".
    EXPECT_EQ("This document was not of the proper type (which is 'getInfoDocument') for the get info call: "
              "setInfoDocument/provider",
              detail);
    // A set-info document sent as a query: its passwords stay out of the detail.
    EXPECT_EQ("", query("<setInfoDocument><csk><password><value>Zq7!Query-1</value></password></csk>"
                        "</setInfoDocument>"));
    EXPECT_EQ("This document was not of the proper type (which is 'getInfoDocument') for the get info call: "
              "setInfoDocument/csk/password/value",
              detail);
}

TEST_F(GetInfoTest, AnswersWhatTheQueryNames) {
    // Values and lists are set for one of each kind of node (plain property, container and list),
    // so every case below shows its kind.
    values["productLocale"] = "en";
    values["dispURI"] = "http://disp";
    values["CAFEnabled"] = "true";
    values["keySort"] = "RSA";
    lists["confList"] = {{{"confAlg", "AES-256"}}, {{"confAlg", "3DES"}}};
    lists["peerUris"] = {{{"peerUri", "http://peer"}}};
    struct Case {
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {"", "<getInfoDocument/>"},
        {"<provider/>",
         "<getInfoDocument><provider><version>2.0</version><type>Persistent</type><name>OpenSSL_libcrypto</name>"
         "</provider></getInfoDocument>"},
        // A container is answered whole, whatever the query names inside it.
        {"<provider><version/></provider>",
         "<getInfoDocument><provider><version>2.0</version><type>Persistent</type><name>OpenSSL_libcrypto</name>"
         "</provider></getInfoDocument>"},
        {"<productLocale/>", "<getInfoDocument><productLocale>en</productLocale></getInfoDocument>"},
        // Never set: no element, and the question is consumed.
        {"<csk><file/></csk>", "<getInfoDocument><csk><password/></csk></getInfoDocument>"},
        {"<qopInfo/>",
         "<getInfoDocument><qopInfo><sort>RSA</sort><confAlgs><confAlg>AES-256</confAlg><confAlg>3DES</confAlg>"
         "</confAlgs><digestAlgs/></qopInfo></getInfoDocument>"},
        {"<configuration/>",
         "<getInfoDocument><configuration><dispURI>http://disp</dispURI><peerURIs><peerURI>http://peer</peerURI>"
         "</peerURIs></configuration></getInfoDocument>"},
        {"<configuration/><configuration/>",
         "<getInfoDocument><configuration><dispURI>http://disp</dispURI><peerURIs><peerURI>http://peer</peerURI>"
         "</peerURIs></configuration><configuration><CAFEnabled>true</CAFEnabled></configuration>"
         "</getInfoDocument>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.answer, query(doc(c.body))) << detail;
        EXPECT_EQ(0, status);
    }
}

TEST_F(GetInfoTest, UnsetPropertyAnswersNothingButSucceeds) {
    // Neither set_action nor dispURI has a value in this test: nothing is printed, yet status
    // stays 0.
    EXPECT_EQ("<getInfoDocument/>", query(doc("<action/><dispURI/>")));
    EXPECT_EQ(0, status) << detail;
}

TEST_F(GetInfoTest, ActionsListAnswersAllActionsInOrder) {
    std::string expected = "<getInfoDocument><actions>";
    for (const std::string& name : actionNames()) expected += "<action>" + name + "</action>";
    expected += "</actions></getInfoDocument>";
    // The expected text is built from actionNames itself, so it follows the order
    // publishProviderValues used.
    EXPECT_EQ(expected, query(doc("<actions/>")));
}

TEST_F(GetInfoTest, UnknownQueryElementIsRefused) {
    // provider alone would be answerable, but the unknown bogus/x fails the whole query and no
    // answer comes back. The detail names the deepest unknown path.
    EXPECT_EQ("", query(doc("<provider/><bogus><x/></bogus>")));
    EXPECT_EQ(VSK_E_CRYPTO, status);
    EXPECT_EQ(0x957F16AAu, message.getId());
    EXPECT_EQ("This document contains the elements that were not recognized by the get info call: "
              "getInfoDocument/bogus/x",
              detail);
}

TEST_F(GetInfoTest, CallersQueryIsNotModified) {
    vsk::DOMDocumentPtr document = parse(doc("<provider/><actions/>"));
    XMLSchemaGetInfoVisitor visitor(document.get(), values, lists);
    schema.getRoot.accept(visitor);
    EXPECT_EQ(0, visitor.status());
    // The answer goes to a separate document, so the caller's query prints exactly as it was
    // parsed.
    EXPECT_EQ(doc("<provider/><actions/>"), VSK_NodeToString(document.get()));
}

TEST_F(GetInfoTest, ListInsideAListIsAnAssertion) {
    // A bare root with one list nested in another, built here because TestSchema has no such
    // nesting.
    XMLSchemaDocument root("getInfoDocument");
    XMLSchemaMultiContainer* outer = newMultiContainer("outers", "outer", "outerList");
    outer->addChild(newMultiContainer("inners", "inner", "innerList"));
    root.addChild(outer);
    vsk::DOMDocumentPtr document = parse(doc("<outers/>"));
    XMLSchemaGetInfoVisitor visitor(document.get(), values, lists);
    try {
        root.accept(visitor);
        // Reached only if accept returns without throwing.
        FAIL() << "no assertion";
    } catch (const DUXAssertError& e) {
        // The exception carries the text of the failed DUX_ASSERT.
        EXPECT_EQ("DUX_ASSERT(! m_bSavingMultiContainerContents);", e.getText());
    }
}

}  // namespace
