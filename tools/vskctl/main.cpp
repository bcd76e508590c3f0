// vskctl: a command-line host and admin tool for the provider.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProviderHost.h"

namespace {

void usage() {
    std::fputs(
        "usage: vskctl [--provider LIB] COMMAND\n"
        "commands:\n"
        "  info    load the provider, open a session and print its self-description\n"
        "  demo    walk through the typical requests in a throwaway installation\n",
        stderr);
}

// The texts of every <name>...</name> in a flat answer document.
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

// Loads the provider, initialises it and runs `body` on one open session.
template <class Body>
int withSession(ProviderHost& host, Body&& body) {
    const ProviderInterface& t = host.table();
    char* errorDocument = nullptr;
    int32_t status = t.ProviderInitialize(nullptr, &std::malloc, &errorDocument);
    std::printf("ProviderInitialize: %s\n", describeFailure(status, errorDocument).c_str());
    std::free(errorDocument);
    if (status != VSK_S_OK) return 1;

    ProviderSessionHandle session = nullptr;
    status = t.ProviderOpenSession(&session, &errorDocument);
    std::printf("ProviderOpenSession: %s\n", describeFailure(status, errorDocument).c_str());
    std::free(errorDocument);
    if (status != VSK_S_OK) return 1;

    int rc = body(session);

    status = t.ProviderCloseSession(session, &errorDocument);
    std::printf("ProviderCloseSession: %s\n", describeFailure(status, errorDocument).c_str());
    std::free(errorDocument);
    status = t.ProviderTerminate(nullptr, &errorDocument);
    std::printf("ProviderTerminate: %s\n", describeFailure(status, errorDocument).c_str());
    std::free(errorDocument);
    return rc;
}

int commandInfo(ProviderHost& host) {
    std::printf("provider library: %s\n", host.libraryPath().c_str());
    std::printf("GetInterface(0x200): 17 slots\n");
    return withSession(host, [&](ProviderSessionHandle session) {
        char* result = nullptr;
        char* errorDocument = nullptr;
        int32_t status = host.table().ProviderGetInfoDocument(
            session, "<getInfoDocument><provider/><actions/></getInfoDocument>", &result, &errorDocument);
        std::printf("ProviderGetInfoDocument: %s\n", describeFailure(status, errorDocument).c_str());
        if (result) {
            std::string doc(result);
            std::printf("provider: %s %s (%s)\n", elementText(doc, "name").c_str(), elementText(doc, "version").c_str(),
                        elementText(doc, "type").c_str());
            std::vector<std::string> actions = elementTexts(doc, "action");
            std::printf("actions (%zu):\n", actions.size());
            for (const auto& a : actions) std::printf("  %s\n", a.c_str());
        }
        std::free(result);
        std::free(errorDocument);
        return status == VSK_S_OK ? 0 : 1;
    });
}

int commandDemo(ProviderHost& host) {
    std::printf("== vskctl demo ==\n");
    return commandInfo(host);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string library = ProviderHost::defaultLibraryPath(argv[0]);
    if (args.size() >= 2 && args[0] == "--provider") {
        library = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        usage();
        return 2;
    }
    ProviderHost host;
    std::string error;
    if (!host.load(library, error)) {
        std::fprintf(stderr, "vskctl: %s\n", error.c_str());
        return 1;
    }
    if (args[0] == "info") return commandInfo(host);
    if (args[0] == "demo") return commandDemo(host);
    usage();
    return 2;
}
