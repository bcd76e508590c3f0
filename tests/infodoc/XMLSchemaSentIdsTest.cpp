// The set-info walk notes which settings a document held, in the same walk
// that stores and consumes them: the answer must be the one a separate walk
// of the untouched document gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSchema.h"
#include "infodoc/XMLSchemaFindPropertiesVisitor.h"
#include "infodoc/XMLSchemaSetInfoVisitor.h"

using namespace infodoctest;

namespace {

TEST(XMLSchemaSentIdsTest, OneWalkNotesWhatASeparateWalkOfTheUntouchedDocumentFinds) {
    const char* bodies[] = {
        "",
        "<csk><file>a</file><password><encrypted/></password></csk><productLocale/>",
        "<identities><identity><encryption><subject>s</subject></encryption></identity></identities>",
        "<dispURI>top</dispURI><CAFEnabled>true</CAFEnabled>",
        // One configuration element feeding both containers.
        "<configuration><dispURI>d</dispURI><CAFEnabled>true</CAFEnabled>"
        "<CAFValidDomains><CAFValidDomain>a</CAFValidDomain></CAFValidDomains></configuration>",
        // The first configuration element is used up by the first container;
        // a separate walk finds nothing of the second container in it.
        "<configuration><dispURI>d</dispURI></configuration>"
        "<configuration><CAFValidDomains><CAFValidDomain>a</CAFValidDomain></CAFValidDomains></configuration>",
        "<configuration><peerURIs><peerURI>p</peerURI></peerURIs></configuration>"
        "<CAFValidDomains><CAFValidDomain>a</CAFValidDomain></CAFValidDomains>",
        "<configuration><CAFEnabled>false</CAFEnabled></configuration>"
        "<configuration><peerURIs><peerURI>p</peerURI></peerURIs></configuration>",
        "<qopInfo><digestAlgs><digestAlg>SHA256</digestAlg></digestAlgs></qopInfo><unknown/>",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        TestSchema schema;
        const std::string text = std::string("<setInfoDocument>") + body + "</setInfoDocument>";
        vsk::DOMDocumentPtr untouched = parse(text);
        vsk::DOMDocumentPtr consumed = parse(text);
        ASSERT_TRUE(untouched && consumed);
        XMLSchemaFindPropertiesVisitor find(untouched.get());
        schema.setRoot.accept(find);

        XMLSchemaValues values;
        XMLSchemaLists lists;
        XMLSchemaSetInfoVisitor walk(consumed.get(), values, lists, XMLSchemaSetInfoVisitor::Consume{});
        schema.setRoot.accept(walk);
        EXPECT_EQ(walk.sentIds(), find.foundIds());
    }
}

}  // namespace
