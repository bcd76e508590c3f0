// A description's settings struct, filled after every set-info walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "action/ActionDescription.h"
#include "action/OpenSSLProviderAction.h"

namespace {

class SettingsAction : public OpenSSLProviderAction {
public:
    struct Settings {
        std::string version;
        std::string mode;
        vsk::SecretSetting password;
        std::string blocksize;
    };

    static const vsk::ActionDescription& description() {
        static const vsk::ActionDescription d = [] {
            vsk::ActionDescription d;
            d.name = "SettingsTest";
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

    SettingsAction() : OpenSSLProviderAction(nullptr, &std::malloc, description()) { useSettings(settings); }
    int32_t protectData(ProviderBuffer*, ProviderBuffer*, char**) override { return VSK_E_NOT_IMPLEMENTED; }
    int32_t unprotectData(ProviderBuffer*, ProviderBuffer*, char**) override { return VSK_E_NOT_IMPLEMENTED; }

    Settings settings;
};

struct Reply {
    int32_t status;
    std::string error;
};

Reply set(SettingsAction& action, const std::string& body) {
    char* error = nullptr;
    const std::string document = "<setInfoDocument>" + body + "</setInfoDocument>";
    Reply reply{action.setInfoDocument(document.c_str(), &error), error ? error : ""};
    std::free(error);
    return reply;
}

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
    EXPECT_EQ(get(fresh, "<level/>"), "<getInfoDocument/>");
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

}  // namespace
