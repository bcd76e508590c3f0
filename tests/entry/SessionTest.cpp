// The session and the action base, driven with a small test action so that
// the protocol can be checked before any real action exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/OpenSSLCertManager.h"
#include "action/ActionCatalogue.h"
#include "action/OpenSSLProviderAction.h"
#include "entry/OpenSSLProviderSession.h"

namespace {

// Echoes its input; takes the shared configuration and the CSK settings.
const vsk::ActionDescription& echoDescription() {
    // Built once on the first call by an immediately invoked lambda, so every EchoAction shares
    // one description at a fixed address.
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "Echo";
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        return d;
    }();
    return d;
}

// Records itself in last on each set-info call so that tests can reach the instance the session
// built. Both protect and unprotect copy their input to the output unchanged.
class EchoAction : public OpenSSLProviderAction {
public:
    EchoAction(void* context, ProviderAllocFunction alloc) : OpenSSLProviderAction(context, alloc, echoDescription()) {}
    // SetUp resets this to null before every test, so it stays null unless this test's session
    // built or used an EchoAction.
    static EchoAction* last;

    // Both set-info entry points are overridden because the session may call either one, and each
    // of them records the instance.
    int32_t setInfoDocument(const char* document, char** errorDocument) override {
        last = this;
        return OpenSSLProviderAction::setInfoDocument(document, errorDocument);
    }
    int32_t applySetInfo(xercesc::DOMDocument* parsed, char** errorDocument) override {
        last = this;
        return OpenSSLProviderAction::applySetInfo(parsed, errorDocument);
    }
    int32_t protectData(ProviderBuffer* in, ProviderBuffer* out, char** errorDocument) override {
        // The base class's argument check runs first, and any non-zero status is returned
        // unchanged; an empty input, for example, gives VSK_E_INVALID_DATA in a later test.
        int32_t status = checkProtectArguments(in, out, errorDocument, "EchoAction", "protectData");
        if (status != 0) return status;
        // The input bytes are handed back in out; the test frees out.data with free, matching the
        // malloc allocator the session is given.
        return returnToHost(in->data, in->length, out, errorDocument);
    }
    int32_t unprotectData(ProviderBuffer* in, ProviderBuffer* out, char** errorDocument) override {
        return protectData(in, out, errorDocument);
    }
    using OpenSSLProviderAction::readFile;
};
// Out-of-class definition of the static; it starts at null.
EchoAction* EchoAction::last = nullptr;

// Passes the context and allocator straight to EchoAction.
std::unique_ptr<IOpenSSLProviderImpl> makeEcho(void* context, ProviderAllocFunction alloc) {
    return std::make_unique<EchoAction>(context, alloc);
}

// "Hash" builds the echo action; "BasicDigest" is refused; everything else as the real table.
const ActionFactoryEntry* testLookup(const std::string& name) {
    // Function-local statics give entries with stable addresses that the session can keep after
    // the call returns.
    static const ActionFactoryEntry hash{"Hash", &makeEcho};
    static const ActionFactoryEntry signAndEncrypt{"SignAndEncrypt", &makeEcho};
    if (name == "Hash") return &hash;
    if (name == "SignAndEncrypt") return &signAndEncrypt;
    // Every other name goes to the real factory, so refused names and PDFEncrypt behave as in the
    // product.
    return findActionFactoryEntry(name);
}

