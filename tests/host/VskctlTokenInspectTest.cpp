// vskctl token inspect on tokens the provider made (through vskctl run):
// the action, version, digest, key id and times it reads, whether a store
// holds the key, and JSON that python's parser takes.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace {

// The same password creates both stores and unlocks them in every later command, through the
// environment variable that withPassword sets.
constexpr const char* kPassword = "inspect-store-pw";

// Puts the password in an environment assignment and appends the matching --password-env flag and
// a 2>&1. Because the redirect comes last in the string, a caller that appends "| ..." also sends
// stderr into the pipe. A caller that appends "> file" sends stderr to the captured output and
// only stdout to the file.
std::string withPassword(const std::string& command) {
    return std::string("VSK_TEST_PW=") + kPassword + " " + command + " --password-env VSK_TEST_PW 2>&1";
}

// The current key's id as `csk list --format json` prints it.
std::string currentId(const std::string& store) {
    // Element 0 of the "keys" array is taken as the current key, so the store is expected to list
    // that key first.
    std::string id;
    vsktest::runCommand(withPassword(std::string(VSKCTL_BIN) + " csk list --format json --file " + store) +
                            " | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"keys\"][0][\"id\"])'",
                        &id);
    // Strips the newline that python's print adds, so the id can be spliced into the expected
    // lines and searched for in the text output.
    return vsktest::withoutLineEnds(id);
}

