// vskctl demo: a throwaway installation and the typical requests, step by step.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "VskctlCommands.h"

namespace fs = std::filesystem;

namespace {

// A temporary installation root, removed at the end unless VSK_DEMO_KEEP is set.
class DemoInstall {
public:
    DemoInstall() {
        std::string templ = (fs::temp_directory_path() / "vsk-demo-XXXXXX").string();
        if (mkdtemp(templ.data())) m_root = templ;
        for (const char* dir : {"bin", "configuration", "logs"}) fs::create_directories(fs::path(m_root) / dir);
        setenv("VSK_INSTALL_DIR", m_root.c_str(), 1);
    }
    ~DemoInstall() {
        std::error_code ec;
        if (!std::getenv("VSK_DEMO_KEEP")) fs::remove_all(m_root, ec);
    }
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

void step(const char* what, int32_t status, const std::string& error = std::string()) {
    std::printf("%-58s %s\n", what, describeFailure(status, error.empty() ? nullptr : error.c_str()).c_str());
}

}  // namespace

int commandDemo(ProviderHost& host, const std::vector<std::string>&) {
    DemoInstall install;
    std::printf("== vskctl demo: installation in %s ==\n", install.root().c_str());
    if (!initialiseProvider(host.table())) return 1;
    step("ProviderInitialize", VSK_S_OK);

    HostSession session(host.table());
    step("ProviderOpenSession", session.openStatus());
    if (!session.isOpen()) return 1;

    std::string result, error;
    int32_t status = session.getInfo("<getInfoDocument><provider/><actions/></getInfoDocument>", &result, &error);
    step("get-info on a fresh session: provider and actions", status, error);
    if (status != VSK_S_OK) return 1;
    std::printf("    provider %s %s, %zu actions\n", elementText(result, "name").c_str(),
                elementText(result, "version").c_str(), elementTexts(result, "action").size());

    status = session.setInfo("<setInfoDocument><action>sign</action></setInfoDocument>", &error);
    step("set-info naming an unknown action \"sign\" (refused)", status, error);
    status = session.setInfo("<setInfoDocument><action>BasicDigest</action></setInfoDocument>", &error);
    step("set-info naming a refused action \"BasicDigest\"", status, error);
    status = session.getInfo("<getInfoDocument><unknown/></getInfoDocument>", &result, &error);
    step("get-info with an unknown element (refused)", status, error);
    std::printf("== done ==\n");
    return 0;
}

std::vector<std::string> elementTexts(const std::string& doc, const std::string& name) {
    std::vector<std::string> texts;
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    for (size_t pos = doc.find(open); pos != std::string::npos; pos = doc.find(open, pos)) {
        pos += open.size();
        size_t end = doc.find(close, pos);
        if (end == std::string::npos) break;
        texts.push_back(doc.substr(pos, end - pos));
        pos = end;
    }
    return texts;
}

std::string elementText(const std::string& doc, const std::string& name) {
    auto texts = elementTexts(doc, name);
    return texts.empty() ? std::string() : texts.front();
}