std::string doc(const std::string& body) { return "<setInfoDocument>" + body + "</setInfoDocument>"; }

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { EchoAction::last = nullptr; }

    // Turns the error document into a string, empty when there is none, and frees it with free
    // because the session allocates with malloc.
    int32_t set(const std::string& document, std::string* error = nullptr) {
        char* e = nullptr;
        int32_t status = session.setInfoDocument(document.c_str(), &e);
        if (error) *error = e ? e : "";
        std::free(e);
        return status;
    }
    // Handles both the result and the error the same way as set; free on a null pointer does
    // nothing.
    int32_t get(const std::string& query, std::string* result, std::string* error = nullptr) {
        char* r = nullptr;
        char* e = nullptr;
        int32_t status = session.getInfoDocument(query.c_str(), &r, &e);
        if (result) *result = r ? r : "";
        if (error) *error = e ? e : "";
        std::free(r);
        std::free(e);
        return status;
    }
    // ProviderBuffer holds a non-const pointer, hence the cast. result starts zeroed, so freeing
    // its data is harmless when nothing was returned, and the error document is not asked for.
    int32_t protect(const std::string& data, std::string* out) {
        ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())), data.size()};
        ProviderBuffer result{};
        int32_t status = session.protectData(&in, &result, nullptr);
        if (out) *out = std::string(reinterpret_cast<char*>(result.data), result.length);
        std::free(result.data);
        return status;
    }

    // Declared before the session so the temporary install is created before the session and
    // removed after it.
    vsktest::TempInstall install;
    // The session resolves action names through testLookup instead of the real factory.
    OpenSSLProviderSession session{nullptr, &std::malloc, &testLookup};
};

// A fresh session must answer the fixed provider block followed by every advertised action name,
// in order.
TEST_F(SessionTest, FreshSessionAnswersProviderAndTheActionList) {
    std::string result;
    ASSERT_EQ(get("<getInfoDocument><provider/><actions/></getInfoDocument>", &result), 0);
    std::string expected =
        "<getInfoDocument><provider><version>2.0</version><type>Persistent</type><name>OpenSSL_libcrypto</name>"
        "</provider><actions>";
    for (const auto& name : vsk::actionNames()) expected += "<action>" + name + "</action>";
    expected += "</actions></getInfoDocument>";
    EXPECT_EQ(result, expected);
    // There are 22 advertised names, and index 14 is "PDFEncrypt".
    EXPECT_EQ(vsk::actionNames().size(), 22u);
    EXPECT_EQ(vsk::actionNames()[14], "PDFEncrypt");

    // An empty query gets an empty answer document, and get-info never chooses an action.
    ASSERT_EQ(get("<getInfoDocument/>", &result), 0);
    EXPECT_EQ(result, "<getInfoDocument/>");
    EXPECT_FALSE(session.isActionChosen());
}

// Each case must fail, start its error document with the code and message id, and leave no action
// chosen. Wrong case, a leading blank, an action not directly under the root, the wrong root, an
// empty action and broken XML give -13; refused names give -11.
TEST_F(SessionTest, ClassificationFailuresAndRefusalsLeaveTheSessionUnchosen) {
    struct Case {
        const char* document;
        int32_t status;
        const char* message;
    } cases[] = {
        {"<setInfoDocument><action>sign</action></setInfoDocument>", -13, "VSK-95757270: "},
        {"<setInfoDocument><action> Hash</action></setInfoDocument>", -13, "VSK-95757270: "},
        {"<setInfoDocument><x><action>Hash</action></x></setInfoDocument>", -13, "VSK-957D0A12: "},
        {"<getInfoDocument><action>Hash</action></getInfoDocument>", -13, "VSK-9572906D: "},
        {"<setInfoDocument><action/></setInfoDocument>", -13, "VSK-957D0A12: "},
        {"<setInfoDocument><action>Hash</action>", -13, "VSK-95724F3A: "},
        {"<setInfoDocument><action>BasicDigest</action></setInfoDocument>", -11, "VSK-957D0A11: "},
        {"<setInfoDocument><action>XMLSign</action></setInfoDocument>", -11, "VSK-957D0A11: "},
        {"<setInfoDocument><action>BrevondTrustedRequest</action></setInfoDocument>", -11, "VSK-957D0A11: "},
    };
    for (const auto& c : cases) {
        std::string error = "unset";
        EXPECT_EQ(set(c.document, &error), c.status) << c.document;
        EXPECT_EQ(error.rfind("<errorDetail><errorCode>" + std::to_string(c.status) + "</errorCode><errorMessage>" +
                                  c.message,
                              0),
                  0u)
            << c.document << " -> " << error;
        EXPECT_FALSE(session.isActionChosen()) << c.document;
    }
    // e starts as a non-null value, so the check below shows the call replaced it with a real
    // error document.
    char* e = reinterpret_cast<char*>(1);
    EXPECT_EQ(session.setInfoDocument(nullptr, &e), -13);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("VSK-9579329A: "), std::string::npos) << e;
    std::free(e);
    // With no action chosen, protectData is refused with -11.
    EXPECT_EQ(protect("data", nullptr), -11);

    // After a refusal, another name still builds its action.
    ASSERT_EQ(set(doc("<action>Hash</action>")), 0);
    EXPECT_TRUE(session.isActionChosen());
    ASSERT_NE(EchoAction::last, nullptr);
}

