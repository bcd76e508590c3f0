// vskctl's csk and keystore commands take their password from a file, an
// environment variable or a prompt that does not echo; --password still
// works and warns that the command line is visible to every user.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Single quotes keep the binary's path as one shell word.
const std::string kVskctl = std::string("'") + VSKCTL_BIN + "' ";
// Contains '!', spaces and '&', so it must be quoted in every shell command. Its prefix
// "Zq7!CtlPw" is what the no-echo check searches for.
constexpr const char* kPassword = "Zq7!CtlPw 5 spaces&more";

// Runs vskctl with its stdin on a new terminal, answers the first "Password: "
// with `typed` and a line end, and returns the exit status with all the
// terminal showed.
int runOnTerminal(const std::vector<std::string>& args, const std::string& typed, std::string* shown) {
    // The pointers stay valid while `args` lives, which covers the execv call; the trailing
    // nullptr ends argv as execv requires.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VSKCTL_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int master = -1;
    // The child gets the new terminal as its stdin, stdout and stderr; the parent reads and writes
    // through `master`.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return -1;
    if (child == 0) {
        // execv returns only on failure. _exit(127) then ends the child without running the test
        // process's exit handlers.
        execv(VSKCTL_BIN, argv.data());
        _exit(127);
    }
    bool answered = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Stops when a minute passes with nothing to read, so a hung child cannot block the test
        // forever.
        if (poll(&p, 1, 60000) <= 0) break;  // generous: the machine may be busy
        char buffer[512];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        shown->append(buffer, static_cast<size_t>(n));
        // `shown` accumulates every read, so a prompt split across two reads is still found;
        // `answered` makes sure only one line is typed.
        if (!answered && shown->find("Password: ") != std::string::npos) {
            const std::string line = typed + "\n";
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
            answered = true;
        }
    }
    // Closing the master before waitpid means a child still waiting for input gets end of file and
    // can exit.
    close(master);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    // A death by signal is reported as 128 plus the signal number, as a shell does, so it never
    // equals 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class VskctlPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = install.path("csk.store");
        // The password file has CRLF endings and a second line, so opening the store later shows
        // that only the first line, without its "\r", is the password.
        vsktest::writeFileText(install.path("pw"), std::string(kPassword) + "\r\nsecond line\n");
        std::string out;
        ASSERT_EQ(vsktest::runCommand(kVskctl + "csk create --file '" + store + "' --password-file '" +
                                          install.path("pw") + "' 2>&1",
                                      &out),
                  0)
            << out;
        // The file source opens the store without any warning.
        EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    }

    vsktest::TempInstall install;
    std::string store;
};

TEST_F(VskctlPasswordTest, EachSourceOpensTheStoreAndOnlyTheCommandLineWarns) {
    struct Case {
        const char* what;
        std::string command;
        int status;
        bool warns;
        const char* says;
    } cases[] = {
        {"environment", "VSK_PW='" + std::string(kPassword) + "' " + kVskctl + "csk list --file '" + store +
                            "' --password-env VSK_PW",
         0, false, " current"},
        {"file, first line", kVskctl + "csk list --file '" + store + "' --password-file '" + install.path("pw") + "'",
         0, false, " current"},
        {"command line", kVskctl + "csk list --file '" + store + "' --password '" + kPassword + "'", 0, true,
         " current"},
        {"wrong password on the command line", kVskctl + "csk list --file '" + store + "' --password wrong", 1, true,
         ""},
        {"two sources", "VSK_PW=x " + kVskctl + "csk list --file '" + store + "' --password-env VSK_PW --password-file '" +
                            install.path("pw") + "'",
         2, false, "once"},
        {"unset variable", kVskctl + "csk list --file '" + store + "' --password-env VSK_NOT_SET_ANYWHERE", 2, false,
         "VSK_NOT_SET_ANYWHERE"},
        {"no source and no terminal", kVskctl + "csk list --file '" + store + "' </dev/null", 2, false,
         "--password-file"},
        {"keystore, no source and no terminal",
         kVskctl + "keystore list --file '" + install.path("none.p12") + "' </dev/null", 2, false, "--password-env"},
        {"keystore, command line", kVskctl + "keystore list --file '" + install.path("none.p12") + "' --password x", 1,
         true, ""},
    };
    // Each case runs against the store that SetUp made.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(vsktest::runCommand(c.command + " 2>&1", &out), c.status) << c.what << "\n" << out;
        // The warning appears exactly when `--password` is used, whether or not the password is
        // right.
        const bool warned = out.find("warning: --password puts the password on the command line") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << c.what << "\n" << out;
        if (warned) {
            // The warning must also name all three alternative sources.
            EXPECT_NE(out.find("--password-file PATH, --password-env VAR or the prompt"), std::string::npos) << out;
        }
        // When `says` is empty, find returns 0, so those cases check nothing beyond the status and
        // the warning.
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
    }
}

TEST_F(VskctlPasswordTest, ATerminalIsAskedWithoutEcho) {
    std::string shown;
    // A store listing that succeeds shows that the prompt received the typed password.
    EXPECT_EQ(runOnTerminal({"csk", "list", "--file", store}, kPassword, &shown), 0) << shown;
    EXPECT_NE(shown.find(" current"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Zq7!CtlPw"), std::string::npos) << "the typed password is not echoed";
    EXPECT_EQ(shown.find("warning"), std::string::npos) << shown;

    shown.clear();
    EXPECT_EQ(runOnTerminal({"csk", "list", "--file", store}, "wrong", &shown), 1) << shown;
    // A terminal echoes a typed line as "wrong\r\n", so the absence of "wrong\r" shows that echo
    // stayed off even when the password failed.
    EXPECT_EQ(shown.find("wrong\r"), std::string::npos) << shown;
}

TEST(VskctlUsageTest, UsageNamesEveryPasswordSource) {
    for (const char* command : {"", "csk", "keystore"}) {
        std::string out;
        // Running with no command, or with a command group but no subcommand, prints usage and
        // exits with 2.
        EXPECT_EQ(vsktest::runCommand(kVskctl + command + " 2>&1", &out), 2) << command;
        for (const char* source : {"--password-file PATH", "--password-env VAR", "a prompt", "--password P"})
            EXPECT_NE(out.find(source), std::string::npos) << command << ": " << source << "\n" << out;
    }
}

}  // namespace
