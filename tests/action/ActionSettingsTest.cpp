// A description's settings struct, filled after every set-info walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "action/ActionDescription.h"
#include "action/OpenSSLProviderAction.h"
#include "action/SharedSettings.h"

namespace {

// Minimal action whose description declares four settings. protectData and unprotectData only
// return VSK_E_NOT_IMPLEMENTED, so a test exercises nothing but the set-info and get-info walks
// over `settings`.
class SettingsAction : public OpenSSLProviderAction {
public:
    // Each field is the target of a member pointer in description(). `password` is a
    // vsk::SecretSetting, which the tests read through get() and empty() rather than as a plain
    // string.
    struct Settings {
        std::string version;
        std::string mode;
        vsk::SecretSetting password;
        std::string blocksize;
    };

    // Built once in a function-local static, which C++ initialises only once even across threads,
    // so every SettingsAction shares one description object for the whole process.
    static const vsk::ActionDescription& description() {
        static const vsk::ActionDescription d = [] {
            vsk::ActionDescription d;
            d.name = "SettingsTest";
            // Each entry gives the element path, the id, the member pointer, a label, and
            // optionally allowed values, a default and whether a later document may change it.
            // "info/blocksize" is a nested path, sent as <info><blocksize>. The refusal cases rely
            // on level being walked before mode.
            d.settings = {
                vsk::setting("level", "version", &Settings::version, "token version").allow({"1", "2"}).byDefault("1"),
                vsk::setting("mode", "mode", &Settings::mode, "a free value").mayReset(),
                vsk::setting("secret", "secret", &Settings::password, "a password"),
                vsk::setting("info/blocksize", "blocksize", &Settings::blocksize, "nested").mayReset(),
            };
            return d;
        }();
        return d;
    }

    // useSettings runs in the constructor body, so `settings` is already constructed even though
    // it is declared after the base. std::malloc is the allocator handed to the base, which is why
    // the helpers below release returned strings with std::free.
    SettingsAction() : OpenSSLProviderAction(nullptr, &std::malloc, description()) { useSettings(settings); }
    int32_t protectData(ProviderBuffer*, ProviderBuffer*, char**) override { return VSK_E_NOT_IMPLEMENTED; }
    int32_t unprotectData(ProviderBuffer*, ProviderBuffer*, char**) override { return VSK_E_NOT_IMPLEMENTED; }

