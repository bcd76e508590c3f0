// The set-info walk notes which settings a document held, in the same walk
// that stores them: a list counts as a whole, a setting sent empty counts,
// and a container whose same-named sibling an earlier container used up holds
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSchema.h"
#include "infodoc/XMLSchemaSetInfoVisitor.h"

using namespace infodoctest;

namespace {

TEST(XMLSchemaSentIdsTest, OneWalkNotesEverySettingTheDocumentHeld) {
    struct Case {
        const char* body;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"", {}},
        {"<csk><file>a</file><password><encrypted/></password></csk><productLocale/>",
         {"CSKFile", "CSKPasswordEncrypted", "productLocale"}},
        // What a list's items hold is not noted.
        {"<identities><identity><encryption><subject>s</subject></encryption></identity></identities>",
         {"identities"}},
        {"<csk><file>a</file><password><encrypted/></password></csk><productLocale/>"
         "<identities><identity><encryption><subject>s</subject></encryption></identity></identities>"
         "<dispURI>top</dispURI>",
         {"identities", "CSKFile", "CSKPasswordEncrypted", "productLocale", "dispURI"}},
        {"<dispURI>top</dispURI><CAFEnabled>true</CAFEnabled>", {"dispURI", "CAFEnabled"}},
        // One configuration element feeding both containers.
        {"<configuration><dispURI>d</dispURI><CAFEnabled>true</CAFEnabled>"
         "<CAFValidDomains><CAFValidDomain>a</CAFValidDomain></CAFValidDomains></configuration>",
         {"dispURI", "CAFEnabled"}},
        // The first configuration element is used up by the first container:
        // the second container finds nothing of its own in it, whatever the
        // second element holds.
        {"<configuration><dispURI>d</dispURI></configuration>"
         "<configuration><CAFEnabled>true</CAFEnabled></configuration>",
         {"dispURI"}},
        {"<configuration><peerURIs><peerURI>p</peerURI></peerURIs></configuration>"
         "<CAFValidDomains><CAFValidDomain>a</CAFValidDomain></CAFValidDomains>",
         {"peerUris"}},
        {"<configuration><CAFEnabled>false</CAFEnabled></configuration>"
         "<configuration><peerURIs><peerURI>p</peerURI></peerURIs></configuration>",
         {"CAFEnabled"}},
        {"<qopInfo><digestAlgs><digestAlg>SHA256</digestAlg></digestAlgs></qopInfo><unknown/>", {"digestList"}},
        // Schema order, not document order.
        {"<action>Hash</action><productLocale>de</productLocale><csk><cached>true</cached><file>f</file></csk>",
         {"CSKFile", "CSKCached", "productLocale", "set_action"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TestSchema schema;
        vsk::DOMDocumentPtr document = parse(std::string("<setInfoDocument>") + c.body + "</setInfoDocument>");
        ASSERT_TRUE(document);
        XMLSchemaValues values;
        XMLSchemaLists lists;
        XMLSchemaSetInfoVisitor walk(document.get(), values, lists);
        schema.setRoot.accept(walk);
        EXPECT_EQ(c.sent, walk.sentIds());
    }
}

}  // namespace
