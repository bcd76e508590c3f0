// Identity keystores shared by real processes: vskctl creating and rolling
// over, hosts signing and opening data through the C table, the openssl
// command line reading what was saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Two creates racing for one file: exactly one wins, the other says so and
// replaces nothing; the file is the winner's keystore.
TEST(KeystoreProcessesTest, ConcurrentCreatesLeaveExactlyOneKeystore) {
    vsktest::TempInstall install;
    const std::string dir = install.path("configuration/race");
    std::filesystem::create_directories(dir);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string ks = dir + "/identity.p12";
        std::string command;
        for (const char* who : {"first", "second"}) {
            command += "( " + std::string(VSKCTL_BIN) + " keystore create --file " + quote(ks) + " --password pw-" +
                       who + " --subject 'C=CA, O=Example, CN=" + who + "' > " + quote(dir + "/" + who + ".out") +
                       " 2>&1; echo $? > " + quote(dir + "/" + who + ".rc") + " ) & ";
        }
        ASSERT_EQ(0, vsktest::runCommand(command + "wait"));
        std::string winner, loserOutput;
        int winners = 0;
        for (const char* who : {"first", "second"}) {
            const std::string rc = vsktest::readFileText(dir + "/" + who + ".rc");
            const std::string out = vsktest::readFileText(dir + "/" + who + ".out");
            if (rc == "0\n") {
                ++winners;
                winner = who;
                EXPECT_NE(std::string::npos, out.find("created " + ks)) << out;
            } else {
                EXPECT_EQ("1\n", rc) << out;
                loserOutput = out;
            }
        }
        ASSERT_EQ(1, winners) << vsktest::readFileText(dir + "/first.out") << vsktest::readFileText(dir + "/second.out");
        EXPECT_NE(std::string::npos, loserOutput.find("not overwriting it")) << loserOutput;

        std::string printed;
        ASSERT_EQ(0, vsktest::runCommand("openssl pkcs12 -legacy -nokeys -clcerts -in " + quote(ks) +
                                             " -passin pass:pw-" + winner + " 2>&1",
                                         &printed))
            << printed;
        EXPECT_NE(std::string::npos, printed.find("subject=C = CA, O = Example, CN = " + winner)) << printed;
        std::vector<std::string> names = filesIn(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{"first.out", "first.rc", "identity.p12", "second.out", "second.rc"}),
                  names);
        std::filesystem::remove(ks);
    }
}

}  // namespace
