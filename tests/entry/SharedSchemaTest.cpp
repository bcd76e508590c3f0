// The settings every action shares, each sent twice in one session: which
// may be set again and which are fixed once set. Only the schema and the
// handler are exercised; no configuration step runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "TestSupport.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "infodoc/XMLSchemaVisitor.h"
#include "action/OpenSSLProviderAction.h"

namespace {

class SchemaOnlyAction : public OpenSSLProviderAction {
public:
    // Builds the action with a null first argument and std::malloc for the base; the tests here
    // release every error text with std::free.
    SchemaOnlyAction() : OpenSSLProviderAction(nullptr, &std::malloc) {}
    // Protecting and unprotecting just report VSK_E_NOT_IMPLEMENTED; the tests in this file call
    // neither, only setInfoDocument and the handler.
    int32_t protectData(ProviderBuffer*, ProviderBuffer*, char**) override { return VSK_E_NOT_IMPLEMENTED; }
    int32_t unprotectData(ProviderBuffer*, ProviderBuffer*, char**) override { return VSK_E_NOT_IMPLEMENTED; }
    using OpenSSLProviderAction::setInfoRoot;
};

// Collects the id of every property of a schema tree.
class PropertyIds : public XMLSchemaVisitor {
public:
    // The start and end hooks do nothing, so only visitProperty leaves a trace of the walk.
    void visitMultiStart(const XMLSchemaMultiContainer&) override {}
    void visitContainerStart(const XMLSchemaContainer&) override {}
    void visitDocumentStart(const XMLSchemaDocument&) override {}
    void visitMultiEnd(const XMLSchemaMultiContainer&) override {}
    void visitContainerEnd(const XMLSchemaContainer&) override {}
    void visitDocumentEnd(const XMLSchemaDocument&) override {}
    // A set, so a property id met twice in the tree counts once.
    void visitProperty(const XMLSchemaProperty& property) override { ids.insert(property.getId()); }
    std::set<std::string> ids;
};

// One row per property of the shared schema, with what it takes to send a value for it and read it
// back.
struct Setting {
    const char* id;
    const char* listId;    // the list holding it, or null for a single value
    const char* fragment;  // the document body; "@" stands for the value (or the items of a list)
    const char* itemName;  // the element of one list item
    // True when a second document in the same session may replace the value; false rows must be
    // refused with VSK_E_PROPERTY_RESET and keep their first value.
    bool resettable;
};

// In the order of the schema.
const Setting kSettings[] = {
    {"keySort", nullptr, "<qopInfo><sort>@</sort></qopInfo>", nullptr, true},
    {"confAlg", "confList", "<qopInfo><confAlgs>@</confAlgs></qopInfo>", "confAlg", true},
    {"digestAlg", "digestList", "<qopInfo><digestAlgs>@</digestAlgs></qopInfo>", "digestAlg", true},
    {"cipherSuite", "cipherSuites", "<qopInfo><cipherSuites>@</cipherSuites></qopInfo>", "cipherSuite", true},
    {"keyAlg", "keyList", "<qopInfo><keyAlgs>@</keyAlgs></qopInfo>", "keyAlg", true},
    {"sigAlg", "sigList", "<qopInfo><sigAlgs>@</sigAlgs></qopInfo>", "sigAlg", true},
    {"encrIdentitySubject", "identities", "<identities><identity><encryption><subject>@</subject></encryption>"
     "</identity></identities>", nullptr, true},
    {"encrIdentityCertFile", "identities", "<identities><identity><encryption><file>@</file></encryption>"
     "</identity></identities>", nullptr, true},
    {"encrIdentityFormat", "identities", "<identities><identity><encryption><format>@</format></encryption>"
     "</identity></identities>", nullptr, true},
    {"encrIdentityX509Data", "identities", "<identities><identity><encryption><x509Data>@</x509Data></encryption>"
     "</identity></identities>", nullptr, true},
    {"encrIdentityKeyFile", "identities", "<identities><identity><encryption><keyInfo><file>@</file></keyInfo>"
     "</encryption></identity></identities>", nullptr, true},
    {"encrIdentityKeyFormat", "identities", "<identities><identity><encryption><keyInfo><format>@</format>"
     "</keyInfo></encryption></identity></identities>", nullptr, true},
    {"encrIdentityKeyPassword", "identities", "<identities><identity><encryption><keyInfo><password><value>@"
     "</value></password></keyInfo></encryption></identity></identities>", nullptr, true},
    {"encrIdentityKeyPasswordEncrypted", "identities", "<identities><identity><encryption><keyInfo><password>"
     "<encrypted>@</encrypted></password></keyInfo></encryption></identity></identities>", nullptr, true},
    {"signIdentitySubject", "identities", "<identities><identity><signing><subject>@</subject></signing>"
     "</identity></identities>", nullptr, true},
    {"signIdentityCertFile", "identities", "<identities><identity><signing><file>@</file></signing>"
     "</identity></identities>", nullptr, true},
    {"signIdentityFormat", "identities", "<identities><identity><signing><format>@</format></signing>"
     "</identity></identities>", nullptr, true},
    {"signIdentityX509Data", "identities", "<identities><identity><signing><x509Data>@</x509Data></signing>"
     "</identity></identities>", nullptr, true},
    {"signIdentityKeyFile", "identities", "<identities><identity><signing><keyInfo><file>@</file></keyInfo>"
     "</signing></identity></identities>", nullptr, true},
    {"signIdentityKeyFormat", "identities", "<identities><identity><signing><keyInfo><format>@</format>"
     "</keyInfo></signing></identity></identities>", nullptr, true},
    {"signIdentityKeyPassword", "identities", "<identities><identity><signing><keyInfo><password><value>@"
     "</value></password></keyInfo></signing></identity></identities>", nullptr, true},
    {"signIdentityKeyPasswordEncrypted", "identities", "<identities><identity><signing><keyInfo><password>"
     "<encrypted>@</encrypted></password></keyInfo></signing></identity></identities>", nullptr, true},
    {"CSKFile", nullptr, "<csk><file>@</file></csk>", nullptr, false},
    {"CSKCached", nullptr, "<csk><cached>@</cached></csk>", nullptr, false},
    {"CSKLifetime", nullptr, "<csk><lifetime>@</lifetime></csk>", nullptr, false},
    {"CSKPassword", nullptr, "<csk><password><value>@</value></password></csk>", nullptr, false},
    {"CSKPasswordEncrypted", nullptr, "<csk><password><encrypted>@</encrypted></password></csk>", nullptr, false},
    {"caCertSubject", "caList", "<caInfo><ca><subject>@</subject></ca></caInfo>", nullptr, true},
    {"caCertFile", "caList", "<caInfo><ca><file>@</file></ca></caInfo>", nullptr, true},
    {"sslCertsDirectory", "caList", "<caInfo><ca><certs>@</certs></ca></caInfo>", nullptr, true},
    {"caCertX509Data", "caList", "<caInfo><ca><x509Data>@</x509Data></ca></caInfo>", nullptr, true},
    {"caPassword", "caList", "<caInfo><ca><keyInfo><password><value>@</value></password></keyInfo></ca></caInfo>",
     nullptr, true},
    {"caPasswordEncrypted", "caList",
     "<caInfo><ca><keyInfo><password><encrypted>@</encrypted></password></keyInfo></ca></caInfo>", nullptr, true},
    {"autoCaPass", nullptr, "<autoCA><password><value>@</value></password></autoCA>", nullptr, false},
    {"autoCaPassEncrypted", nullptr, "<autoCA><password><encrypted>@</encrypted></password></autoCA>", nullptr,
     false},
    {"autoCaUrl", nullptr, "<autoCA><uri><value>@</value></uri></autoCA>", nullptr, false},
    {"productLocale", nullptr, "<productLocale>@</productLocale>", nullptr, false},
    {"dispURI", nullptr, "<configuration><dispURI>@</dispURI></configuration>", nullptr, false},
    {"enableSecureUserCapabilitiesCache", nullptr,
     "<configuration><EnableSecureUserCapabilitiesCache>@</EnableSecureUserCapabilitiesCache></configuration>",
     nullptr, false},
    {"peerUri", "peerUris", "<configuration><peerURIs>@</peerURIs></configuration>", "peerURI", true},
    {"usingThirdPartyCA", nullptr, "<configuration><usingThirdPartyCA>@</usingThirdPartyCA></configuration>",
     nullptr, false},
    {"PDFAlgorithm", nullptr, "<PDFEncryptionInfo><algorithm>@</algorithm></PDFEncryptionInfo>", nullptr, false},
    {"PDFKeylength", nullptr, "<PDFEncryptionInfo><keylength>@</keylength></PDFEncryptionInfo>", nullptr, false},
    {"CAFEnabled", nullptr, "<configuration><CAFEnabled>@</CAFEnabled></configuration>", nullptr, false},
    {"CAFValidDomain", "CAFValidDomains", "<configuration><CAFValidDomains>@</CAFValidDomains></configuration>",
     "CAFValidDomain", true},
    {"set_action", nullptr, "<action>@</action>", nullptr, false},
};

// The document carrying `values`: one item each for a repeated item element,
// otherwise the single value in place.
std::string document(const Setting& s, const std::vector<std::string>& values) {
    std::string body;
    // With an item element each value is wrapped: confAlg with {"one","two"} gives
    // "<confAlg>one</confAlg><confAlg>two</confAlg>". Without one the values are joined as they
    // are, so {"one"} gives "one".
    for (const std::string& value : values)
        body += s.itemName ? "<" + std::string(s.itemName) + ">" + value + "</" + s.itemName + ">" : value;
    std::string fragment = s.fragment;
    // Every fragment holds exactly one '@'. Without one, find gives npos and replace throws
    // std::out_of_range.
    fragment.replace(fragment.find('@'), 1, body);
    return "<setInfoDocument>" + fragment + "</setInfoDocument>";
}

std::vector<std::string> stored(InfoDocumentHandler& handler, const Setting& s) {
    // A single value comes back as a one-element vector, so it compares directly against `first`
    // and `second`.
    if (!s.listId) return {handler.value(s.id)};
    std::vector<std::string> items;
    // Rows such as encrIdentitySubject have a list but no item element. Their document carries one
    // value, so the list is expected to count 1 and give back {"one"}.
    for (size_t i = 0; i < handler.count(s.listId); ++i) items.push_back(handler.valueAt(s.id, i, s.listId));
    return items;
}

TEST(SharedSchemaTest, EverySettingSentTwiceIsTakenOrRefusedAsDeclared) {
    // Created once and kept alive for every row and for the final walk of the schema.
    vsktest::TempInstall install;
    std::set<std::string> covered;
    for (const Setting& s : kSettings) {
        // Names the row in every failure message, since all rows share one test body.
        SCOPED_TRACE(s.id);
        // Gathers the table's ids for the comparison with the schema at the end.
        covered.insert(s.id);
        // A new action per row, so each row's first document is the first that session sees and no
        // earlier row's fixed value can cause a refusal.
        SchemaOnlyAction action;
        // The action row is sent the action names "Hash" and then "Sign" instead of free text.
        const bool isAction = std::string(s.id) == "set_action";
        // Repeated items may change their number; a single value only its text.
        const std::vector<std::string> first = isAction ? std::vector<std::string>{"Hash"}
                                               : s.itemName ? std::vector<std::string>{"one", "two"}
                                                            : std::vector<std::string>{"one"};
        // The second send differs from the first in text and, for item lists, in count: two items
        // become three.
        const std::vector<std::string> second = isAction ? std::vector<std::string>{"Sign"}
                                                : s.itemName ? std::vector<std::string>{"three", "four", "five"}
                                                             : std::vector<std::string>{"two"};
        // The same pointer takes the error text of every call in the row; each text is released
        // with std::free once it has been read.
        char* error = nullptr;
        const int32_t firstStatus = action.setInfoDocument(document(s, first).c_str(), &error);
        EXPECT_EQ(firstStatus, 0) << (error ? error : "");
        std::free(error);
        // If the first send fails, the stored value and the reset check mean nothing, so the row
        // stops here after its failure.
        if (firstStatus != 0) continue;
        // The first send must round-trip exactly, item order included.
        EXPECT_EQ(stored(action.getHandler(), s), first);

        const int32_t status = action.setInfoDocument(document(s, second).c_str(), &error);
        // The text is copied before it is freed, so both branches below can still print it.
        const std::string errorText = error ? error : "";
        std::free(error);
        if (s.resettable) {
            EXPECT_EQ(status, 0) << errorText;
            EXPECT_EQ(stored(action.getHandler(), s), second);
            // Back to fewer items than before.
            if (s.itemName) {
                // The error pointer is null here, so no error text is requested. The list shrinks
                // from three items to one, and no leftover item may remain.
                EXPECT_EQ(action.setInfoDocument(document(s, {"six"}).c_str(), nullptr), 0);
                EXPECT_EQ(stored(action.getHandler(), s), std::vector<std::string>{"six"});
            }
        } else {
            EXPECT_EQ(status, VSK_E_PROPERTY_RESET);
            // Beyond the status, the error text must carry this tag followed by ": ".
            EXPECT_NE(errorText.find("VSK-957A6096: "), std::string::npos) << errorText;
            // A refused send leaves the value from the first send untouched.
            EXPECT_EQ(stored(action.getHandler(), s), first);
        }
    }

    // Every setting of the shared schema has its row.
    SchemaOnlyAction action;
    // Walks the whole schema tree and records each property id.
    PropertyIds all;
    action.setInfoRoot().accept(all);
    // Set equality fails both when the schema has a property with no row and when a row names an
    // id the schema lacks.
    EXPECT_EQ(all.ids, covered);
}

}  // namespace

