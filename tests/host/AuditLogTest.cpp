// What the log tells an operator: audit records at the default level, each
// line with its time zone, process and session.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "CSKHostFixture.h"
#include "TestSupport.h"
#include "TokenBytes.h"

namespace {

namespace fs = std::filesystem;

// One parsed log line. The tid field is read but not kept, so the eight tab-separated fields map
// to these seven members with the fourth field going to session.
struct LogLine {
    std::string time, pid, session, logger, level, operation, data;
};

// time \t pid=P \t tid=T \t session=S \t logger \t level \t operation \t data
std::vector<LogLine> readLog(const std::string& path) {
    // Splits the whole file on newlines and each line on tabs. A line without exactly eight fields
    // is reported as a test failure and skipped, so an empty line in the middle of the file also
    // fails. A trailing newline ends the loop without producing an empty line.
    std::vector<LogLine> lines;
    std::string text = vsktest::readFileText(path);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> f;
        // The condition a <= end keeps the field after the last tab. A trailing tab therefore
        // yields an empty eighth field rather than seven fields. Clamping b to end stops a tab on
        // a later line being taken as this line's separator.
        for (size_t a = start, b; a <= end; a = b + 1) {
            b = text.find('\t', a);
            if (b == std::string::npos || b > end) b = end;
            f.push_back(text.substr(a, b - a));
        }
        if (f.size() != 8) {
            ADD_FAILURE() << "not a log line: " << text.substr(start, end - start);
            continue;
        }
        // f[2] is the tid field, which is dropped.
        lines.push_back({f[0], f[1], f[3], f[4], f[5], f[6], f[7]});
    }
    return lines;
}

// Matches against the data field only, by substring, and keeps the log's order so front() is the
// earliest matching record.
std::vector<LogLine> holding(const std::vector<LogLine>& lines, const std::string& text) {
    std::vector<LogLine> out;
    for (const LogLine& l : lines)
        if (l.data.find(text) != std::string::npos) out.push_back(l);
    return out;
}

// Requires milliseconds and a signed numeric offset, so a time ending in Z, or with no zone at
// all, does not match.
const std::regex kIsoTimeWithZone(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

class AuditLogTest : public vsktest::CSKHostTest {};

// Two sessions refuse a token each: both records carry the key id the token
// named and their own session number, never the token.
TEST_F(AuditLogTest, RefusedTokensNameTheirSessionAndKey) {
    std::string token;
    ProviderSessionHandle maker = session("CSKHMAC");
    ASSERT_EQ(protect(maker, "report=42", &token), 0);
    // The token must be long enough to hold a version byte, a four-byte length and an id.
    ASSERT_GT(token.size(), 25u);
    // Version 2: the version byte, then the id with a 32-bit length; version 1: the id with its length.
    const size_t at = token[0] == 0x02 ? 1 : 0;
    // The id starts after the four length bytes that follow the optional version byte.
    const std::string keyId = token.substr(at + 4, static_cast<unsigned char>(token[at]));

    for (int i = 0; i < 2; ++i) {
        ProviderSessionHandle s = session("CSKHMAC");
        // A different payload than the one protected, so each verification is refused and logged
        // in its own session.
        EXPECT_EQ(verifyOnly(s, "report=43", token), VSK_E_VERIFY_FAILED);
    }
    std::vector<LogLine> refused = holding(readLog(install.path("logs/vskprovider.log")),
                                           "Refused by CSKHMAC: the token or signature does not verify");
    // Exactly one refusal per verifying session. The making session produced no refusal record.
    ASSERT_EQ(refused.size(), 2u);
    std::set<std::string> sessions;
    for (const LogLine& l : refused) {
        EXPECT_EQ(l.level, "audit");
        EXPECT_NE(l.data.find("(key id " + vsktest::base64(keyId) + ")"), std::string::npos) << l.data;
        EXPECT_TRUE(std::regex_match(l.session, std::regex("session=[1-9][0-9]*"))) << l.session;
        sessions.insert(l.session);
    }
    // Two distinct values in the set prove the two sessions logged different numbers.
    EXPECT_EQ(sessions.size(), 2u) << "each session has its own number";
    std::string log = vsktest::readFileText(install.path("logs/vskprovider.log"));
    // Searches the whole log, not only the refusal records, for the token's base64 form.
    EXPECT_EQ(log.find(vsktest::base64(token)), std::string::npos) << "the token is never logged";
}

// The demo, run as an operator would at the default level, leaves the
// records of the keys' life in the log of its installation.
TEST(AuditLogDemoTest, DemoAtTheDefaultLevelLeavesItsAuditRecords) {
    vsktest::TempInstall scratch;
    std::string out;
    // Unsetting VSK_LOG_LEVEL makes the demo run at the default level. TMPDIR puts its
    // installation under the scratch root, and stderr is merged into out for the failure message.
    int rc = vsktest::runCommand("env -u VSK_LOG_LEVEL TMPDIR=" + vsktest::quote(scratch.root()) +
                                     " VSK_DEMO_KEEP=1 " + VSKCTL_BIN + " --provider " + VSK_PROVIDER_LIB +
                                     " demo 2>&1",
                                 &out);
    ASSERT_EQ(rc, 0) << out;
    std::string root;
    // Takes the entry whose name starts with vsk-demo-. If several exist, the last one the
    // iterator yields wins.
    for (const auto& entry : fs::directory_iterator(scratch.root()))
        if (entry.path().filename().string().rfind("vsk-demo-", 0) == 0) root = entry.path().string();
    ASSERT_FALSE(root.empty()) << "the kept demo installation";
    std::vector<LogLine> lines = readLog(root + "/logs/vskprovider.log");
    ASSERT_FALSE(lines.empty());

    const std::string store = root + "/configuration/csk.store";
    const std::string keystore = root + "/configuration/identity.p12";
    struct Expected {
        std::string text;
        bool inSession;
    };
    const Expected expected[] = {
        {"FIPS mode is", false},
        {"CSK created: id ", false},
        {"is the current key of the store " + store, false},
        {"CSK rotated: id ", false},
        {"is the new current key of the store " + store, false},
        {"Keystore created: " + keystore, false},
        {"Keystore loaded: " + keystore, true},
        {"Refused by UserSessionID: the token or signature does not verify (key id ", true},
    };
    // Only the first record holding each text is checked for level, time and pid.
    for (const Expected& e : expected) {
        std::vector<LogLine> found = holding(lines, e.text);
        ASSERT_FALSE(found.empty()) << "no record holding: " << e.text;
        const LogLine& l = found.front();
        EXPECT_EQ(l.level, "audit") << e.text;
        EXPECT_TRUE(std::regex_match(l.time, kIsoTimeWithZone)) << l.time;
        EXPECT_TRUE(std::regex_match(l.pid, std::regex("pid=[1-9][0-9]*"))) << l.pid;
        // Records logged outside a session are not checked for a session number.
        if (e.inSession) {
            EXPECT_TRUE(std::regex_match(l.session, std::regex("session=[1-9][0-9]*"))) << e.text;
        }
    }
    std::string log = vsktest::readFileText(root + "/logs/vskprovider.log");
    // Neither demo password may appear anywhere in the log file.
    for (const char* secret : {"demo-store-password", "demo-keystore-password"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing. It is reached only when no
    // ASSERT above has returned early.
    fs::remove_all(root, ec);
}

}  // namespace
