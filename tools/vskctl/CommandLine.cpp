/*
 * Parses the vskctl command line against a static table of commands and their options, and builds
 * the help texts and a bash completion script from that same table. parseCommandLine runs
 * getopt_long twice: first over the global options, stopping at the first non-option word, then
 * over the rest with the options of the command those words picked. A group word such as 'csk'
 * takes a second word to form the command path. Each call gives back either a command to run with
 * its ParsedArgs or an exit code, with any help or usage error already printed. Password options
 * are shown as one entry in help and read through PasswordInput, optionally under a name prefix.
 */
#include "CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "PasswordInput.h"

#ifndef VSKCTL_VERSION
// Defaults used when the build does not define these; the build id falls back to the version
// string.
#define VSKCTL_VERSION "0"
#endif
#ifndef VSKCTL_BUILD_ID
#define VSKCTL_BUILD_ID VSKCTL_VERSION
#endif

namespace {

// Space-separated, the form that runGetopt's choice check and the completion script both split on.
const char kCiphers[] = "aes-128-cbc aes-256-cbc des-ede3-cbc des-cbc rc4 rc4-40 rc2-cbc rc2-40-cbc";

// The three password sources shared by most commands; commandHelp folds every option whose name
// starts with 'password' into one [PASSWORD] entry.
std::vector<OptionSpec> passwordOptions() {
    return {
        {"password-file", "PATH", "read the password from the first line of PATH", false, false, nullptr, true},
        {"password-env", "VAR", "read the password from the environment variable VAR"},
        {"password", "P", "the password itself (visible to every user of the machine: avoid)"},
    };
}

// Appends b to a copy of a, keeping the order, which is the order options appear in help and
// completion.
std::vector<OptionSpec> with(std::vector<OptionSpec> a, const std::vector<OptionSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shared --format option; runGetopt refuses any value that is not one of 'text json'.
const OptionSpec kFormat{"format", "FORMAT", "output as text (default) or json", false, false, "text json", false,
                         true};

// Paths are one word or 'group command'; isGroup, groupHelp and the completion script find groups
// by the space in the path, so a new subcommand only needs an entry here. An option with a metavar
// takes a value, and one without is a switch.
std::vector<CommandSpec> buildTable() {
    // Same option name with different help for CSK stores and PKCS#12 keystores.
    const OptionSpec cskFile{"file", "FILE", "the CSK store file", true, false, nullptr, true};
    const OptionSpec ksFile{"file", "FILE", "the PKCS#12 keystore file", true, false, nullptr, true};
    return {
        {"info", "load the provider, open a session and print its self-description", {kFormat}},
        {"run",
         "drive any action through the C table",
         {{"set-info", "DOC", "a set-info document file (repeatable, applied in order)", false, true, nullptr, true},
          {"get-info", "QUERY", "a get-info query file; the answer is printed", false, false, nullptr, true},
          {"protect", nullptr, "protect the input"},
          {"unprotect", nullptr, "unprotect the input"},
          {"in", "FILE", "the input (default -, stdin)", false, false, nullptr, true},
          {"in2", "FILE", "a second input, for actions whose unprotect takes data and token", false, false, nullptr,
           true},
          {"out", "FILE", "the output (default -, stdout); a file is written private and whole", false, false,
           nullptr, true},
          {"base64", nullptr, "inputs are base64 text and the output is written as base64"}},
         "Give at least one --set-info or --get-info document.\n"},
        {"demo", "walk through the typical requests in a throwaway installation", {},
         "The installation is removed at the end unless VSK_DEMO_KEEP is set.\n"},
        {"completion", "print the bash completion script for vskctl", {},
         "Load it with: source <(vskctl completion)\n"},
        {"csk create", "create a CSK store with a first current key",
         with({cskFile}, with(passwordOptions(), {{"cipher", "NAME", "the key's cipher (default aes-256-cbc)", false,
                                                   false, kCiphers}})),
         "rc4-40 and rc2-40-cbc are weak, kept only for peers that know nothing else.\n"
         "New keys are sealed as V4 blocks when the installation's FIPS policy is on (VSK_INSTALL_DIR),\n"
         "as V3 blocks otherwise.\n"},
        {"csk rotate", "add a new current key to a CSK store",
         with({cskFile},
              with(passwordOptions(),
                   {{"cipher", "NAME", "the new key's cipher (default aes-256-cbc)", false, false, kCiphers},
                    {"force", nullptr, "start over with the keys that can be read, keeping the old file beside"}})),
         "rotate refuses a store without keys or with keys it cannot read; --force starts over with the keys\n"
         "it can read and keeps the old file beside the store.\n"},
        {"csk list", "list the keys of a CSK store (times in ISO 8601 UTC)",
         with({cskFile}, with(passwordOptions(),
                              {{"lifetime", "DAYS", "mark keys older than DAYS as expired"}, kFormat}))},
        {"keystore create", "create an identity keystore with its own CA",
         with({ksFile},
              with(passwordOptions(),
                   {{"subject", "DN", "the identity's subject: C=CA, O=Example, CN=host1 or /C=CA/O=Example/CN=host1;\n"
                                      "a comma or slash inside a value is written \\, or \\/",
                     true},
                    {"ca-pem", "OUT", "also write the CA certificate to OUT (PEM)", false, false, nullptr, true}}))},
        {"keystore list", "list the certificates and keys of a PKCS#12 keystore (times in ISO 8601 UTC)",
         with({ksFile}, with(passwordOptions(), {kFormat}))},
        {"keystore rollover", "give the keystore's identity a new key pair and certificate from its CA",
         with({ksFile}, passwordOptions())},
        {"keystore renew", "renew the keystore's identity through the installation's automatic CA",
         with({ksFile},
              with(passwordOptions(),
                   {{"url", "URL", "the automatic CA (autoCA/uri/value): http[s]://host:port/path", true},
                    {"ca-password-file", "PATH", "the automatic CA's password: the first line of PATH", false, false,
                     nullptr, true},
                    {"ca-password-env", "VAR", "the automatic CA's password: the environment variable VAR"},
                    {"ca-password", "P", "the automatic CA's password itself (visible to every user: avoid)"},
                    {"within", "DAYS", "renew when the certificate expires within DAYS (default 30)"},
                    {"force", nullptr, "renew now, however long the certificate is still valid"},
                    {"dry-run", nullptr, "only say what would be renewed"},
                    kFormat})),
         "The identity pair (alias \"encryption\", used to sign and to decrypt) gets a new key of the same kind\n"
         "and size and a certificate for it from the automatic CA under the same subject; the old pair stays in\n"
         "the keystore's history so that data encrypted to it still opens. The answer is taken only when its\n"
         "certificate carries the new key and is issued by a CA the keystore trusts already. Without a CA\n"
         "password option the automatic CA's built-in default is used. The keystore is rewritten under its lock\n"
         "file, whole or not at all; private keys are never printed.\n"},
        {"keystore export", "write the keystore's certificate chain as PEM (never a private key)",
         with({ksFile},
              with(passwordOptions(),
                   {{"out", "FILE", "where to write the PEM text (default -, stdout)", false, false, nullptr, true}})),
         "The chain runs from the identity's certificate to its CA; private keys are never written.\n"},
        {"csk prune", "remove keys that are past their lifetime by more than DAYS",
         with({cskFile},
              with(passwordOptions(),
                   {{"older-than", "DAYS", "how many days past its lifetime a key must be", true},
                    {"lifetime", "DAYS", "the store's CSK lifetime (csk/lifetime); without it a key lives until\n"
                                         "the next key was made"},
                    {"dry-run", nullptr, "only say which keys would go"}})),
         "A key's lifetime ends when the next key was made, or, with --lifetime, LIFETIME days after it was\n"
         "made if that is sooner. The current key is never removed. The store is rewritten under its lock\n"
         "file, whole or not at all.\n"},
        {"csk migrate", "rewrite a CSK store in V4 blocks, the format the FIPS policy accepts",
         with({cskFile}, passwordOptions()),
         "Every key is kept, the current one stays current; V3 blocks are read whatever the policy.\n"
         "The store is rewritten under its lock file, whole or not at all.\n"},
        {"token inspect", "show what a token holds: its format, version, key id, digest and times",
         {{"in", "FILE", "the token (default -, stdin); raw bytes or base64 text", false, false, nullptr, true},
          {"action", "NAME", "read it only as a token of the action NAME"},
          {"csk-file", "FILE", "a CSK store: say whether it holds the token's key", false, false, nullptr, true},
          {"password-file", "PATH", "the CSK store's password: the first line of PATH", false, false, nullptr, true},
          {"password-env", "VAR", "the CSK store's password: the environment variable VAR"},
          {"password", "P", "the CSK store's password itself (visible to every user of the machine: avoid)"},
          kFormat},
         "Every format the token can be read as is shown. Key bytes and MAC values are never printed.\n"},
        {"password protect", "print a password in the machine-bound form for configuration files",
         passwordOptions(),
         "The output goes into a <password><value> element with <encrypted>true</encrypted>; only a\n"
         "process on this machine can open it again.\n"},
        {"describe", "print each action's settings: element, meaning, allowed values, default",
         {{"format", "FORMAT", "output as text (default), json or markdown", false, false, "text json markdown",
           false, true}},
         "docs/actions.md is the output of 'vskctl describe --format markdown'.\n", "[ACTION]"},
        {"doctor", "check an installation and say what to do about each finding",
         {{"install-dir", "DIR", "the installation (default $VSK_INSTALL_DIR)", false, false, nullptr, true},
          {"csk-file", "FILE", "the CSK store to check", false, false, nullptr, true},
          {"password-file", "PATH", "the CSK store's password: the first line of PATH", false, false, nullptr, true},
          {"password-env", "VAR", "the CSK store's password: the environment variable VAR"},
          {"password", "P", "the CSK store's password itself (visible to every user of the machine: avoid)"},
          {"lifetime", "DAYS", "the CSK lifetime in days (csk/lifetime) the current key is checked against"},
          {"keystore", "FILE", "the PKCS#12 keystore to check", false, false, nullptr, true},
          {"keystore-password-file", "PATH", "the keystore's password: the first line of PATH", false, false,
           nullptr, true},
          {"keystore-password-env", "VAR", "the keystore's password: the environment variable VAR"},
          {"keystore-password", "P", "the keystore's password itself (visible to every user: avoid)"},
          {"url", "URL", "a content manager or automatic-CA URL that must accept connections (repeatable)", false,
           true},
          {"set-info", "DOC", "a set-info document the host configures the provider with: its content managers\n"
                              "(configuration/peerURIs) and automatic CA (autoCA/uri) must accept connections\n"
                              "(repeatable)",
           false, true, nullptr, true},
          kFormat},
         "Checks the FIPS policy, the install, configuration and log folders, and the store, keystore and URLs\n"
         "given or named by the set-info documents (a TCP connection to each, at most a few seconds).\n"
         "Exit status 0 when every finding is good, 1 otherwise.\n"},
    };
}

// A word is a group when some path starts with it followed by a space, e.g. 'csk' for 'csk
// create'; 'cs' is not, because the character after it is 'k'.
bool isGroup(const std::string& word) {
    for (const CommandSpec& c : commandTable()) {
        std::string path = c.path;
        if (path.size() > word.size() && path.compare(0, word.size(), word) == 0 && path[word.size()] == ' ')
            return true;
    }
    return false;
}

// E.g. '--file FILE', or just '--force' for an option without a value.
std::string optionSynopsis(const OptionSpec& o) {
    std::string s = std::string("--") + o.name;
    if (o.metavar) s += std::string(" ") + o.metavar;
    return s;
}

// Builds the usage line, then one row per option with the option column padded to 26 characters;
// an option too long for the column moves its help onto the next line, indented 26. Options whose
// names start with 'password' appear once as [PASSWORD] in the usage line, and then
// PasswordInput::kUsage is appended after the rows.
std::string commandHelp(const CommandSpec& c) {
    std::string s = std::string("usage: vskctl ") + c.path;
    if (c.operand) s += std::string(" ") + c.operand;
    bool password = false;
    for (const OptionSpec& o : c.options) {
        if (std::strncmp(o.name, "password", 8) == 0) {
            if (!password) s += " [PASSWORD]";
            password = true;
            continue;
        }
        s += o.required ? " " + optionSynopsis(o) : " [" + optionSynopsis(o) + "]";
    }
    std::string summary = c.summary;
    // Capitalizes the summary for the sentence; every summary in the table is nonempty, which
    // summary[0] relies on.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    s += "\n\n" + summary + ".\n\noptions:\n";
    for (const OptionSpec& o : c.options) {
        std::string left = "  " + optionSynopsis(o);
        if (left.size() < 26) left.resize(26, ' ');
        else left += "\n" + std::string(26, ' ');
        std::string help = o.help;
        // Indents each continuation line of multi-line help by 26 spaces; at is moved past the
        // inserted spaces so the next search starts after them, e.g. 'a\nb' becomes 'a\n', 26
        // spaces, then 'b'.
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(26, ' ')), at += 26;
        s += left + help + (o.required ? " (required)" : "") + "\n";
    }
    // '  -h, --help' is 12 characters, plus 14 spaces gives the same 26-column layout.
    s += std::string("  -h, --help") + std::string(14, ' ') + "show this help and exit\n";
    if (password) s += std::string("\n") + PasswordInput::kUsage;
    if (c.notes) s += std::string("\n") + c.notes;
    return s;
}

// Lists only the commands under 'group ', shown without the group word and padded to 14 columns,
// e.g. 'csk create' appears as '  create'.
std::string groupHelp(const std::string& group) {
    std::string s = "usage: vskctl " + group + " COMMAND [OPTIONS]\n\ncommands:\n";
    for (const CommandSpec& c : commandTable()) {
        std::string path = c.path;
        if (path.compare(0, group.size() + 1, group + " ") != 0) continue;
        std::string name = "  " + path.substr(group.size() + 1);
        name.resize(14, ' ');
        s += name + c.summary + "\n";
    }
    s += "\nRun 'vskctl " + group + " COMMAND --help' for its options.\n";
    s += PasswordInput::kUsage;
    return s;
}

// Lists every command path padded to 24 columns, or followed by one space when longer, then points
// to per-command help.
std::string topHelp() {
    std::string s =
        "usage: vskctl [--provider LIB] COMMAND [OPTIONS]\n"
        "       vskctl --version | --help\n\n"
        "A command-line host of the provider and the operator's tool for its key files.\n\n"
        "global options:\n"
        "  --provider LIB          the provider library (default $VSK_PROVIDER_LIB, else ../lib/libvskprovider.so\n"
        "                          beside vskctl)\n"
        "  --version               print the version and build and exit\n"
        "  -h, --help              show this help and exit\n\n"
        "commands:\n";
    for (const CommandSpec& c : commandTable()) {
        std::string name = std::string("  ") + c.path;
        if (name.size() < 24) name.resize(24, ' ');
        else name += " ";
        s += name + c.summary + "\n";
    }
    s += "\nRun 'vskctl COMMAND --help' for a command's options.\n";
    s += PasswordInput::kUsage;
    return s;
}

// Prints 'where: message' and a hint to run where's help to stderr, and returns 2, the exit code
// of every command-line error.
int usageError(const std::string& where, const std::string& message, const std::string& helpHint) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", where.c_str(), message.c_str(), helpHint.c_str());
    return 2;
}