TEST(VskctlTokenInspectTest, ReadsTheTokensOfTheProvidersActions) {
    vsktest::TempInstall install;
    const std::string store = install.path("configuration/inspect.csk");
    const std::string other = install.path("configuration/other.csk");
    std::string out;
    // Two stores: store holds the key every token is made with, and other never sees that key,
    // which drives the "NOT in the store" line checked below.
    for (const std::string& s : {store, other})
        ASSERT_EQ(vsktest::runCommand(withPassword(std::string(VSKCTL_BIN) + " csk create --file " + s), &out), 0)
            << out;
    const std::string id = currentId(store);
    // A failed list or parse leaves the id empty or holding an error message, and this stops the
    // test before that id is baked into every expected line.
    ASSERT_EQ(id.size(), 28u) << id;
    // Every action's document embeds this csk block, so all tokens are made with the current key
    // of store, unlocked by kPassword.
    const std::string csk = "<csk><file>" + store + "</file><cached>true</cached><lifetime>3650</lifetime><password><value>" + kPassword +
                            "</value></password></csk>";
    const std::string sha256 = "<qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>";
    vsktest::writeFileText(install.path("data"), "some data to protect");
    vsktest::writeFileText(install.path("capabilities"),
                           "<capabilities><userCapabilities><item>canRun</item></userCapabilities></capabilities>");
    // UserSessionID is run on this zero-byte input.
    vsktest::writeFileText(install.path("empty"), "");

    // version and digest are JSON literals spliced straight into the expected lines, so a string
    // carries its own quotes and "null" stands for a field the format lacks. created and expires
    // say whether the token carries those times.
    struct Case {
        const char* action;
        std::string settings;
        const char* input;
        const char* version;  // "null" where the format has none
        const char* digest;
        bool created, expires;
    } cases[] = {
        {"CSKHMAC", "<version>2</version>" + sha256, "data", "2", "\"SHA-256\"", false, false},
        {"UserSessionID", sha256, "empty", "2", "\"SHA-256\"", false, true},
        {"SecureStateSign", sha256 + "<validationFlag>true</validationFlag><externalFlag>false</externalFlag>",
         "data", "2", "\"SHA-256\"", true, false},
        {"GenericTrusted", "<version>3</version><passportID>p-1</passportID>" + sha256, "capabilities", "3",
         "\"SHA-256\"", false, false},
        {"CSKEncrypt", "<dataLocation>memory</dataLocation>", "data", "null", "null", false, false},
        {"ReportSpecSign", sha256, "data", "2", "\"SHA-256\"", true, false},
    };
    // jsonFiles collects space-prefixed paths that become check.py's argv. expected gets one line
    // per case in table order, the same order check.py walks its argv.
    std::string jsonFiles, expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string doc = install.path(std::string(c.action) + ".xml"),
                          token = install.path(std::string(c.action) + ".token");
        vsktest::writeFileText(doc, std::string("<setInfoDocument><action>") + c.action + "</action>" + csk +
                                        c.settings + "</setInfoDocument>");
        ASSERT_EQ(vsktest::runCommand(std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB +
                                          " run --set-info " + doc + " --protect --in " +
                                          install.path(c.input) + " --out " + token + " 2>&1",
                                      &out),
                  0)
            << out;

        // JSON, read by python below, all at once.
        const std::string json = token + ".json";
        // Only stdout goes to the file, because the 2>&1 inside withPassword comes before ">
        // json". Any diagnostics therefore stay out of the JSON that python parses.
        ASSERT_EQ(vsktest::runCommand(withPassword(std::string(VSKCTL_BIN) + " token inspect --format json --in " +
                                                   token + " --csk-file " + store) +
                                          " > " + json),
                  0);
        jsonFiles += " " + json;
        // A token with an expiry, read moments after it was made, must report expired false. A
        // token without one must report null.
        const std::string expired = c.expires ? "false" : "null";
        // For CSKEncrypt this gives `CSKEncrypt [null, "<id>", true, null, false, false, null]`.
        // This matches json.dumps byte for byte, since its default separator is ", ". keyInStore
        // is always true here because the JSON inspection uses store.
        expected += std::string(c.action) + " [" + c.version + ", \"" + id + "\", true, " + c.digest + ", " +
                    (c.created ? "true" : "false") + ", " + (c.expires ? "true" : "false") + ", " + expired + "]\n";

        // Text, against a store without the key.
        ASSERT_EQ(vsktest::runCommand(
                      withPassword(std::string(VSKCTL_BIN) + " token inspect --in " + token + " --csk-file " + other),
                      &out),
                  0)
            << out;
        EXPECT_NE(out.find(std::string(c.action) + " token"), std::string::npos) << out;
        // The text output is searched for the exact label spacing, "key id" plus four spaces, and
        // the parenthesised note. Changing the text layout breaks this match.
        EXPECT_NE(out.find("key id    " + id + "  (NOT in the store)"), std::string::npos) << out;
    }

    // Each field as the token holds it, the reading of the token's own action only.
    const std::string check =
        "import json,sys\n"
        "for f in sys.argv[1:]:\n"
        "    a=f.rsplit('/',1)[1].split('.')[0]; d=json.load(open(f))\n"
        "    r=[x for x in d['readings'] if x['action']==a]; assert len(r)==1, d; r=r[0]\n"
        "    print(a, json.dumps([r['version'], r['keyId'], r['keyInStore'], r['digest'], r['created'] is not None,\n"
        "        r['expires'] is not None, r['expired']]))\n";
    // For each path, the script takes the action from the file name, for example
    // ".../CSKHMAC.token.json" gives "CSKHMAC". It asserts exactly one reading has that action and
    // prints it as a line in the shape expected holds.
    vsktest::writeFileText(install.path("check.py"), check);
    ASSERT_EQ(vsktest::runCommand("python3 " + install.path("check.py") + jsonFiles + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, expected);
    // jsonFiles begins with a space, so the first path runs from index 1 to the next space. For "
    // a.json b.json" that is substr(1, 7 - 1), which is "a.json". That file is then parsed on its
    // own by json.tool.
    ASSERT_EQ(vsktest::runCommand("python3 -m json.tool " + jsonFiles.substr(1, jsonFiles.find(' ', 1) - 1) + " 2>&1",
                                  &out),
              0)
        << out;

    vsktest::writeFileText(install.path("garbage"), "not a token at all");
    // Input that holds no token exits with status 1 and says "no token".
    EXPECT_EQ(vsktest::runCommand(std::string(VSKCTL_BIN) + " token inspect --in " + install.path("garbage") + " 2>&1",
                                  &out),
              1);
    EXPECT_NE(out.find("no token"), std::string::npos) << out;
    // The same file with an unknown --action name exits with status 2 instead, so the two failures
    // are told apart by exit code.
    EXPECT_EQ(vsktest::runCommand(std::string(VSKCTL_BIN) + " token inspect --action Nope --in " +
                                      install.path("garbage") + " 2>&1",
                                  &out),
              2);
}

}  // namespace