// PDFEncrypt goes through the real table, so last staying null shows that the echo action was not
// built for it.
TEST_F(SessionTest, AdvertisedPDFEncryptBuildsTheFirstGenerationPDFAction) {
    ASSERT_NE(findActionFactoryEntry("PDFEncrypt"), nullptr);
    ASSERT_NE(findActionFactoryEntry("PDFEncrypt")->construct, nullptr);
    EXPECT_EQ(set(doc("<action>PDFEncrypt</action><PDFRevision>3</PDFRevision>")), 0);
    EXPECT_TRUE(session.isActionChosen());
    EXPECT_EQ(EchoAction::last, nullptr);
    // Not the staged action: that one is "PDFEncrypt2".
    EXPECT_NE(findActionFactoryEntry("PDFEncrypt"), findActionFactoryEntry("PDFEncrypt2"));
}

// The text on both sides of the comment is joined, so the name is read as "Hash".
TEST_F(SessionTest, ActionTextSplitAroundACommentIsConcatenated) {
    EXPECT_EQ(set(doc("<action>Ha<!-- x -->sh</action>")), 0);
    EXPECT_TRUE(session.isActionChosen());
}

// classifyDocument is static: it returns the action name and the parsed document without building
// an action.
TEST_F(SessionTest, LongerNameIsNotTakenForItsPrefix) {
    std::string name;
    vsk::DOMDocumentPtr parsed;
    ASSERT_TRUE(
        OpenSSLProviderSession::classifyDocument(doc("<action>SignAndEncrypt</action>").c_str(), name, parsed));
    EXPECT_NE(parsed, nullptr);
    EXPECT_EQ(name, "SignAndEncrypt");
    EXPECT_EQ(findActionFactoryEntry("SignAndEncrypt"), findActionFactoryEntry("SignAndEncrypt"));
    // "SignAndEncrypt" and "Sign" have separate factory entries, so a name is never matched by its
    // prefix.
    EXPECT_NE(findActionFactoryEntry("SignAndEncrypt"), findActionFactoryEntry("Sign"));
}

// Once an action is chosen, any further action element is refused with VSK_E_PROPERTY_RESET and a
// message naming 'action', even when the name is the same. The action object is kept.
TEST_F(SessionTest, ChosenActionKeepsItsActionAndRefusesAnotherActionElement) {
    ASSERT_EQ(set(doc("<action>Hash</action>")), 0);
    EchoAction* action = EchoAction::last;
    for (const char* name : {"Sign", "Hash"}) {
        std::string error;
        EXPECT_EQ(set(doc(std::string("<action>") + name + "</action>"), &error), VSK_E_PROPERTY_RESET);
        EXPECT_NE(error.find("VSK-957A6096: "), std::string::npos) << error;
        EXPECT_NE(error.find("'action'"), std::string::npos) << error;
        EXPECT_EQ(session.getAction(), action);
    }
    // Without an action element the document is applied normally.
    EXPECT_EQ(set(doc("<productLocale>de_DE</productLocale>")), 0);
    std::string out;
    EXPECT_EQ(protect("payload", &out), 0);
    EXPECT_EQ(out, "payload");
    // Empty input fails the argument check with VSK_E_INVALID_DATA.
    EXPECT_EQ(protect("", nullptr), VSK_E_INVALID_DATA);
}

