// vskctl describe: each action's settings, read from the descriptions the
// provider builds its actions, schemas and settings structs from, so the
// listing cannot drift from what the code accepts.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "JsonText.h"
#include "VskctlCommands.h"
#include "action/ActionDescription.h"
#include "entry/ActionRegistry.h"

namespace {

// The shared settings an action's configuration steps and selectors read.
struct SharedGroup {
    unsigned stepBit, selectorBit;
    const char* name;
    const char* elements;
    const char* meaning;
};

const SharedGroup kSharedGroups[] = {
    {vsk::kConfiguration, 0, "configuration", "identities, caInfo, autoCA, configuration, productLocale",
     "identities, CA certificates, peers, URL checks and locale"},
    {vsk::kCSKConfiguration, 0, "csk", "csk", "the CSK store: file, password, cached, lifetime"},
    {0, vsk::kSelectsDigest, "digest", "qopInfo/digestAlgs/digestAlg", "the first names the digest"},
    {0, vsk::kSelectsCipher, "cipher", "qopInfo/confAlgs/confAlg", "the first names the cipher"},
};

std::vector<const SharedGroup*> sharedGroupsOf(const vsk::ActionDescription& d) {
    std::vector<const SharedGroup*> out;
    for (const SharedGroup& g : kSharedGroups)
        if ((d.steps & g.stepBit) || (d.selectors & g.selectorBit)) out.push_back(&g);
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

void printText(const ActionRegistryEntry& e) {
    const vsk::ActionDescription& d = *e.description;
    if (!d.construct) {
        std::printf("%s: %s\n\n", d.name.c_str(),
                    e.answered ? "listed by get-info, not made by this build" : "recognised and refused, not listed");
        return;
    }
    std::printf("%s: %s\n", d.name.c_str(), d.meaning.c_str());
    for (const SharedGroup* g : sharedGroupsOf(d))
        std::printf("  shared %-14s %s (%s)\n", g->name, g->elements, g->meaning);
    for (const vsk::SettingDescription& s : d.settings) {
        std::printf("  %s\n      %s\n", s.path.c_str(), s.meaning.c_str());
        std::string facts = "allowed: " + (s.allowed.empty() ? std::string("any") : joined(s.allowed, ", "));
        facts += "; default: " + (s.defaultValue.empty() ? std::string("none") : s.defaultValue);
        facts += std::string("; get-info: ") + yesNo(s.answered()) + "; secret: " + yesNo(s.secret);
        if (!s.settable) facts += "; set by the action, not by set-info";
        if (s.resettable) facts += "; may be sent again";
        std::printf("      %s\n", facts.c_str());
    }
    std::printf("\n");
}

void printJson(const ActionRegistryEntry& e, bool first) {
    const vsk::ActionDescription& d = *e.description;
    std::printf("%s\n  {\"name\": %s, \"meaning\": %s, \"built\": %s, \"listed\": %s, \"shared\": [", first ? "" : ",",
                jsonString(d.name).c_str(), jsonString(d.meaning).c_str(), jsonBool(d.construct != nullptr),
                jsonBool(e.answered));
    const auto groups = sharedGroupsOf(d);
    for (size_t i = 0; i < groups.size(); ++i)
        std::printf("%s{\"name\": %s, \"elements\": %s}", i ? ", " : "", jsonString(groups[i]->name).c_str(),
                    jsonString(groups[i]->elements).c_str());
    std::printf("], \"settings\": [");
    for (size_t i = 0; i < d.settings.size(); ++i) {
        const vsk::SettingDescription& s = d.settings[i];
        std::printf("%s\n    {\"path\": %s, \"id\": %s, \"meaning\": %s, \"allowed\": [", i ? "," : "",
                    jsonString(s.path).c_str(), jsonString(s.id).c_str(), jsonString(s.meaning).c_str());
        for (size_t j = 0; j < s.allowed.size(); ++j)
            std::printf("%s%s", j ? ", " : "", jsonString(s.allowed[j]).c_str());
        std::printf("], \"default\": %s, \"getInfo\": %s, \"secret\": %s, \"settable\": %s, \"resettable\": %s}",
                    s.defaultValue.empty() ? "null" : jsonString(s.defaultValue).c_str(), jsonBool(s.answered()),
                    jsonBool(s.secret), jsonBool(s.settable), jsonBool(s.resettable));
    }
    std::printf("%s]}", d.settings.empty() ? "" : "\n  ");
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
    const auto groups = sharedGroupsOf(d);
    if (!groups.empty()) {
        std::printf("Shared settings:");
        for (size_t i = 0; i < groups.size(); ++i)
            std::printf("%s `%s` (%s)", i ? "," : "", groups[i]->elements, groups[i]->meaning);
        std::printf(".\n\n");
    }
    if (d.settings.empty()) {
        std::printf("No settings of its own.\n\n");
        return;
    }
    std::printf("| element | meaning | allowed | default | get-info | secret |\n|---|---|---|---|---|---|\n");
    for (const vsk::SettingDescription& s : d.settings) {
        std::string allowed;
        for (const std::string& a : s.allowed) allowed += (allowed.empty() ? "`" : ", `") + cell(a) + "`";
        std::string meaning = cell(s.meaning);
        if (!s.settable) meaning += " (set by the action)";
        if (s.resettable) meaning += " (may be sent again)";
        std::printf("| `%s` | %s | %s | %s | %s | %s |\n", cell(s.path).c_str(), meaning.c_str(),
                    allowed.empty() ? "any" : allowed.c_str(),
                    s.defaultValue.empty() ? "" : ("`" + cell(s.defaultValue) + "`").c_str(), yesNo(s.answered()),
                    yesNo(s.secret));
    }
    std::printf("\n");
}

}  // namespace

int commandDescribe(const ParsedArgs& args) {
    const std::string format = args.value("format", "text");
    const std::string only = args.operands().empty() ? std::string() : args.operands()[0];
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
    return 0;
}
