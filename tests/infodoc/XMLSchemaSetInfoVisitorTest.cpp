/*
 * Drives XMLSchemaSetInfoVisitor over parsed setInfoDocument XML. Each test checks the status,
 * message and detail text the visitor leaves, and the values and list items it stores. The fixture
 * keeps one TestSchema, one XMLSchemaValues and one XMLSchemaLists for the whole test, so a second
 * apply sees what the first one stored; the reset and list-shrinking tests depend on this. Each
 * apply parses a new document, walks the schema's setRoot with a new visitor, and copies the
 * outcome into fixture fields before that visitor is destroyed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSchema.h"
#include "infodoc/XMLSchemaSetInfoVisitor.h"
#include "platform/DUXException.h"
#include "vsk/provider.h"

using namespace infodoctest;

namespace {

class SetInfoTest : public ::testing::Test {
protected:
    // Applies one document the way the handler does and returns the status.
    int32_t apply(const std::string& xml) {
        // The visitor gets only the raw pointer, so the parsed document is kept alive in this
        // scope for the whole walk.
        vsk::DOMDocumentPtr document = parse(xml);
        XMLSchemaSetInfoVisitor visitor(document.get(), values, lists);
        // The schema drives the walk, not the document. Properties are visited in schema order,
        // and that order decides which bad value is reported first.
        schema.setRoot.accept(visitor);
        // Message and detail are copied out because the visitor is destroyed on return. Each later
        // apply overwrites them.
        message = visitor.message();
        detail = visitor.detailText();
        return visitor.status();
    }
    // Wraps a body in the root element that the set info call accepts.
    static std::string doc(const std::string& body) { return "<setInfoDocument>" + body + "</setInfoDocument>"; }

    TestSchema schema;
    // values maps property ids to scalar text. lists maps a list id to one map per item. Both
    // persist across apply calls within a test.
    XMLSchemaValues values;
    XMLSchemaLists lists;
    CCryptoMessage message;
    std::string detail;
};

// A root other than setInfoDocument is refused before any property is read, so values stays empty.
// The only message parameter is the expected root name.
TEST_F(SetInfoTest, WrongRootIsRefused) {
    EXPECT_EQ(VSK_E_CRYPTO, apply("<getInfoDocument><productLocale>de</productLocale></getInfoDocument>"));
    EXPECT_EQ(0x9572906Du, message.getId());
    EXPECT_EQ(std::vector<std::string>{"setInfoDocument"}, message.getParameters());
    EXPECT_EQ("The passed document was not of the proper type for the set info call (which is "
              "'setInfoDocument').",
              detail);
    EXPECT_TRUE(values.empty());
}

// An unknown element is reported by its slash-joined path from the root. The call still fails, but
// csk/file, which was recognised, stays stored.
TEST_F(SetInfoTest, UnknownElementIsRefusedByItsPath) {
    EXPECT_EQ(VSK_E_CRYPTO, apply(doc("<csk><file>store.dat</file><bogus a=\"1\">x</bogus></csk>")));
    EXPECT_EQ(0x957F16AAu, message.getId());
    EXPECT_EQ("This document contains the elements that were not recognized by the set info call: "
              "setInfoDocument/csk/bogus",
              detail);
    // What was recognised before the end is stored all the same.
    EXPECT_EQ("store.dat", values["CSKFile"]);
}

TEST_F(SetInfoTest, NothingIsLookedForInsideAMissingNestedContainer) {
    // "value" belongs to csk/password, which is absent: it is left over.
    EXPECT_EQ(VSK_E_CRYPTO, apply(doc("<csk><value>secret</value></csk>")));
    EXPECT_EQ(0x957F16AAu, message.getId());
    EXPECT_EQ(0u, values.count("CSKPassword"));
}

// A non-resettable property that already holds a non-empty value refuses a second set, even to the
// same text, and keeps the first value. The parameter is the element name, not the property id.
TEST_F(SetInfoTest, NonResettablePropertyCannotBeSetTwice) {
    ASSERT_EQ(0, apply(doc("<csk><file>a.dat</file></csk>")));
    EXPECT_EQ(VSK_E_PROPERTY_RESET, apply(doc("<csk><file>a.dat</file></csk>")));
    EXPECT_EQ(0x957A6096u, message.getId());
    EXPECT_EQ(std::vector<std::string>{"file"}, message.getParameters());
    EXPECT_EQ("The property 'file' cannot be reset within the same session.", detail);
    EXPECT_EQ("a.dat", values["CSKFile"]);
}

// An empty element stores an empty string without marking the property as set, so b.dat is
// accepted later. sort is resettable, so A becomes B.
TEST_F(SetInfoTest, EmptyValueDoesNotCountAsSetAndResettableOnesMayChange) {
    ASSERT_EQ(0, apply(doc("<csk><file/></csk><qopInfo><sort>A</sort></qopInfo>")));
    EXPECT_EQ("", values["CSKFile"]);
    ASSERT_EQ(0, apply(doc("<csk><file>b.dat</file></csk><qopInfo><sort>B</sort></qopInfo>")));
    EXPECT_EQ("b.dat", values["CSKFile"]);
    EXPECT_EQ("B", values["keySort"]);
}

TEST_F(SetInfoTest, TheFirstBadValueInSchemaOrderWinsAndStopsTheWalk) {
    ASSERT_EQ(0, apply(doc("<csk><file>a.dat</file></csk>")));
    // The document names the bad action first, but the schema reads csk
    // before productLocale and action: the reset is reported, and nothing
    // after it in schema order is stored.
    EXPECT_EQ(VSK_E_PROPERTY_RESET,
              apply(doc("<action>Bogus</action><productLocale>de</productLocale><csk><file>b.dat</file></csk>")));
    EXPECT_EQ(0x957A6096u, message.getId());
    EXPECT_EQ("a.dat", values["CSKFile"]);
    EXPECT_EQ(0u, values.count("productLocale"));

    // Without the reset, the bad action is reported after productLocale was stored.
    EXPECT_EQ(VSK_E_CRYPTO, apply(doc("<action>Bogus</action><productLocale>de</productLocale>")));
    EXPECT_EQ(0x95757270u, message.getId());
    EXPECT_EQ("de", values["productLocale"]);
}

// Allowed values are compared exactly, including case and whitespace, before trimming. So " Sign"
// and "sign" both fail. productLocale has no allowed list and is stored with its spaces and
// newline trimmed.
TEST_F(SetInfoTest, AllowedValuesAreCheckedBeforeTrimming) {
    struct Case {
        std::string body;
        int32_t status;
        std::string id;
        std::string stored;
    };
    const Case cases[] = {
        {"<action>CSKHMAC</action>", 0, "set_action", "CSKHMAC"},
        {"<action> Sign</action>", VSK_E_CRYPTO, "set_action", ""},
        {"<action>sign</action>", VSK_E_CRYPTO, "set_action", ""},
        {"<productLocale>  de_DE \n</productLocale>", 0, "productLocale", "de_DE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // values is cleared for each case so that a value stored by an earlier case cannot satisfy
        // the check. operator[] gives an empty string for ids that were never stored.
        values.clear();
        EXPECT_EQ(c.status, apply(doc(c.body)));
        EXPECT_EQ(c.stored, values[c.id]);
        if (c.status != 0) {
            EXPECT_EQ(0x95757270u, message.getId());
            EXPECT_EQ(std::vector<std::string>{"action"}, message.getParameters());
            std::string expected = "The property 'action' can only be set to one of the following values: Sign, "
                                   "Encrypt, SignAndEncrypt, BasicEncrypt";
            EXPECT_EQ(expected, detail.substr(0, expected.size()));
            // Only the start of the allowed list and its last 31 characters are pinned. 31 is the
            // length of ", CipherStream, PasswordEncrypt".
            EXPECT_EQ(", CipherStream, PasswordEncrypt", detail.substr(detail.size() - 31));
        }
    }
}

// Each identity element becomes one map in lists["identities"], keyed by property id; for example,
// encryption/keyInfo/password/value maps to encrIdentityKeyPassword. withFile leaves out the file
// element so the shrink step can see what a reused item keeps.
TEST_F(SetInfoTest, ListsShrinkAndRemainingItemsKeepTheirValues) {
    auto identity = [](const std::string& n, bool withFile) {
        return "<identity><encryption><subject>CN=" + n + "</subject>" +
               (withFile ? "<file>" + n + ".pem</file>" : std::string()) +
               "<keyInfo><password><value>pw" + n + "</value></password></keyInfo></encryption>"
               "<signing><subject>CN=s" + n + "</subject></signing></identity>";
    };
    ASSERT_EQ(0, apply(doc("<identities>" + identity("a", true) + identity("b", true) + identity("c", true) +
                           "</identities><configuration><peerURIs><peerURI> http://one </peerURI>"
                           "<peerURI>http://two</peerURI></peerURIs></configuration>")))
        << detail;
    ASSERT_EQ(3u, lists["identities"].size());
    EXPECT_EQ("CN=a", lists["identities"][0]["encrIdentitySubject"]);
    EXPECT_EQ("b.pem", lists["identities"][1]["encrIdentityCertFile"]);
    EXPECT_EQ("pwc", lists["identities"][2]["encrIdentityKeyPassword"]);
    EXPECT_EQ("CN=sc", lists["identities"][2]["signIdentitySubject"]);
    ASSERT_EQ(2u, lists["peerUris"].size());
    EXPECT_EQ("http://one", lists["peerUris"][0]["peerUri"]);
    EXPECT_EQ("http://two", lists["peerUris"][1]["peerUri"]);
    // List item properties are not also written into values.
    EXPECT_EQ(0u, values.count("encrIdentitySubject"));

    // A single item shrinks identities to one entry. That entry keeps a.pem, left over from the
    // earlier first item, because the new item has no file element. peerUris keeps its two items
    // because this document has no configuration element.
    ASSERT_EQ(0, apply(doc("<identities>" + identity("x", false) + "</identities>"))) << detail;
    ASSERT_EQ(1u, lists["identities"].size());
    EXPECT_EQ("CN=x", lists["identities"][0]["encrIdentitySubject"]);
    EXPECT_EQ("a.pem", lists["identities"][0]["encrIdentityCertFile"]);
    EXPECT_EQ(2u, lists["peerUris"].size());

    // An empty identities element empties the list rather than leaving it unchanged.
    ASSERT_EQ(0, apply(doc("<identities/>")));
    EXPECT_EQ(0u, lists["identities"].size());
}

// An unknown child inside a list item and an unknown sibling of the items are both reported,
// comma-separated, in document order.
TEST_F(SetInfoTest, UnknownElementInsideAListItemIsRefused) {
    EXPECT_EQ(VSK_E_CRYPTO, apply(doc("<configuration><peerURIs><peerURI>http://a</peerURI>"
                                      "<peerURI><host>b</host></peerURI><other/></peerURIs></configuration>")));
    EXPECT_EQ("This document contains the elements that were not recognized by the set info call: "
              "setInfoDocument/configuration/peerURIs/peerURI/host, setInfoDocument/configuration/peerURIs/other",
              detail);
}

// Misspelled password elements: their names are reported, never their text
// or attributes (the detail goes to the trace log).
TEST_F(SetInfoTest, UnknownElementTextNeverReachesTheDetail) {
    const std::string secret = "Zq7!Misspelled-4242";
    struct Case {
        std::string body, paths;
    } cases[] = {
        {"<encryptionPassword>" + secret + "</encryptionPassword>", "setInfoDocument/encryptionPassword"},
        {"<configuration><Value>" + secret + "</Value></configuration>", "setInfoDocument/configuration/Value"},
        {"<csk><password><Value pw=\"" + secret + "\"/></password></csk>", "setInfoDocument/csk/password/Value"},
        {"<csk><value>" + secret + "<x>" + secret + "</x></value></csk>", "setInfoDocument/csk/value/x"},
    };
    // The secret is placed as element text, as an attribute value, and as text next to an unknown
    // child. In the last case value itself is known, so only its child x is left over and
    // reported.
    for (const Case& c : cases) {
        EXPECT_EQ(VSK_E_CRYPTO, apply(doc(c.body))) << c.body;
        EXPECT_EQ("This document contains the elements that were not recognized by the set info call: " + c.paths,
                  detail);
        EXPECT_EQ(std::string::npos, detail.find("Zq7!")) << detail;
    }
    // Many leftovers: the first ones, then an ellipsis.
    std::string many;
    // Forty unknown siblings are added. The detail lists the first 32 paths (u0 to u31), then ",
    // ...", so u32 and later never appear.
    for (int i = 0; i < 40; ++i) many += "<u" + std::to_string(i) + ">" + secret + "</u" + std::to_string(i) + ">";
    EXPECT_EQ(VSK_E_CRYPTO, apply(doc(many)));
    EXPECT_NE(std::string::npos, detail.find("setInfoDocument/u31, ..."));
    EXPECT_EQ(std::string::npos, detail.find("u32"));
    EXPECT_EQ(std::string::npos, detail.find("Zq7!"));
}

// Top-level dispURI and file are matched by name. file resolves to encrIdentityCertFile, not
// CSKFile, and creates no identities list entry.
TEST_F(SetInfoTest, TopLevelElementsAreTakenByTheFirstPropertyOfThatName) {
    ASSERT_EQ(0, apply(doc("<dispURI>http://disp/p2pd</dispURI><file>/certs/encr.pem</file>"))) << detail;
    EXPECT_EQ("http://disp/p2pd", values["dispURI"]);
    EXPECT_EQ("/certs/encr.pem", values["encrIdentityCertFile"]);
    EXPECT_EQ(0u, values.count("CSKFile"));
    EXPECT_EQ(0u, lists.count("identities"));
}

// Within configuration, CAFEnabled and dispURI are matched by properties from two different
// containers in one walk.
TEST_F(SetInfoTest, TwoContainersShareOneElementInTurn) {
    ASSERT_EQ(0, apply(doc("<configuration><CAFEnabled>true</CAFEnabled><dispURI>d</dispURI></configuration>")))
        << detail;
    EXPECT_EQ("d", values["dispURI"]);
    EXPECT_EQ("true", values["CAFEnabled"]);
}

// The visitor is run by hand so the same DOM can be serialised before and after the walk. The walk
// covers matched, list and unknown elements, and must leave the DOM's text equal to the input
// string.
TEST_F(SetInfoTest, CallersDocumentIsNotModified) {
    const std::string xml = doc("<csk><file>a</file></csk><identities><identity><encryption><subject>s</subject>"
                                "</encryption></identity></identities><unknown/>");
    vsk::DOMDocumentPtr document = parse(xml);
    const std::string before = VSK_NodeToString(document.get());
    XMLSchemaSetInfoVisitor visitor(document.get(), values, lists);
    schema.setRoot.accept(visitor);
    EXPECT_EQ(VSK_E_CRYPTO, visitor.status());
    EXPECT_EQ(before, VSK_NodeToString(document.get()));
    EXPECT_EQ(xml, before);
}

// A multi-container nested inside another is refused by an assertion raised while the outer list's
// items are read. The test matches the assertion's exact text.
TEST_F(SetInfoTest, ListInsideAListIsAnAssertion) {
    XMLSchemaDocument root("setInfoDocument");
    XMLSchemaMultiContainer* outer = newMultiContainer("outers", "outer", "outerList");
    outer->addChild(newMultiContainer("inners", "inner", "innerList"));
    root.addChild(outer);
    vsk::DOMDocumentPtr document = parse(doc("<outers><outer/></outers>"));
    XMLSchemaSetInfoVisitor visitor(document.get(), values, lists);
    try {
        root.accept(visitor);
        FAIL() << "no assertion";
    } catch (const DUXAssertError& e) {
        EXPECT_EQ("DUX_ASSERT(! m_bReadingMultiContainerContents);", e.getText());
    }
}

}  // namespace
