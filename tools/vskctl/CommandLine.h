// vskctl's one argument parser: every command and subcommand is a row of the
// table in CommandLine.cpp, parsed with getopt_long (--opt=value and
// --opt value), with -h/--help on each, and the bash completion script made
// from the same table.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct OptionSpec {
    const char* name;      // long name without the dashes
    const char* metavar;   // null: a flag without a value
    const char* help;
    bool required = false;
    bool repeatable = false;
    const char* choices = nullptr;  // blank-separated values offered by completion
    bool isFile = false;            // completion offers file names
    bool onlyChoices = false;       // any other value is a usage error
};

struct CommandSpec {
    const char* path;     // "info", "csk list"
    const char* summary;  // one line
    std::vector<OptionSpec> options;
    const char* notes = nullptr;  // printed after the options
    const char* operand = nullptr;  // "[ACTION]": one optional word after the options
};

// The options of one parsed command, in the order given.
class ParsedArgs {
public:
    bool has(const std::string& name) const;
    // The last value given (empty when absent).
    std::string value(const std::string& name, const std::string& fallback = std::string()) const;
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return m_items; }
    void add(const std::string& name, const std::string& value) { m_items.emplace_back(name, value); }
    // The words after the options (only for a command that takes an operand).
    const std::vector<std::string>& operands() const { return m_operands; }
    void addOperand(const std::string& word) { m_operands.push_back(word); }

private:
    std::vector<std::pair<std::string, std::string>> m_items;
    std::vector<std::string> m_operands;
};

// What the command line asked for.
struct Invocation {
    enum Outcome { kRun, kExit } outcome = kExit;
    int exitCode = 2;      // with kExit: 0 after help or version, 2 after a usage error
    std::string provider;  // --provider LIB, empty when not given
    const CommandSpec* command = nullptr;
    ParsedArgs args;
};

// Parses argv (argv[0] is the program). Help and version go to stdout, usage
// errors (naming the unknown command or option) to stderr.
Invocation parseCommandLine(int argc, char** argv);
Invocation parseCommandLine(const std::vector<std::string>& words);  // words after the program name

struct SecretText;
// The password from the one password option given (--password-file,
// --password-env, --password) or the terminal prompt; false with the reason.
// With a prefix, the options of that name (--keystore-password-file, ...).
bool readPassword(const ParsedArgs& args, SecretText& password, std::string& error,
                  const std::string& prefix = std::string());
// Whether a password option of that prefix was given.
bool hasPasswordOption(const ParsedArgs& args, const std::string& prefix);

// "vskctl 2.0 (build v2.0-12-gabcdef0)"
std::string versionText();

// The bash completion script for every command and option.
std::string bashCompletionScript();

const std::vector<CommandSpec>& commandTable();
