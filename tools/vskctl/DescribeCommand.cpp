// vskctl describe: each action's settings, read from the descriptions the
// provider builds its actions, schemas and settings structs from, so the
// listing cannot drift from what the code accepts.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "JsonText.h"
#include "VskctlCommands.h"
#include "action/ActionDescription.h"
#include "action/SharedSettings.h"
#include "entry/ActionRegistry.h"

namespace {

using vsk::SettingDescription;
using vsk::SharedSettingReader;

bool reads(const SharedSettingReader& r, const SettingDescription& s) {
    return (r.steps & s.readBySteps) || (r.selectors & s.readBySelectors);
}

// The readers of shared settings an action runs: its configuration steps and selectors.
std::vector<const SharedSettingReader*> readersOf(const vsk::ActionDescription& d) {
    std::vector<const SharedSettingReader*> out;
    for (const SharedSettingReader& r : vsk::sharedSettingReaders())
        if ((d.steps & r.steps) || (d.selectors & r.selectors)) out.push_back(&r);
    return out;
}

std::vector<std::string> pathsReadBy(const SharedSettingReader& r) {
    std::vector<std::string> out;
    for (const SettingDescription& s : vsk::sharedSettingDescriptions())
        if (reads(r, s)) out.push_back(s.path);
    return out;
}

// The same, a whole element written once ("autoCA/*") when the reader reads
// every shared setting below it.
std::vector<std::string> elementsReadBy(const SharedSettingReader& r) {
    const auto& shared = vsk::sharedSettingDescriptions();
    auto elementOf = [](const SettingDescription& s) { return s.path.substr(0, s.path.find('/')); };
    auto wholly = [&](const std::string& element) {
        size_t all = 0, read = 0;
        for (const SettingDescription& s : shared)
            if (elementOf(s) == element) ++all, read += reads(r, s) ? 1 : 0;
        return all > 1 && read == all;
    };
    std::vector<std::string> out;
    for (const SettingDescription& s : shared) {
        if (!reads(r, s)) continue;
        const std::string element = elementOf(s);
        const std::string word = wholly(element) ? element + "/*" : s.path;
        if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    }
    return out;
}

std::vector<std::string> readerNames(const SettingDescription& s) {
    std::vector<std::string> out;
    for (const SharedSettingReader& r : vsk::sharedSettingReaders())
        if (reads(r, s)) out.push_back(r.name);
    return out;
}

std::string joined(const std::vector<std::string>& values, const char* separator) {
    std::string out;
    for (const std::string& v : values) out += (out.empty() ? "" : separator) + v;
    return out;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// A table cell: a '|' would end the cell early.
std::string cell(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

void printTextSetting(const SettingDescription& s) {
    std::printf("  %s\n      %s\n", s.path.c_str(), s.meaning.c_str());
    std::string facts = "allowed: " + (s.allowed.empty() ? std::string("any") : joined(s.allowed, ", "));
    facts += "; default: " + (s.defaultValue.empty() ? std::string("none") : s.defaultValue);
    facts += std::string("; get-info: ") + yesNo(s.answered()) + "; secret: " + yesNo(s.secret);
    if (!s.settable) facts += "; set by the action, not by set-info";
    if (s.resettable) facts += "; may be sent again";
    if (s.readBySteps || s.readBySelectors) facts += "; read by: " + joined(readerNames(s), ", ");
    std::printf("      %s\n", facts.c_str());
}

void printText(const ActionRegistryEntry& e) {
    const vsk::ActionDescription& d = *e.description;
    if (!d.construct) {
        std::printf("%s: %s\n\n", d.name.c_str(),
                    e.answered ? "listed by get-info, not made by this build" : "recognised and refused, not listed");
        return;
    }
    std::printf("%s: %s\n", d.name.c_str(), d.meaning.c_str());
    for (const SharedSettingReader* r : readersOf(d))
        std::printf("  shared %-14s %s (%s)\n", r->name, joined(elementsReadBy(*r), ", ").c_str(), r->meaning);
    for (const SettingDescription& s : d.settings) printTextSetting(s);
    std::printf("\n");
}

void printTextShared() {
    std::printf("shared settings: every action stores them; the steps named (read by) read them\n");
    for (const SettingDescription& s : vsk::sharedSettingDescriptions()) printTextSetting(s);
    std::printf("\n");
}

std::string jsonList(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + jsonString(values[i]);
    return out + "]";
}

void printJsonSetting(const SettingDescription& s, bool first, const char* indent) {
    std::printf("%s\n%s{\"path\": %s, \"id\": %s, \"meaning\": %s, \"allowed\": %s", first ? "" : ",", indent,
                jsonString(s.path).c_str(), jsonString(s.id).c_str(), jsonString(s.meaning).c_str(),
                jsonList(s.allowed).c_str());
    std::printf(", \"default\": %s, \"getInfo\": %s, \"secret\": %s, \"settable\": %s, \"resettable\": %s",
                s.defaultValue.empty() ? "null" : jsonString(s.defaultValue).c_str(), jsonBool(s.answered()),
                jsonBool(s.secret), jsonBool(s.settable), jsonBool(s.resettable));
    std::printf(", \"readBy\": %s}", jsonList(readerNames(s)).c_str());
}

void printJson(const ActionRegistryEntry& e, bool first) {
    const vsk::ActionDescription& d = *e.description;
    std::printf("%s\n  {\"name\": %s, \"meaning\": %s, \"built\": %s, \"listed\": %s, \"shared\": [", first ? "" : ",",
                jsonString(d.name).c_str(), jsonString(d.meaning).c_str(), jsonBool(d.construct != nullptr),
                jsonBool(e.answered));
    const auto readers = readersOf(d);
    for (size_t i = 0; i < readers.size(); ++i)
        std::printf("%s{\"name\": %s, \"settings\": %s}", i ? ", " : "", jsonString(readers[i]->name).c_str(),
                    jsonList(pathsReadBy(*readers[i])).c_str());
    std::printf("], \"settings\": [");
    for (size_t i = 0; i < d.settings.size(); ++i) printJsonSetting(d.settings[i], i == 0, "    ");
    std::printf("%s]}", d.settings.empty() ? "" : "\n  ");
}

void printMarkdownTable(const std::vector<SettingDescription>& settings, bool readBy) {
    std::printf("| element | meaning | allowed | default | get-info | secret |%s\n|---|---|---|---|---|---|%s\n",
                readBy ? " read by |" : "", readBy ? "---|" : "");
    for (const SettingDescription& s : settings) {
        std::string allowed;
        for (const std::string& a : s.allowed) allowed += (allowed.empty() ? "`" : ", `") + cell(a) + "`";
        std::string meaning = cell(s.meaning);
        if (!s.settable) meaning += " (set by the action)";
        if (s.resettable) meaning += " (may be sent again)";
        std::printf("| `%s` | %s | %s | %s | %s | %s |", cell(s.path).c_str(), meaning.c_str(),
                    allowed.empty() ? "any" : allowed.c_str(),
                    s.defaultValue.empty() ? "" : ("`" + cell(s.defaultValue) + "`").c_str(), yesNo(s.answered()),
                    yesNo(s.secret));
        if (readBy) std::printf(" %s |", joined(readerNames(s), ", ").c_str());
        std::printf("\n");
    }
    std::printf("\n");
}

void printMarkdown(const ActionRegistryEntry& e) {
    const vsk::ActionDescription& d = *e.description;
    if (!d.construct) {
        std::printf("## %s\n\n%s.\n\n", d.name.c_str(),
                    e.answered ? "Listed by get-info, but this build does not make it"
                               : "Recognised by the session and refused; not listed by get-info");
        return;
    }
    std::string meaning = d.meaning;
    if (!meaning.empty()) meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
    std::printf("## %s\n\n%s.\n\n", d.name.c_str(), meaning.c_str());
    const auto readers = readersOf(d);
    if (!readers.empty()) {
        std::printf("Shared settings it reads ([Shared settings](#shared-settings)):\n\n");
        for (const SharedSettingReader* r : readers) {
            std::string paths;
            for (const std::string& p : elementsReadBy(*r)) paths += (paths.empty() ? "`" : ", `") + cell(p) + "`";
            std::printf("- %s (%s): %s\n", r->name, r->meaning, paths.c_str());
        }
        std::printf("\n");
    }
    if (d.settings.empty()) {
        std::printf("No settings of its own.\n\n");
        return;
    }
    printMarkdownTable(d.settings, false);
}

void printMarkdownShared() {
    std::printf("## Shared settings\n\n"
                "Every action stores these; the configuration steps and algorithm selectors in the last column\n"
                "read them, in the actions that run those steps (an empty cell: no shared step reads it, though\n"
                "an action's own code may).\n\n");
    printMarkdownTable(vsk::sharedSettingDescriptions(), true);
}

}  // namespace

int commandDescribe(const std::string& format, const std::string& only) {
    std::vector<const ActionRegistryEntry*> chosen;
    for (const ActionRegistryEntry& e : actionRegistry())
        if (only.empty() || e.description->name == only) chosen.push_back(&e);
    if (chosen.empty()) {
        std::string names;
        for (const ActionRegistryEntry& e : actionRegistry()) names += " " + e.description->name;
        std::fprintf(stderr, "vskctl describe: no action is named '%s'; the actions are:%s\n", only.c_str(),
                     names.c_str());
        return 2;
    }
    if (format == "json") {
        std::printf("{\"actions\": [");
        for (size_t i = 0; i < chosen.size(); ++i) printJson(*chosen[i], i == 0);
        std::printf("\n], \"shared\": [");
        const auto& shared = vsk::sharedSettingDescriptions();
        for (size_t i = 0; i < shared.size(); ++i) printJsonSetting(shared[i], i == 0, "  ");
        std::printf("\n]}\n");
        return 0;
    }
    if (format == "markdown") {
        std::printf("# Action settings\n\n"
                    "Generated by `vskctl describe --format markdown` from the descriptions the provider builds its\n"
                    "actions from; do not edit by hand. The first set-info document of a session names the action\n"
                    "(`<action>`); element paths are below `<setInfoDocument>` and `<getInfoDocument>`. Settings\n"
                    "marked secret are never answered by get-info.\n\n");
    }
    for (const ActionRegistryEntry* e : chosen) {
        if (format == "markdown") printMarkdown(*e);
        else printText(*e);
    }
    if (only.empty()) {
        if (format == "markdown") printMarkdownShared();
        else printTextShared();
    }
    return 0;
}