// A document without the lists of the shared schema, indented or not: the
// text of the root is no list item, and every setting the document holds is
// stored.
TEST(SharedSchemaTest, MissingListsTakeNothingFromAnIndentedDocument) {
    // The gaps are none, a line feed, a line feed with indent, and a CR LF with a tab, placed
    // between every pair of elements.
    for (const char* gap : {"", "\n", "\n  ", "\r\n\t"}) {
        // Printing through gtest shows the gap with its escapes, so the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(gap));
        const std::string g(gap);
        // With "\n" the text starts "<setInfoDocument>\n<productLocale> de
        // </productLocale>\n<configuration>", so the root's text holds only whitespace between its
        // child elements.
        const std::string text = "<setInfoDocument>" + g + "<productLocale> de </productLocale>" + g +
                                 "<configuration>" + g + "<dispURI>x</dispURI>" + g + "</configuration>" + g +
                                 "</setInfoDocument>";
        SchemaOnlyAction action;
        char* error = nullptr;
        EXPECT_EQ(action.setInfoDocument(text.c_str(), &error), 0) << (error ? error : "");
        std::free(error);
        const InfoDocumentHandler& handler = action.getHandler();
        // " de " is expected back as "de": the blanks around a single value are not kept.
        EXPECT_EQ(handler.value("productLocale"), "de");
        EXPECT_EQ(handler.value("dispURI"), "x");
        // The setting that was present is reported as sent, unlike the absent lists below.
        EXPECT_TRUE(handler.wasSent("productLocale"));
        // The root's whitespace must not be taken as an item of any list. Each list is neither
        // marked sent nor holds an item.
        for (const char* list : {"confList", "digestList", "identities", "peerUris"}) {
            EXPECT_FALSE(handler.wasSent(list)) << list;
            EXPECT_EQ(handler.count(list), 0u) << list;
        }
        // An item value the document never carried reads as empty, not as the root's whitespace.
        EXPECT_EQ(handler.value("confAlg"), "");
    }
}
