// vskctl describe: the committed settings reference is what the binary
// prints, and the listing covers exactly the actions the library answers.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace {

const std::string kVskctl = VSKCTL_BIN;

TEST(VskctlDescribeTest, CommittedReferenceIsTheGeneratedOne) {
    std::string generated;
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe --format markdown", &generated), 0) << generated;
    const std::string committed = vsktest::readFileText(std::string(VSK_SOURCE_DIR) + "/docs/actions.md");
    // EXPECT_TRUE on == reports only the message below, not both whole documents.
    EXPECT_TRUE(generated == committed)
        << "docs/actions.md differs from what vskctl prints; regenerate it after a build with\n"
           "  build/bin/vskctl describe --format markdown > docs/actions.md\n"
           "and commit it.";
}

TEST(VskctlDescribeTest, ListsTheActionsTheLibraryAnswersWithTheirSettings) {
    // The names get-info answers, through the library's table.
    const std::string names = "python3 -c 'import json,sys; print(sorted(json.load(sys.stdin)[\"actions\"]))'";
    std::string answered, described, out;
    // answered is the sorted names from info's "actions", printed as a Python list.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " --provider " + VSK_PROVIDER_LIB + " info --format json | " + names,
                                  &answered),
              0)
        << answered;
    // The describe JSON must first parse as a whole before its fields are read.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe --format json | python3 -m json.tool > /dev/null", &out), 0)
        << out;
    // Only actions flagged listed are counted. Equality with answered means every action the
    // library answers is described, and no listed one is extra.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe --format json | python3 -c 'import json,sys; "
                                            "print(sorted(a[\"name\"] for a in json.load(sys.stdin)[\"actions\"] "
                                            "if a[\"listed\"]))'",
                                  &described),
              0)
        << described;
    EXPECT_EQ(described, answered);

    // One action, with what its description says of a setting.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe CSKHMAC --format json | python3 -c 'import json,sys; "
                                            "a=json.load(sys.stdin)[\"actions\"]; assert len(a)==1; "
                                            "s=[x for x in a[0][\"settings\"] if x[\"path\"]==\"version\"][0]; "
                                            "print(s[\"allowed\"], s[\"default\"], s[\"getInfo\"], s[\"secret\"], "
                                            "[g[\"name\"] for g in a[0][\"shared\"]])'",
                                  &out),
              0)
        << out;
    // Python prints the allowed list, the default, the getInfo and secret flags, and the shared
    // group names, in that order.
    EXPECT_EQ(out, "['1', '2'] 1 True False ['configuration', 'csk', 'digest']\n");
    // The plain-text form reports the same flags as "secret:" and "get-info:" lines.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe PasswordHMAC", &out), 0) << out;
    EXPECT_NE(out.find("secret: yes"), std::string::npos) << out;
    EXPECT_NE(out.find("get-info: no"), std::string::npos) << out;

    // An unknown action name is a usage error with status 2, and the message quotes the name.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe NoSuchAction 2>&1", &out), 2) << out;
    EXPECT_NE(out.find("'NoSuchAction'"), std::string::npos) << out;
}

// The settings every action shares are listed from their own description:
// where each sits, whether it is secret, and which step of which action reads it.
TEST(VskctlDescribeTest, SharedSettingsWithTheStepsThatReadThem) {
    std::string out;
    // Shared settings are keyed by path and actions by name. readBy lists the groups or steps that
    // read a setting, and CSKHMAC's groups map to their setting paths.
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe --format json | python3 -c 'import json,sys; "
                                            "d=json.load(sys.stdin); s={x[\"path\"]: x for x in d[\"shared\"]}; "
                                            "print(s[\"autoCA/uri/value\"][\"readBy\"], "
                                            "s[\"csk/password/value\"][\"secret\"], "
                                            "s[\"csk/password/value\"][\"getInfo\"], "
                                            "s[\"qopInfo/digestAlgs/digestAlg\"][\"readBy\"], "
                                            "s[\"qopInfo/keyAlgs/keyAlg\"][\"readBy\"]); "
                                            "a={x[\"name\"]: x for x in d[\"actions\"]}; "
                                            "g={x[\"name\"]: x[\"settings\"] for x in a[\"CSKHMAC\"][\"shared\"]}; "
                                            "print(g[\"csk\"][:2], \"autoCA/uri/value\" in g[\"configuration\"], "
                                            "[x[\"name\"] for x in a[\"Sign\"][\"shared\"]])'",
                                  &out),
              0)
        << out;
    // The second line shows that CSKHMAC's csk group starts with file and cached, that its
    // configuration group includes the autoCA URI, and that Sign shares only configuration.
    EXPECT_EQ(out,
              "['configuration'] True False ['digest'] []\n"
              "['csk/file', 'csk/cached'] True ['configuration']\n");
    ASSERT_EQ(vsktest::runCommand(kVskctl + " describe", &out), 0) << out;
    EXPECT_NE(out.find("shared settings:"), std::string::npos) << out;
    // In the text form, each shared setting is printed as an indented path followed by its
    // description on the next line.
    EXPECT_NE(out.find("  csk/lifetime\n      days a CSK stays current\n"), std::string::npos) << out;
}

}  // namespace
