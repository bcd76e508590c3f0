// vskctl: a command-line host and admin tool for the provider.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ProviderHost.h"
#include "CskCommands.h"
#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "platform/AtomicOutputFile.h"
#include "codec/VSKBase64.h"

namespace {

void usage() {
    std::fputs(
        "usage: vskctl [--provider LIB] COMMAND ...\n"
        "commands:\n"
        "  info      load the provider, open a session and print its self-description\n"
        "  run       --set-info DOC.xml [--set-info DOC2.xml ...] [--get-info QUERY.xml]\n"
        "            [--protect|--unprotect] [--in FILE|-] [--in2 FILE] [--out FILE|-] [--base64]\n"
        "            drive any action through the C table (--base64: inputs are base64 text,\n"
        "            the output is written as base64)\n"
        "  demo      walk through the typical requests in a throwaway installation\n"
        "  csk       create|rotate --file F [PASSWORD] [--cipher NAME] [--force (rotate)]\n"
        "            | list --file F [PASSWORD] [--lifetime DAYS]\n"
        "  keystore  create --file F [PASSWORD] --subject DN [--ca-pem OUT] | list --file F [PASSWORD]\n"
        "            | rollover --file F [PASSWORD]\n",
        stderr);
    std::fputs(PasswordInput::kUsage, stderr);
}

int commandInfo(ProviderHost& host) {
    std::printf("provider library: %s\n", host.libraryPath().c_str());
    std::printf("GetInterface(0x200): 17 slots\n");
    if (!initialiseProvider(host.table())) return 1;
    std::printf("ProviderInitialize: status 0 (VSK_S_OK)\n");
    HostSession session(host.table());
    std::printf("ProviderOpenSession: %s\n", describeFailure(session.openStatus(), nullptr).c_str());
    if (!session.isOpen()) return 1;
    std::string result, error;
    int32_t status = session.getInfo("<getInfoDocument><provider/><actions/></getInfoDocument>", &result, &error);
    std::printf("ProviderGetInfoDocument: %s\n", describeFailure(status, error.c_str()).c_str());
    if (status != VSK_S_OK) return 1;
    std::printf("provider: %s %s (%s)\n", elementText(result, "name").c_str(), elementText(result, "version").c_str(),
                elementText(result, "type").c_str());
    std::vector<std::string> actions = elementTexts(result, "action");
    std::printf("actions (%zu):\n", actions.size());
    for (const auto& a : actions) std::printf("  %s\n", a.c_str());
    return 0;
}

bool readInput(const std::string& name, std::string& out) {
    if (name == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int commandRun(ProviderHost& host, const std::vector<std::string>& args) {
    std::vector<std::string> setInfo;
    std::string getInfo, inName = "-", in2Name, outName = "-";
    enum { None, Protect, Unprotect } operation = None;
    bool base64 = false, haveIn2 = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= args.size()) return false;
            target = args[++i];
            return true;
        };
        std::string v;
        if (a == "--set-info" && value(v)) setInfo.push_back(v);
        else if (a == "--get-info" && value(getInfo)) continue;
        else if (a == "--protect") operation = Protect;
        else if (a == "--unprotect") operation = Unprotect;
        else if (a == "--in" && value(inName)) continue;
        else if (a == "--in2" && value(in2Name)) haveIn2 = true;
        else if (a == "--out" && value(outName)) continue;
        else if (a == "--base64") base64 = true;
        else {
            std::fprintf(stderr, "vskctl run: unexpected argument %s\n", a.c_str());
            return 2;
        }
    }
    if (setInfo.empty() && getInfo.empty()) {
        std::fputs("vskctl run: give at least one --set-info or --get-info document\n", stderr);
        return 2;
    }
    if (!initialiseProvider(host.table())) return 1;
    HostSession session(host.table());
    if (!session.isOpen()) {
        std::fprintf(stderr, "vskctl: ProviderOpenSession failed: %s\n",
                     describeFailure(session.openStatus(), nullptr).c_str());
        return 1;
    }
    for (const auto& name : setInfo) {
        std::string doc, error;
        if (!readInput(name, doc)) {
            std::fprintf(stderr, "vskctl run: cannot read %s\n", name.c_str());
            return 1;
        }
        int32_t status = session.setInfo(doc, &error);
        if (status != VSK_S_OK) {
            std::fprintf(stderr, "vskctl run: set-info %s failed: %s\n", name.c_str(),
                         describeFailure(status, error.c_str()).c_str());
            return 1;
        }
    }
    if (!getInfo.empty()) {
        std::string query, result, error;
        if (!readInput(getInfo, query)) {
            std::fprintf(stderr, "vskctl run: cannot read %s\n", getInfo.c_str());
            return 1;
        }
        int32_t status = session.getInfo(query, &result, &error);
        if (status != VSK_S_OK) {
            std::fprintf(stderr, "vskctl run: get-info failed: %s\n", describeFailure(status, error.c_str()).c_str());
            return 1;
        }
        std::printf("%s\n", result.c_str());
    }
    if (operation == None) return 0;

    auto load = [&](const std::string& name, std::string& data) {
        if (!readInput(name, data)) {
            std::fprintf(stderr, "vskctl run: cannot read %s\n", name.c_str());
            return false;
        }
        if (!base64) return true;
        std::vector<uint8_t> bytes;
        if (!VSKBase64::decode(data, bytes)) {
            std::fprintf(stderr, "vskctl run: %s is not base64\n", name.c_str());
            return false;
        }
        data.assign(bytes.begin(), bytes.end());
        return true;
    };
    std::string input, second, output, error;
    if (!load(inName, input)) return 1;
    if (haveIn2 && !load(in2Name, second)) return 1;
    int32_t status = operation == Protect ? session.protect(input, &output, &error)
                                          : session.unprotect(input, &output, &error, haveIn2 ? &second : nullptr);
    if (status != VSK_S_OK) {
        std::fprintf(stderr, "vskctl run: %s failed: %s\n", operation == Protect ? "protect" : "unprotect",
                     describeFailure(status, error.c_str()).c_str());
        return 1;
    }
    if (base64) output = VSKBase64::encode(output) + "\n";
    if (outName == "-") {
        std::fwrite(output.data(), 1, output.size(), stdout);
    } else {
        // Often decrypted data: private, complete or not there at all, never through a link.
        AtomicOutputFile out;
        if (!out.open(outName) || !out.write(output.data(), output.size()) || !out.commit()) {
            std::fprintf(stderr, "vskctl run: cannot write %s: %s\n", outName.c_str(),
                         out.getLastErrorMessage().c_str());
            return 1;
        }
    }
    return 0;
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
    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());

    // Admin commands work on files and need no loaded provider.
    if (command == "keystore" || command == "csk") {
        // Only what the operator typed is visible to others: the demo's own
        // calls pass --password without a warning.
        for (const std::string& a : rest) {
            if (a == "--password") {
                std::fputs(PasswordInput::kWarning, stderr);
                break;
            }
        }
    }
    if (command == "keystore") return commandKeystore(rest);
    if (command == "csk") return commandCsk(rest);

    ProviderHost host;
    std::string error;
    if (!host.load(library, error)) {
        std::fprintf(stderr, "vskctl: %s\n", error.c_str());
        return 1;
    }
    if (command == "info") return commandInfo(host);
    if (command == "run") return commandRun(host, rest);
    if (command == "demo") return commandDemo(host, rest);
    usage();
    return 2;
}
