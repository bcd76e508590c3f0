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

#include "CommandLine.h"
#include "CskCommands.h"
#include "JsonText.h"
#include "ProviderHost.h"
#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "platform/AtomicOutputFile.h"
#include "codec/VSKBase64.h"

namespace {

int commandInfo(ProviderHost& host, const ParsedArgs& args) {
    // With --format json, say prints nothing, so stdout carries only the single JSON object built
    // below, and failures are reported on stderr instead.
    const bool json = args.value("format") == "json";
    auto say = [json](const std::string& line) {
        if (!json) std::printf("%s\n", line.c_str());
    };
    say("provider library: " + host.libraryPath());
    say("GetInterface(0x200): 17 slots");
    // No message is printed here in either format; the process just exits 1.
    if (!initialiseProvider(host.table())) return 1;
    say("ProviderInitialize: status 0 (VSK_S_OK)");
    // The session is opened only after initialiseProvider succeeded, and isOpen is checked before
    // any query is sent.
    HostSession session(host.table());
    say("ProviderOpenSession: " + describeFailure(session.openStatus(), nullptr));
    if (!session.isOpen()) {
        if (json) std::fprintf(stderr, "vskctl info: ProviderOpenSession: %s\n",
                               describeFailure(session.openStatus(), nullptr).c_str());
        return 1;
    }
    std::string result, error;
    // The query asks for the provider and actions parts; name, version and type are then read from
    // the answer by element name.
    int32_t status = session.getInfo("<getInfoDocument><provider/><actions/></getInfoDocument>", &result, &error);
    say("ProviderGetInfoDocument: " + describeFailure(status, error.c_str()));
    if (status != VSK_S_OK) {
        if (json) std::fprintf(stderr, "vskctl info: ProviderGetInfoDocument: %s\n",
                               describeFailure(status, error.c_str()).c_str());
        return 1;
    }
    const std::string name = elementText(result, "name"), version = elementText(result, "version"),
                      type = elementText(result, "type");
    // If the answer does not parse, actions is empty, yet the command still exits 0 and prints an
    // empty list.
    std::vector<std::string> actions = elementTexts(result, "action");
    if (json) {
        std::printf("{\"library\": %s, \"provider\": {\"name\": %s, \"version\": %s, \"type\": %s}, \"actions\": [",
                    jsonString(host.libraryPath()).c_str(), jsonString(name).c_str(), jsonString(version).c_str(),
                    jsonString(type).c_str());
        // A separator goes before every element but the first, so actions a and b print as ["a",
        // "b"].
        for (size_t i = 0; i < actions.size(); ++i)
            std::printf("%s%s", i ? ", " : "", jsonString(actions[i]).c_str());
        std::printf("]}\n");
        return 0;
    }
    std::printf("provider: %s %s (%s)\n", name.c_str(), version.c_str(), type.c_str());
    std::printf("actions (%zu):\n", actions.size());
    for (const auto& a : actions) std::printf("  %s\n", a.c_str());
    return 0;
}

// Reads the whole of stdin for "-", otherwise the named file in binary mode; the result reports
// only whether the file could be opened.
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

// Steps run in a fixed order: argument checks (exit 2), session open, each --set-info in the order
// given, one optional --get-info, then at most one protect or unprotect; the first failure exits
// 1.
int commandRun(ProviderHost& host, const ParsedArgs& args) {
    const std::vector<std::string> setInfo = args.values("set-info");
    const std::string getInfo = args.value("get-info"), inName = args.value("in", "-"),
                      in2Name = args.value("in2"), outName = args.value("out", "-");
    const bool haveIn2 = args.has("in2"), base64 = args.has("base64");
    if (args.has("protect") && args.has("unprotect")) {
        std::fputs("vskctl run: give --protect or --unprotect, not both\n", stderr);
        return 2;
    }
    // Both flags were rejected above, so at most one of Protect or Unprotect is chosen.
    enum { None, Protect, Unprotect } operation = args.has("protect") ? Protect
                                                  : args.has("unprotect") ? Unprotect : None;
    // Even a pure protect or unprotect run needs at least one info document.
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
    // Each document is read and applied before the next is read; a failing one stops the run, and
    // documents already applied stay applied.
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
    // Without --protect or --unprotect the command ends after the info documents.
    if (operation == None) return 0;

    // When --base64 is given, each input is decoded before it reaches the provider, and text that
    // does not decode fails the command.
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
    // If an info document was also read from "-", stdin is already at its end, so an --in left at
    // "-" yields empty input.
    if (!load(inName, input)) return 1;
    // --in2 is loaded whenever it is given, but only unprotect receives it; otherwise unprotect
    // gets nullptr.
    if (haveIn2 && !load(in2Name, second)) return 1;
    int32_t status = operation == Protect ? session.protect(input, &output, &error)
                                          : session.unprotect(input, &output, &error, haveIn2 ? &second : nullptr);
    if (status != VSK_S_OK) {
        std::fprintf(stderr, "vskctl run: %s failed: %s\n", operation == Protect ? "protect" : "unprotect",
                     describeFailure(status, error.c_str()).c_str());
        return 1;
    }
    // With --base64 the output is encoded and ends in a newline; raw output is written with no
    // newline added.
    if (base64) output = VSKBase64::encode(output) + "\n";
    if (outName == "-") {
        // fwrite with an explicit size keeps any zero bytes, which the %s at the get-info print
        // would cut off.
        std::fwrite(output.data(), 1, output.size(), stdout);
    } else {
        // Often decrypted data: private, complete or not there at all, never through a link.
        AtomicOutputFile out;
        // The steps short-circuit, so the error message comes from whichever of open, write or
        // commit failed first.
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
    Invocation inv = parseCommandLine(argc, argv);
    // Outcomes other than kRun, such as help or a parse error, end with the exit code the parser
    // chose.
    if (inv.outcome != Invocation::kRun) return inv.exitCode;
    const std::string path = inv.command->path;
    // "keystore create" splits into group "keystore" and verb "create"; a one-word path such as
    // "info" gives group "info" and an empty verb.
    const std::string group = path.substr(0, path.find(' '));
    const std::string verb = path.find(' ') == std::string::npos ? std::string() : path.substr(path.find(' ') + 1);

    if (path == "completion") {
        std::fputs(bashCompletionScript().c_str(), stdout);
        return 0;
    }
    // Admin commands work on files and need no loaded provider. Only what the
    // operator typed is visible to others: the demo's own calls pass
    // --password without a warning.
    if (inv.args.has("password") || inv.args.has("keystore-password") || inv.args.has("ca-password"))
        std::fputs(PasswordInput::kWarning, stderr);
    // Every command dispatched from here to doctor returns before any provider library is loaded.
    if (group == "keystore") return commandKeystore(verb, inv.args);
    if (group == "csk") return commandCsk(verb, inv.args);
    // The first operand, if any, limits describe to that one action.
    if (path == "describe")
        return commandDescribe(inv.args.value("format", "text"),
                               inv.args.operands().empty() ? std::string() : inv.args.operands()[0]);
    if (path == "token inspect") return commandTokenInspect(inv.args);
    if (path == "password protect") return commandPasswordProtect(inv.args);
    if (path == "doctor") return commandDoctor(inv.args);

    ProviderHost host;
    std::string error;
    // Without an explicit provider, the default path is derived from argv[0].
    const std::string library = inv.provider.empty() ? ProviderHost::defaultLibraryPath(argv[0]) : inv.provider;
    if (!host.load(library, error)) {
        std::fprintf(stderr, "vskctl: %s\n", error.c_str());
        return 1;
    }
    if (path == "info") return commandInfo(host, inv.args);
    if (path == "run") return commandRun(host, inv.args);
    // Any path not matched above, the bare command included, runs the demo.
    return commandDemo(host);
}