// Strips "=value" from an unknown "--name=value" so only the name is echoed.
std::string optionWord(const char* word) {
    std::string w = word ? word : "";
    size_t eq = w.find('=');
    // Only long options are trimmed: '--x=1' gives '--x', while a word not starting with '--'
    // comes back whole.
    return w.compare(0, 2, "--") == 0 && eq != std::string::npos ? w.substr(0, eq) : w;
}

// Runs getopt_long over words[0..] (words[0] stands for the program name).
// Returns -1 on success, else the exit code already reported.
int runGetopt(std::vector<std::string>& words, const std::vector<OptionSpec>& options, bool stopAtCommand,
              const std::string& where, const std::string& helpHint, ParsedArgs& out, bool& help, size_t& consumed,
              std::vector<std::string>* positionals) {
    std::vector<option> longs;
    // Each option's code is 1000 plus its index in options, so a code maps straight back to its
    // spec and stays clear of 'h', '?' and ':'.
    for (size_t i = 0; i < options.size(); ++i)
        longs.push_back({options[i].name, options[i].metavar ? required_argument : no_argument, nullptr,
                         static_cast<int>(1000 + i)});
    longs.push_back({"help", no_argument, nullptr, 'h'});
    // getopt_long needs an all-zero entry to end the table.
    longs.push_back({nullptr, 0, nullptr, 0});
    std::vector<char*> argv;
    // getopt wants char*, so pointers into the caller's strings are handed over; getopt may
    // reorder these pointers, but the words vector itself is left in order.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    // opterr = 0 silences getopt's own messages so that usageError reports every error.
    opterr = 0;
    optind = 0;  // a full reset of GNU getopt
    // The leading ':' makes a missing value return ':' rather than '?'; '+' stops at the first
    // non-option word, so the global pass leaves the command word and everything after it
    // unparsed.
    const char* shorts = stopAtCommand ? "+:h" : ":h";
    // Names given so far, used to refuse a second use of a non-repeatable option.
    std::set<std::string> seen;
    for (;;) {
        int c = getopt_long(argc, argv.data(), shorts, longs.data(), nullptr);
        if (c == -1) break;
        if (c == 'h') {
            help = true;
            continue;
        }
        // GNU getopt returns '?' with optopt set to the option's code when a switch gets a value,
        // e.g. '--force=1'.
        if (c == '?' && optopt >= 1000) {
            return usageError(where, std::string("option '--") + options[optopt - 1000].name + "' takes no value",
                              helpHint);
        }
        if (c == '?') {
            // For an unknown long option optopt is 0 and the offending word is argv[optind-1]; for
            // an unknown short option optopt holds the letter.
            std::string word = optopt ? std::string("-") + static_cast<char>(optopt) : optionWord(argv[optind - 1]);
            return usageError(where, "unknown option '" + word + "'", helpHint);
        }
        if (c == ':') {
            // For a long option missing its value optopt holds its code, so the spec's name is
            // shown.
            std::string word = optopt >= 1000 ? std::string("--") + options[optopt - 1000].name : optionWord(argv[optind - 1]);
            return usageError(where, "option '" + word + "' needs a value", helpHint);
        }
        // Any other code is 1000 plus the option's index, as set up above.
        const OptionSpec& option = options[c - 1000];
        // Repeatable options are recorded each time they appear; ParsedArgs::value then gives the
        // last one and values() gives all of them in order.
        if (!option.repeatable && !seen.insert(option.name).second)
            return usageError(where, std::string("option '--") + option.name + "' is given twice", helpHint);
        std::string value = optarg ? optarg : "";
        // Both sides are padded with spaces so that only a whole choice matches: with 'text json',
        // 'json' matches but 'jso' does not, and an empty value never matches.
        if (option.onlyChoices && (" " + std::string(option.choices) + " ").find(" " + value + " ") == std::string::npos)
            return usageError(where, std::string("--") + option.name + " takes one of: " + option.choices, helpHint);
        // A switch has no optarg and is recorded with an empty value.
        out.add(option.name, value);
    }
    // consumed is the index of the first unparsed word, counting words[0].
    consumed = static_cast<size_t>(optind);
    // Leftover words go to positionals when the caller takes them, otherwise a command pass
    // refuses the first one; the global pass always takes them, so they hold the command word and
    // all after it.
    if (positionals) {
        for (int i = optind; i < argc; ++i) positionals->push_back(argv[i]);
    } else if (!stopAtCommand && optind < argc) {
        return usageError(where, std::string("unexpected argument '") + argv[optind] + "'", helpHint);
    }
    return -1;
}