// With Hash chosen, the wrong root, an unknown element, two identities and an empty identities
// element give -13. Broken XML gives -1 here, where before an action was chosen it gave -13.
TEST_F(SessionTest, DocumentErrorsCarryTheirMessages) {
    ASSERT_EQ(set(doc("<action>Hash</action>")), 0);
    struct Case {
        const char* document;
        int32_t status;
        const char* message;
    } cases[] = {
        {"<getInfoDocument/>", -13, "VSK-9572906D: "},
        {"<setInfoDocument><bogus>1</bogus></setInfoDocument>", -13, "VSK-957F16AA: "},
        {"<setInfoDocument><identities><identity/><identity/></identities></setInfoDocument>", -13, "VSK-957A9119: "},
        {"<setInfoDocument><identities/></setInfoDocument>", -13, "VSK-9575AA0E: "},
        {"<setInfoDocument><unclosed></setInfoDocument>", -1, "VSK-95724F3A: "},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(set(c.document, &error), c.status) << c.document;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.document << " -> " << error;
    }
    // The unknown element is named by its path in the handler's detail; its text may be a secret.
    InfoDocumentHandler& handler = EchoAction::last->getHandler();
    vsk::DOMDocumentPtr parsed;
    ASSERT_TRUE(handler.parse("<setInfoDocument><bogus>Zq7!1</bogus></setInfoDocument>", parsed));
    std::string detail;
    EXPECT_EQ(handler.applySetInfo(parsed.get(), &detail).code(), -13);
    EXPECT_NE(detail.find(": setInfoDocument/bogus"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("Zq7!1"), std::string::npos) << detail;
}

// The first document has no configuration, so CAF is off. Upper-case TRUE is then expected to
// leave it off.
TEST_F(SessionTest, ConfigurationFlagsAreRecomputedOnEveryDocument) {
    ASSERT_EQ(set(doc("<action>Hash</action>")), 0);
    EchoAction* a = EchoAction::last;
    EXPECT_FALSE(a->isCAFEnabled()) << "a configuration without CAFEnabled turns it off";
    EXPECT_FALSE(a->isSecureUserCapabilitiesCacheEnabled());

    ASSERT_EQ(set(doc("<configuration><CAFEnabled>TRUE</CAFEnabled></configuration>")), 0);
    EXPECT_FALSE(a->isCAFEnabled());
}

// One configuration element feeds both containers: dispURI lands in the handler, while the CAF
// settings and peer URIs land in the action.
TEST_F(SessionTest, OneConfigurationElementFeedsBothContainers) {
    ASSERT_EQ(set(doc("<action>Hash</action><configuration><dispURI>http://cm:9300/p2pd</dispURI>"
                      "<CAFEnabled>true</CAFEnabled><CAFValidDomains><CAFValidDomain>a.example</CAFValidDomain>"
                      "<CAFValidDomain>b.example</CAFValidDomain></CAFValidDomains>"
                      "<peerURIs><peerURI>http://p1</peerURI></peerURIs></configuration>")),
              0);
    EchoAction* a = EchoAction::last;
    EXPECT_TRUE(a->isCAFEnabled());
    EXPECT_EQ(a->getCAFValidDomains(), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(a->getPeerUris(), (std::vector<std::string>{"http://p1"}));
    EXPECT_EQ(a->getHandler().value("dispURI"), "http://cm:9300/p2pd");

    // One configuration query element is answered by the first container only;
    // the CAF values need a second one.
    std::string result;
    ASSERT_EQ(get("<getInfoDocument><configuration/></getInfoDocument>", &result), 0);
    EXPECT_NE(result.find("<dispURI>http://cm:9300/p2pd</dispURI>"), std::string::npos) << result;
    EXPECT_EQ(result.find("CAFEnabled"), std::string::npos) << result;
    // Only the second configuration query element receives the CAF values.
    ASSERT_EQ(get("<getInfoDocument><configuration/><configuration/></getInfoDocument>", &result), 0);
    EXPECT_NE(result.find("<CAFEnabled>true</CAFEnabled>"), std::string::npos) << result;
}

// Writes an empty installation-id file and a CSK store. The document names the store by the
// relative path "../configuration/csk.dat", which must reach the same store.
TEST_F(SessionTest, CSKSettingsReachTheCertificateManagerButPasswordsAreNeverAnswered) {
    vsktest::writeFileText(install.path("configuration/certs/INSTALLID_1234"), "");
    CSKStoreAdmin admin;
    ASSERT_EQ(admin.create(install.path("configuration/csk.dat"), "s3cret-pw"), 0) << admin.getLastErrorText();
    ASSERT_EQ(set(doc("<action>Hash</action><csk><file>../configuration/csk.dat</file><lifetime>30</lifetime>"
                      "<cached>true</cached><password><value>s3cret-pw</value></password></csk>"
                      "<configuration><dispURI>http://cm/p2pd</dispURI></configuration>")),
              0);
    // The installation id is the name of the file written under configuration/certs.
    EXPECT_EQ(EchoAction::last->getInstallationId(), "INSTALLID_1234");
    auto settings = OpenSSLCertManager::getInstance().getSettings();
    EXPECT_TRUE(settings.cskConfigured);
    EXPECT_EQ(settings.cskLifetime, 30);
    EXPECT_TRUE(settings.cskCached);
    EXPECT_EQ(settings.cskInstallationId, "INSTALLID_1234");
    // The CSK must be obtainable once the settings have been applied.
    EXPECT_TRUE(OpenSSLCertManager::getInstance().getCSK());

    std::string result;
    ASSERT_EQ(get("<getInfoDocument><csk/></getInfoDocument>", &result), 0);
    EXPECT_NE(result.find("<lifetime>30</lifetime>"), std::string::npos) << result;
    // The lifetime is answered, but the store password never appears in the answer.
    EXPECT_EQ(result.find("s3cret-pw"), std::string::npos) << result;
}

// Before an action is chosen, a null query, a null result pointer, the wrong root and an unknown
// query element all give -13.
TEST_F(SessionTest, GetInfoNullArgumentsAndBadQueries) {
    char* r = nullptr;
    char* e = nullptr;
    // The initial action reports null arguments with 0x9579329A.
    EXPECT_EQ(session.getInfoDocument(nullptr, &r, &e), -13);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("VSK-9579329A"), std::string::npos);
    std::free(e);
    e = nullptr;
    EXPECT_EQ(session.getInfoDocument("<getInfoDocument/>", nullptr, &e), -13);
    std::free(e);

    std::string error;
    EXPECT_EQ(get("<setInfoDocument/>", nullptr, &error), -13);
    EXPECT_NE(error.find("VSK-9572906D"), std::string::npos);
    EXPECT_EQ(get("<getInfoDocument><nothing/></getInfoDocument>", nullptr, &error), -13);
    EXPECT_NE(error.find("VSK-957F16AA"), std::string::npos);

    // A chosen action checks for nulls first: -1, and the session names the missing argument.
    ASSERT_EQ(set(doc("<action>Hash</action>")), 0);
    e = nullptr;
    // Once an action is chosen, a null query gives -1 instead; with a null error pointer the
    // status is still -1.
    EXPECT_EQ(session.getInfoDocument(nullptr, &r, &e), -1);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("<errorCode>-1</errorCode><errorMessage>VSK-9579329A: "), std::string::npos) << e;
    std::free(e);
    EXPECT_EQ(session.getInfoDocument(nullptr, &r, nullptr), -1);
}

