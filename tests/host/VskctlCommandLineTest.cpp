// vskctl's command line as operators use it: help and version on stdout,
// errors naming what was wrong, --opt=value and --opt value alike, JSON that
// a JSON parser accepts, ISO 8601 UTC times, subjects in either form, and a
// log whose lines say which process and thread wrote them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// The binary path is single-quoted so a path with spaces stays one shell word, and the trailing
// space lets callers append arguments directly.
const std::string kVskctl = std::string("'") + VSKCTL_BIN + "' ";

// status is what runCommand returns for the whole shell line, out is the captured stdout, and err
// is read back from the file that stderr was redirected to.
struct Outcome {
    int status;
    std::string out, err;
};

// Runs `shell` (its words after vskctl) with stdout and stderr kept apart.
Outcome vskctl(const vsktest::TempInstall& install, const std::string& args, const std::string& env = "") {
    Outcome r;
    // Every call writes the same stderr file under the install, so err only ever holds the latest
    // run's messages.
    const std::string errFile = install.path("stderr");
    // env is placed before the binary as shell variable assignments, so a setting such as
    // VSK_PW=s3cret reaches this one run only. Input from /dev/null makes any read of stdin see
    // end of file at once instead of blocking the test.
    r.status = vsktest::runCommand(env + " " + kVskctl + args + " 2>'" + errFile + "' </dev/null", &r.out);
    r.err = vsktest::readFileText(errFile);
    return r;
}

// The JSON text pretty-printed by python3 -m json.tool, or "" when it does not parse.
std::string jsonTool(const vsktest::TempInstall& install, const std::string& json) {
    // The text goes through a file rather than the command line, so quotes or newlines in the JSON
    // cannot break the shell command.
    vsktest::writeFileText(install.path("out.json"), json);
    std::string pretty;
    // On a parse failure python's message also lands in pretty, but the nonzero status turns the
    // result into "", which callers test for. json.tool's output puts one key per line as "key":
    // value, which the substring checks in the JSON test depend on.
    if (vsktest::runCommand("python3 -m json.tool '" + install.path("out.json") + "' 2>&1", &pretty) != 0) return "";
    return pretty;
}

// Each case gives the arguments, the exit status and a substring to find. Status 0 means the
// substring is searched in stdout and stderr must be empty. Any other status means it is searched
// in stderr and stdout must be empty, so help and usage errors each keep to their own stream.
TEST(VskctlCommandLineTest, HelpVersionAndUsageErrors) {
    vsktest::TempInstall install;
    struct Case {
        const char* args;
        int status;
        const char* out;  // in stdout (status 0) or stderr (otherwise)
    } cases[] = {
        {"--help", 0, "usage: vskctl [--provider LIB] COMMAND"},
        {"-h", 0, "  keystore rollover"},
        {"--version", 0, "vskctl 2.0 (build "},
        {"demo --help", 0, "usage: vskctl demo\n"},
        {"info -h", 0, "--format FORMAT"},
        {"run --help", 0, "--set-info DOC"},
        {"completion --help", 0, "source <(vskctl completion)"},
        {"csk --help", 0, "  rotate"},
        {"csk list --help", 0, "usage: vskctl csk list --file FILE [PASSWORD] [--lifetime DAYS]"},
        {"csk rotate --file x --help", 0, "--force"},
        {"keystore -h", 0, "  rollover"},
        {"keystore create --help", 0, "/C=CA/O=Example/CN=host1"},
        {"keystore list --help", 0, "--password-env VAR"},
        {"bogus", 2, "vskctl: unknown command 'bogus'"},
        {"csk bogus", 2, "vskctl csk: unknown command 'bogus'"},
        {"--bogus", 2, "vskctl: unknown option '--bogus'"},
        {"csk list --bogus=1 --file x", 2, "vskctl csk list: unknown option '--bogus'"},
        {"keystore list --file", 2, "option '--file' needs a value"},
        {"csk create --password-env X", 2, "--file is required"},
        {"csk list --file a --file b", 2, "'--file' is given twice"},
        {"info --format xml", 2, "--format takes one of: text json"},
        {"run --set-info a extra", 2, "unexpected argument 'extra'"},
        {"demo --keep", 2, "vskctl demo: unknown option '--keep'"},
        {"csk rotate --force=yes --file x", 2, "option '--force' takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = vskctl(install, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // where picks stdout for status 0 and stderr otherwise, matching the meaning of the out
        // column.
        const std::string& where = c.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.out), std::string::npos) << "stdout:\n" << r.out << "stderr:\n" << r.err;
        // The other stream must be empty in both directions: help must not also write to stderr,
        // and a usage error must not print anything to stdout.
        if (c.status == 0) EXPECT_EQ(r.err, "");
        else EXPECT_EQ(r.out, "");
    }
    // The banner must be absent from the help text, so --help after demo only prints usage.
    EXPECT_EQ(vskctl(install, "demo --help").out.find("== vskctl demo"), std::string::npos) << "help does not run it";
}