// An invocation that only carries an exit code for the caller to return.
Invocation exitWith(int code) {
    Invocation inv;
    inv.outcome = Invocation::kExit;
    inv.exitCode = code;
    return inv;
}

}  // namespace

// Linear scan over the recorded name/value pairs, which are kept in command-line order.
bool ParsedArgs::has(const std::string& name) const {
    for (const auto& item : m_items)
        if (item.first == name) return true;
    return false;
}

// The last value given wins, e.g. '--x 1 --x 2' gives '2'; fallback is returned when the name is
// absent.
std::string ParsedArgs::value(const std::string& name, const std::string& fallback) const {
    std::string v = fallback;
    for (const auto& item : m_items)
        if (item.first == name) v = item.second;
    return v;
}

// Every value given for name, in command-line order; empty when absent.
std::vector<std::string> ParsedArgs::values(const std::string& name) const {
    std::vector<std::string> v;
    for (const auto& item : m_items)
        if (item.first == name) v.push_back(item.second);
    return v;
}

// Passes each item whose name starts with prefix to PasswordInput, with the prefix replaced by
// '--', e.g. prefix 'keystore-' turns 'keystore-password-env' into '--password-env'. isOption
// skips items that are not password options, and the first add error stops the loop; read then
// produces the password or an error.
bool readPassword(const ParsedArgs& args, SecretText& password, std::string& error, const std::string& prefix) {
    PasswordInput input;
    for (const auto& item : args.all()) {
        if (item.first.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string option = "--" + item.first.substr(prefix.size());
        if (PasswordInput::isOption(option) && !input.add(option, item.second, error)) return false;
    }
    return input.read(password, error);
}

// Uses the same name rewriting as readPassword, but only asks whether any password option was
// given.
bool hasPasswordOption(const ParsedArgs& args, const std::string& prefix) {
    for (const auto& item : args.all())
        if (item.first.compare(0, prefix.size(), prefix) == 0 &&
            PasswordInput::isOption("--" + item.first.substr(prefix.size())))
            return true;
    return false;
}

// Built on the first call and kept for the process, so the CommandSpec pointers stored in each
// Invocation stay valid.
const std::vector<CommandSpec>& commandTable() {
    static const std::vector<CommandSpec> table = buildTable();
    return table;
}

std::string versionText() { return std::string("vskctl ") + VSKCTL_VERSION + " (build " + VSKCTL_BUILD_ID + ")"; }

// argv[0] is dropped here; the vector form puts its own 'vskctl' back in front for getopt.
Invocation parseCommandLine(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return parseCommandLine(words);
}

Invocation parseCommandLine(const std::vector<std::string>& input) {
    // Global options up to the command word.
    const std::vector<OptionSpec> globals = {{"provider", "LIB", ""}, {"version", nullptr, ""}};
    std::vector<std::string> words{"vskctl"};
    words.insert(words.end(), input.begin(), input.end());
    ParsedArgs global;
    bool help = false;
    size_t at = 0;
    std::vector<std::string> rest;
    // rc >= 0 means an error was already printed and rc is the exit code; rest receives the
    // command word and every word after it.
    if (int rc = runGetopt(words, globals, true, "vskctl", "vskctl", global, help, at, &rest); rc >= 0)
        return exitWith(rc);
    // Help wins when both --help and --version are given.
    if (help || global.has("version")) {
        std::fputs(help ? topHelp().c_str() : (versionText() + "\n").c_str(), stdout);
        return exitWith(0);
    }
    // No command word: the full help goes to stderr and the exit code is 2.
    if (rest.empty()) {
        std::fputs(topHelp().c_str(), stderr);
        return exitWith(2);
    }

    std::string path = rest[0];
    size_t used = 1;
    // A group word needs a second word; 'vskctl csk --help' prints the group's help, while 'vskctl
    // csk -x' forms the path 'csk -x' and is refused below as unknown command '-x'.
    if (isGroup(path)) {
        if (rest.size() < 2) {
            std::fputs(groupHelp(path).c_str(), stderr);
            return exitWith(2);
        }
        if (rest[1] == "-h" || rest[1] == "--help") {
            std::fputs(groupHelp(path).c_str(), stdout);
            return exitWith(0);
        }
        path += " " + rest[1];
        used = 2;
    }
    const CommandSpec* command = nullptr;
    // Exact match on the whole path, e.g. 'csk create'.
    for (const CommandSpec& c : commandTable())
        if (path == c.path) command = &c;
    if (!command) {
        std::string group = used == 2 ? rest[0] : std::string();
        std::string where = "vskctl" + (group.empty() ? std::string() : " " + group);
        std::string word = used == 2 ? rest[1] : rest[0];
        // The error names the group when there is one, so its hint points at that group's help.
        return exitWith(usageError(where, "unknown command '" + word + "'", where));
    }

    // 'vskctl <path>' fills the program-name slot, so getopt starts reading after the command
    // words.
    std::vector<std::string> commandWords{"vskctl " + path};
    commandWords.insert(commandWords.end(), rest.begin() + static_cast<long>(used), rest.end());
    Invocation inv;
    inv.provider = global.value("provider");
    inv.command = command;
    const std::string where = "vskctl " + path;
    std::vector<std::string> operands;
    // Operands are collected only for a command that declares one, such as describe's [ACTION];
    // for any other command a leftover word is refused inside runGetopt.
    if (int rc = runGetopt(commandWords, command->options, false, where, where, inv.args, help, at,
                           command->operand ? &operands : nullptr);
        rc >= 0)
        return exitWith(rc);
    // At most one operand is accepted; the second one is the word reported.
    if (operands.size() > 1) return exitWith(usageError(where, "unexpected argument '" + operands[1] + "'", where));
    for (const std::string& word : operands) inv.args.addOperand(word);
    // Help is honored only after option errors, so 'csk create --bogus --help' still reports the
    // bad option, but before the required-option check, so help never needs them.
    if (help) {
        std::fputs(commandHelp(*command).c_str(), stdout);
        return exitWith(0);
    }
    // A missing required option is reported only once all options have been parsed.
    for (const OptionSpec& o : command->options) {
        if (o.required && !inv.args.has(o.name))
            return exitWith(usageError(where, std::string("--") + o.name + " is required", where));
    }
    inv.outcome = Invocation::kRun;
    inv.exitCode = 0;
    return inv;
}

// Builds a bash function from the command table. It walks the typed words, skipping options and
// the word after each value-taking option, to rebuild the command path. It then completes choice
// values, file names after file options, or the path's option and subcommand words.
std::string bashCompletionScript() {
    // Completion words per command path; the value-taking options, whose next
    // word is a value rather than a command.
    std::set<std::string> valueOptions{"--provider"}, fileOptions{"--provider"}, groups;
    std::string cases, choiceCases;
    std::vector<std::string> firsts;
    for (const CommandSpec& c : commandTable()) {
        std::string path = c.path;
        // The path's first word; when the path has a space, it is also recorded as a group.
        size_t blank = path.find(' ');
        std::string first = path.substr(0, blank);
        if (blank != std::string::npos) groups.insert(first);
        // Top-level words keep table order and appear once each, though a group has several paths.
        if (std::find(firsts.begin(), firsts.end(), first) == firsts.end()) firsts.push_back(first);
        std::string words = "--help";
        for (const OptionSpec& o : c.options) {
            words += std::string(" --") + o.name;
            if (o.metavar) valueOptions.insert(std::string("--") + o.name);
            if (o.isFile) fileOptions.insert(std::string("--") + o.name);
            // Each command's own values: --format is text/json here, text/json/markdown there.
            if (o.choices)
                choiceCases += "        \"" + path + " --" + o.name + "\") COMPREPLY=($(compgen -W \"" + o.choices +
                               "\" -- \"$cur\")); return ;;\n";
        }
        // One case per command path, listing --help and every option name.
        cases += "        \"" + path + "\") words=\"" + words + "\" ;;\n";
    }
    for (const std::string& g : groups) {
        std::string subs;
        for (const CommandSpec& c : commandTable()) {
            std::string path = c.path;
            if (path.compare(0, g.size() + 1, g + " ") == 0) subs += path.substr(g.size() + 1) + " ";
        }
        // A group on its own completes to its subcommand names and --help.
        cases += "        \"" + g + "\") words=\"" + subs + "--help\" ;;\n";
    }
    // Joins the set's words with '|' into a bash case pattern, e.g. the groups give
    // 'csk|keystore|password|token'.
    auto alternatives = [](const std::set<std::string>& s) {
        std::string out;
        for (const std::string& w : s) out += (out.empty() ? "" : "|") + w;
        return out;
    };
    std::string groupPattern = alternatives(groups);
    std::string top;
    for (const std::string& f : firsts) top += f + " ";
    top += "--provider --version --help";
    // In the generated function a word after a group extends the path once, e.g. to 'csk create',
    // and later words leave it alone; the choice cases are tried before the file-name case, and
    // each returns before the word list is used.
    std::string script =
        "# bash completion for vskctl (made by `vskctl completion`)\n"
        "_vskctl() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local i w path= words=\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        w=${COMP_WORDS[i]}\n"
        "        case \"$w\" in\n"
        "            " + alternatives(valueOptions) + ") ((i++)); continue ;;\n"
        "            -*) continue ;;\n"
        "        esac\n"
        "        case \"$path\" in\n"
        "            \"\") path=$w ;;\n"
        "            " + groupPattern + ") path=\"$path $w\" ;;\n"
        "        esac\n"
        "    done\n"
        "    case \"$path $prev\" in\n"
        + choiceCases +
        "    esac\n"
        "    case \"$prev\" in\n"
        "        " + alternatives(fileOptions) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
        "    esac\n"
        "    case \"$path\" in\n"
        "        \"\") words=\"" + top + "\" ;;\n"
        + cases +
        "    esac\n"
        "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        "}\n"
        "complete -F _vskctl vskctl\n";
    return script;
}