    Settings settings;
};

// Outcome of one set-info call: the status, plus the error document copied out of its buffer, or
// empty when none was returned.
struct Reply {
    int32_t status;
    std::string error;
};

// Wraps `body` in the setInfoDocument root. It copies the error text before freeing the buffer,
// and a null error becomes "".
Reply set(SettingsAction& action, const std::string& body) {
    char* error = nullptr;
    const std::string document = "<setInfoDocument>" + body + "</setInfoDocument>";
    Reply reply{action.setInfoDocument(document.c_str(), &error), error ? error : ""};
    std::free(error);
    return reply;
}

// Wraps `body` in a getInfoDocument query and checks the status with a non-fatal EXPECT, so the
// caller still gets whatever text came back. Both buffers are freed whatever the outcome.
std::string get(SettingsAction& action, const std::string& body) {
    char* result = nullptr;
    char* error = nullptr;
    const std::string query = "<getInfoDocument>" + body + "</getInfoDocument>";
    EXPECT_EQ(action.getInfoDocument(query.c_str(), &result, &error), 0);
    std::string text = result ? result : "";
    std::free(result);
    std::free(error);
    return text;
}

// An empty document leaves the byDefault value "1" and an empty mode. The second document shows
// that surrounding spaces are trimmed (" cbc " is stored as "cbc") and that a nested path reaches
// its field.
TEST(ActionSettingsTest, DefaultsUntilSentThenTheSentValues) {
    SettingsAction action;
    ASSERT_EQ(set(action, "").status, 0);
    EXPECT_EQ(action.settings.version, "1");
    EXPECT_EQ(action.settings.mode, "");
    EXPECT_TRUE(action.settings.password.empty());

    ASSERT_EQ(set(action, "<level>2</level><mode> cbc </mode><secret>pw</secret><info><blocksize>16</blocksize>"
                          "</info>").status,
              0);
    EXPECT_EQ(action.settings.version, "2");
    EXPECT_EQ(action.settings.mode, "cbc");
    EXPECT_EQ(action.settings.password.get(), "pw");
    EXPECT_EQ(action.settings.blocksize, "16");
    // The default is the struct's, never answered as if sent; a secret is never answered.
    SettingsAction fresh;
    // An action that was never sent a level answers with an empty root, even though its struct
    // holds the default.
    EXPECT_EQ(get(fresh, "<level/>"), "<getInfoDocument/>");
    // The secret is asked for alongside level, but only level comes back, and "pw" appears nowhere
    // in the answer.
    const std::string answer = get(action, "<secret/><level/>");
    EXPECT_NE(answer.find("<level>2</level>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("pw"), std::string::npos) << answer;
}

TEST(ActionSettingsTest, RefusedDocumentsKeepWhatTheWalkStoredBeforeTheFailure) {
    const struct {
        const char* body;
        int32_t status;
        const char* message;
        // What the struct holds afterwards; the walk goes in schema order.
        const char* version;
        const char* mode;
    } cases[] = {
        // Not an allowed value: refused with the element named, the value not.
        {"<mode>a</mode><level>3</level>", -13, "VSK-95757270: ", "1", ""},
        {"<mode>b</mode><level>2</level><level>1</level>", -13, "VSK-957F16AA: ", "2", "b"},
        {"<mode>c</mode><bogus/>", -13, "VSK-957F16AA: ", "1", "c"},
    };
    // A new action for each case, so every case starts from the defaults. The error text must name
    // the failure but never echo the refused value 3.
    for (const auto& c : cases) {
        SettingsAction action;
        const Reply reply = set(action, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_NE(reply.error.find(c.message), std::string::npos) << c.body << " -> " << reply.error;
        EXPECT_EQ(reply.error.find(">3<"), std::string::npos) << reply.error;
        EXPECT_EQ(action.settings.mode, c.mode) << c.body;
        EXPECT_EQ(action.settings.version, c.version) << c.body;
    }
    // Fixed once set.
    SettingsAction action;
    ASSERT_EQ(set(action, "<level>2</level>").status, 0);
    const Reply again = set(action, "<level>1</level>");
    EXPECT_EQ(again.status, VSK_E_PROPERTY_RESET);
    EXPECT_NE(again.error.find("VSK-957A6096: "), std::string::npos) << again.error;
    EXPECT_EQ(action.settings.version, "2");
}

// Each shared setting's path leads to its id in the shared schema.
TEST(ActionSettingsTest, EverySharedSettingIsSetAtItsPath) {
    // Turns each shared path into nested elements. For example, "a/b" yields name "a" with begin
    // moving to 2, then find gives npos, end becomes 3 and the name is "b". begin becomes 4, which
    // is greater than 3, so the loop stops, leaving "<a><b>" and "</b></a>".
    for (const vsk::SettingDescription& d : vsk::sharedSettingDescriptions()) {
        SCOPED_TRACE(d.path);
        std::string open, close;
        size_t begin = 0;
        while (begin <= d.path.size()) {
            size_t end = d.path.find('/', begin);
            if (end == std::string::npos) end = d.path.size();
            const std::string name = d.path.substr(begin, end - begin);
            open += "<" + name + ">";
            close = "</" + name + ">" + close;
            begin = end + 1;
        }
        SettingsAction action;
        // The value "v-" plus the id is distinct for each setting, so reading it back at that id
        // proves the path reached that id and no other.
        const Reply reply = set(action, open + "v-" + d.id + close);
        ASSERT_EQ(reply.status, 0) << reply.error;
        const InfoDocumentHandler& handler = action.getHandler();
        // A setting that belongs to a list is read as item 0 of its list id. Any other setting is
        // read as a plain value.
        EXPECT_EQ(d.listId.empty() ? handler.value(d.id) : handler.valueAt(d.id, 0, d.listId), "v-" + d.id);
    }
}

// One document fills every shared group. Booleans and numbers stay strings ("true", "30").
// Repeated elements (digestAlg, ca, peerURI) become vector items in document order, and a property
// an item does not send stays empty.
TEST(ActionSettingsTest, SharedSettingsAreTypedFieldsAndListsOfItems) {
    SettingsAction action;
    ASSERT_EQ(set(action,
                  "<qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg><digestAlg>SHA-1</digestAlg></digestAlgs>"
                  "<confAlgs><confAlg>AES-128-CBC</confAlg></confAlgs></qopInfo>"
                  "<identities><identity><encryption><subject>CN=e</subject><keyInfo><password><value>ep</value>"
                  "</password></keyInfo></encryption><signing><file>s.pem</file></signing></identity></identities>"
                  "<csk><file>csk.store</file><cached>true</cached><lifetime>30</lifetime>"
                  "<password><value>cp</value><encrypted>false</encrypted></password></csk>"
                  "<caInfo><ca><file>a.p12</file><keyInfo><password><value>ap</value></password></keyInfo></ca>"
                  "<ca><subject>CN=b</subject><certs>certs</certs></ca></caInfo>"
                  "<autoCA><password><value>xp</value></password><uri><value>https://ca</value></uri></autoCA>"
                  "<productLocale>de</productLocale>"
                  "<configuration><dispURI>http://cm</dispURI><peerURIs><peerURI>http://p1</peerURI>"
                  "<peerURI>http://p2</peerURI></peerURIs><usingThirdPartyCA>true</usingThirdPartyCA>"
                  "</configuration>"
                  "<PDFEncryptionInfo><algorithm>RC4</algorithm><keylength>40</keylength></PDFEncryptionInfo>")
                  .status,
              0);
    // `s` is a reference to the action's shared settings, so the checks after the second set see
    // the updated values through it.
    const vsk::SharedSettings& s = action.sharedSettings();
    EXPECT_EQ(s.digestAlgs, (std::vector<std::string>{"SHA-256", "SHA-1"}));
    EXPECT_EQ(s.confAlgs, (std::vector<std::string>{"AES-128-CBC"}));
    ASSERT_EQ(s.identities.size(), 1u);
    EXPECT_EQ(s.identities[0].encryptionSubject, "CN=e");
    EXPECT_EQ(s.identities[0].encryptionKeyPassword.get(), "ep");
    EXPECT_EQ(s.identities[0].signingCertFile, "s.pem");
    EXPECT_EQ(s.identities[0].signingSubject, "");
    EXPECT_EQ(s.cskFile, "csk.store");
    EXPECT_EQ(s.cskCached, "true");
    EXPECT_EQ(s.cskLifetime, "30");
    EXPECT_EQ(s.cskPassword.get(), "cp");
    EXPECT_EQ(s.cskPasswordEncrypted, "false");
    ASSERT_EQ(s.caList.size(), 2u);
    EXPECT_EQ(s.caList[0].file, "a.p12");
    EXPECT_EQ(s.caList[0].password.get(), "ap");
    EXPECT_EQ(s.caList[1].subject, "CN=b");
    EXPECT_EQ(s.caList[1].certsDirectory, "certs");
    EXPECT_TRUE(s.caList[1].password.empty());
    EXPECT_EQ(s.autoCaPassword.get(), "xp");
    EXPECT_EQ(s.autoCaUrl, "https://ca");
    EXPECT_EQ(s.productLocale, "de");
    EXPECT_EQ(s.dispURI, "http://cm");
    EXPECT_EQ(s.peerUris, (std::vector<std::string>{"http://p1", "http://p2"}));
    EXPECT_EQ(s.usingThirdPartyCA, "true");
    EXPECT_EQ(s.pdfAlgorithm, "RC4");
    EXPECT_EQ(s.pdfKeylength, "40");

    // A resettable list sent again holds as many items as it was sent with;
    // a property an item leaves out keeps what was stored for it. The rest stays.
    ASSERT_EQ(set(action, "<caInfo><ca><file>c.p12</file></ca></caInfo>").status, 0);
    // Resending caInfo with one ca shrinks the list from two items to one. Item 0's password,
    // which this document leaves out, still matches what the handler stored for caPassword at
    // index 0. Groups the document does not mention (identities, csk) are untouched.
    ASSERT_EQ(s.caList.size(), 1u);
    EXPECT_EQ(s.caList[0].file, "c.p12");
    EXPECT_EQ(s.caList[0].password.get(), action.getHandler().valueAt("caPassword", 0, "caList"));
    EXPECT_EQ(s.identities.size(), 1u);
    EXPECT_EQ(s.cskPassword.get(), "cp");
}

}  // namespace