TEST(VskctlCommandLineTest, JsonOutputParsesAndTimesAreIsoUtc) {
    vsktest::TempInstall install;
    // Both files sit under configuration/ inside the temporary install.
    const std::string store = install.path("configuration/csk.store"), ks = install.path("configuration/id.p12");
    // The password travels in an environment variable named by --password-env, never as an
    // argument.
    const std::string env = "VSK_PW=s3cret";
    // Both spellings of an option's value.
    ASSERT_EQ(vskctl(install, "csk create --file=" + store + " --password-env=VSK_PW", env).status, 0);
    // Create plus rotate leaves two keys, exactly one of them current, which gives the list case
    // its true and false and its two timestamps.
    ASSERT_EQ(vskctl(install, "csk rotate --file " + store + " --password-env VSK_PW", env).status, 0);
    // The subject is given in comma form, and the keystore list case expects it back in slash
    // form.
    ASSERT_EQ(vskctl(install, "keystore create --file " + ks + " --password-env VSK_PW --subject 'C=CA, O=Example, CN=h'",
                     env)
                  .status,
              0);
    // Only "created" and "expires" values count, and only in second precision with a Z suffix, so
    // a local offset or fractional seconds would not match.
    const std::regex iso("\"(created|expires)\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"");
    struct Case {
        std::string args;
        std::vector<std::string> says;
        // isoTimes is a lower bound on matches, so 0 for info turns the time check off.
        size_t isoTimes;
    } cases[] = {
        {"csk list --format=json --file " + store + " --password-env VSK_PW",
         {"\"current\": true", "\"current\": false", "\"cipher\": \"aes-256-cbc\""}, 2},
        {"keystore list --format json --file " + ks + " --password-env VSK_PW",
         {"\"kind\": \"certificate\"", "\"kind\": \"privateKey\"", "\"alias\": \"encryption\"",
          "\"subject\": \"/C=CA/O=Example/CN=h\"", "\"expired\": false"},
         2},
        {"--provider " + std::string(VSK_PROVIDER_LIB) + " info --format json",
         {"\"library\": \"" + std::string(VSK_PROVIDER_LIB) + "\"", "\"actions\": [", "\"CSKHMAC\""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = vskctl(install, c.args, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string pretty = jsonTool(install, r.out);
        ASSERT_FALSE(pretty.empty()) << "not JSON:\n" << r.out;
        for (const std::string& s : c.says) EXPECT_NE(pretty.find(s), std::string::npos) << s << "\n" << pretty;
        // Distance over sregex_iterator counts the non-overlapping matches in the pretty text.
        auto times = std::distance(std::sregex_iterator(pretty.begin(), pretty.end(), iso), std::sregex_iterator());
        EXPECT_GE(static_cast<size_t>(times), c.isoTimes) << pretty;
    }
    // The plain-text listing must use the same UTC form as JSON: "expires", two spaces, the
    // timestamp, then the end of the line.
    Outcome text = vskctl(install, "keystore list --file " + ks + " --password-env VSK_PW", env);
    EXPECT_TRUE(std::regex_search(text.out, std::regex("expires  \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
        << text.out;
}

TEST(VskctlCommandLineTest, KeystoreSubjectFormsAndMissingOrDamagedFiles) {
    vsktest::TempInstall install;
    struct Case {
        const char* subject;
        const char* rfc2253;  // as openssl prints the certificate's subject
    } cases[] = {
        {"/C=CA/O=Example/CN=host1", "CN=host1,O=Example,C=CA"},
        {"C=CA, O=Example\\, Inc., CN=host1", "CN=host1,O=Example\\, Inc.,C=CA"},
        {"/C=CA/O=A\\/B, Ltd/CN=h", "CN=h,O=A/B\\, Ltd,C=CA"},
    };
    // n numbers the files ks1.p12, ks2.p12 and so on, so each case writes its own keystore.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        const std::string ks = install.path("ks" + std::to_string(++n) + ".p12");
        Outcome r = vskctl(install, "keystore create --file " + ks + " --password-env VSK_PW --subject '" + c.subject + "'",
                       "VSK_PW=pw");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string subject;
        // openssl dumps the client certificates with their bag attributes, and -legacy lets
        // OpenSSL 3 read older PKCS#12 algorithms. awk prints from the friendlyName "encryption"
        // line onward, so x509 reads the certificate stored under that alias.
        ASSERT_EQ(vsktest::runCommand("openssl pkcs12 -legacy -in " + ks + " -passin pass:pw -nokeys -clcerts 2>/dev/null"
                                      " | awk '/friendlyName: encryption/ {f = 1} f'"
                                      " | openssl x509 -noout -subject -nameopt RFC2253",
                                      &subject),
                  0);
        // RFC 2253 reverses the order and escapes commas. For example, "/C=CA/O=A\/B, Ltd/CN=h"
        // has a literal slash in O, which openssl prints as "CN=h,O=A/B\, Ltd,C=CA".
        EXPECT_EQ(subject, std::string("subject=") + c.rfc2253 + "\n");
    }
    // A UID attribute passes argument parsing but fails at run time, giving status 1 rather than
    // the usage status 2, with the given message code on stderr.
    Outcome bad = vskctl(install, "keystore create --file " + install.path("x.p12") + " --password-env VSK_PW --subject "
                     "'/C=CA/UID=1'", "VSK_PW=pw");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("VSK-957C5D50"), std::string::npos) << bad.err;

    // Any bytes that are not a PKCS#12 structure count as a damaged file.
    vsktest::writeFileText(install.path("damaged.p12"), "not a keystore at all");
    struct FileCase {
        std::string file;
        const char* says;
    } files[] = {{install.path("missing.p12"), "does not exist"},
                 {install.path("damaged.p12"), "is damaged or not a PKCS#12 keystore"}};
    for (const FileCase& f : files) {
        Outcome r = vskctl(install, "keystore list --file " + f.file + " --password-env VSK_PW", "VSK_PW=pw");
        EXPECT_EQ(r.status, 1);
        // The path is followed directly by a space and the reason, so the message names the exact
        // file.
        EXPECT_NE(r.err.find(f.file + " " + f.says), std::string::npos) << r.err;
    }
}

TEST(VskctlCommandLineTest, BashCompletionOffersCommandsOptionsAndValues) {
    vsktest::TempInstall install;
    // The script that "vskctl completion" prints on stdout is saved and then sourced by each case.
    vsktest::writeFileText(install.path("complete.sh"), vskctl(install, "completion").out);
    struct Case {
        const char* words;  // the command line, the last word being completed
        const char* offered;
    } cases[] = {
        {"vskctl k", "keystore"},
        {"vskctl csk l", "list"},
        {"vskctl --provider /x c", "completion csk"},
        {"vskctl csk list --l", "--lifetime"},
        {"vskctl csk list --file f --f", "--file --format"},
        {"vskctl keystore list --format j", "json"},
        {"vskctl csk create --cipher aes-1", "aes-128-cbc"},
        {"vskctl keystore create --s", "--subject"},
        {"vskctl run --set-info a --pro", "--protect"},
        {"vskctl des", "describe"},
        {"vskctl do", "doctor"},
        {"vskctl csk p", "prune"},
        {"vskctl csk m", "migrate"},
        {"vskctl token ", "inspect --help"},
        {"vskctl describe --format m", "markdown"},
        {"vskctl keystore renew --format ", "text json"},  // only the values this command takes
        {"vskctl keystore renew --ca-password-e", "--ca-password-env"},
        {"vskctl doctor --set-", "--set-info"},
        {"vskctl doctor --keystore-password-f", "--keystore-password-file"},
        {"vskctl keystore e", "export"},
        {"vskctl password p", "protect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        std::string out;
        // $0 is the script and $1 the words, and COMP_WORDS splits them on whitespace. The space
        // in ${1: -1} makes it take the last character rather than a default value. A trailing
        // space appends an empty word, so "vskctl token " becomes (vskctl token "") with
        // COMP_CWORD 2. _vskctl then fills COMPREPLY, which is echoed joined by spaces.
        ASSERT_EQ(vsktest::runCommand("bash -c 'source \"$0\"; COMP_WORDS=($1); [ \"${1: -1}\" = \" \" ] && "
                                      "COMP_WORDS+=(\"\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vskctl; "
                                      "echo ${COMPREPLY[*]}' '" +
                                          install.path("complete.sh") + "' '" + c.words + "'",
                                      &out),
                  0);
        // The comparison is exact and in order, so an extra or missing offer fails.
        EXPECT_EQ(out, std::string(c.offered) + "\n");
    }
}

TEST(VskctlCommandLineTest, LogLinesNameTimeZoneProcessAndThread) {
    vsktest::TempInstall install;
    const std::string store = install.path("configuration/csk.store"), doc = install.path("doc.xml");
    // Creating the store runs vskctl once, which may already make the logs folder.
    ASSERT_EQ(vskctl(install, "csk create --file " + store + " --password-env VSK_PW", "VSK_PW=pw").status, 0);
    std::filesystem::remove_all(install.path("logs"));  // the host run below makes it again
    // The set-info document picks the CSKHMAC action with the store and an inline password.
    vsktest::writeFileText(doc, "<setInfoDocument><action>CSKHMAC</action><csk><file>" + store +
                                    "</file><password><value>pw</value></password></csk></setInfoDocument>");
    vsktest::writeFileText(install.path("data"), "data");
    std::string out;
    // The shell's pid is vskctl's: exec keeps it.
    vsktest::runCommand("VSK_LOG_LEVEL=debug sh -c 'echo $$; exec " + std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB +
                            " run --set-info " + doc + " --protect --in " + install.path("data") +
                            " >/dev/null 2>&1'",
                        &out);
    // The first line of output is the pid that sh echoed before exec.
    const std::string pid = out.substr(0, out.find('\n'));
    struct stat st {};
    ASSERT_EQ(::stat(install.path("logs").c_str(), &st), 0) << "the logs folder is created";
    // Only the owner's permission bits may be set on the logs folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string log = vsktest::readFileText(install.path("logs/vskprovider.log"));
    ASSERT_FALSE(log.empty());
    // Unlike the command line's Z times, log times carry milliseconds and a numeric UTC offset.
    // pid must equal the shell's, and session is "-" or a number. After that come a dotted name,
    // one of three levels, and two tab-free fields. regex_match needs the whole line, so a stray
    // extra tab fails.
    const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d\tpid=" + pid +
                          "\ttid=\\d+\tsession=(-|\\d+)\t[A-Za-z.]+\t(debug|trace|audit)\t[^\t]*\t[^\t]*");
    size_t lines = 0;
    // Each pass consumes one line, so a final line without a newline fails the assertion below.
    for (size_t start = 0; start < log.size(); ++lines) {
        size_t end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "whole lines only";
        EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
        start = end + 1;
    }
    EXPECT_GT(lines, 0u);
}

}  // namespace