// Empty file gives VSK_E_NO_DATA; a missing file or empty path gives VSK_E_CRYPTO; a null path or
// null output gives VSK_E_FAIL. The bytes, including the embedded NUL, are read unchanged.
TEST_F(SessionTest, ReadFileStatuses) {
    ASSERT_EQ(set(doc("<action>Hash</action>")), 0);
    EchoAction* a = EchoAction::last;
    std::vector<uint8_t> data;
    vsktest::writeFileText(install.path("empty"), "");
    vsktest::writeFileText(install.path("full"), std::string("a\0b", 3));
    EXPECT_EQ(a->readFile(install.path("empty").c_str(), &data), VSK_E_NO_DATA);
    EXPECT_EQ(a->readFile(install.path("missing").c_str(), &data), VSK_E_CRYPTO);
    EXPECT_EQ(a->readFile("", &data), VSK_E_CRYPTO);
    EXPECT_EQ(a->readFile(nullptr, &data), VSK_E_FAIL);
    EXPECT_EQ(a->readFile(install.path("full").c_str(), nullptr), VSK_E_FAIL);
    ASSERT_EQ(a->readFile(install.path("full").c_str(), &data), 0);
    EXPECT_EQ(data, (std::vector<uint8_t>{'a', 0, 'b'}));
}

}  // namespace
