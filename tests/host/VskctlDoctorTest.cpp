// vskctl doctor on a throwaway installation: healthy, then one fault at a
// time, each named on its own line with what to do, and the exit status.
// The reachability check talks only to a listener of this test on the
// loopback address and to a loopback port it closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "CskBlocks.h"
#include "TestSupport.h"

namespace {

// The store password reaches vskctl only through the SPW variable in `env` below, never as an
// argument.
constexpr const char* kStorePw = "doctor-store-pw";
constexpr const char* kKeystorePw = "doctor-keystore-pw";

// A listening loopback socket on a port the kernel picked; connections wait
// in its backlog. With `keepOpen` false the port is closed again at once.
struct Loopback {
    // Stays -1 when any socket step fails; it is also set back to -1 after closing when the port
    // is not kept open.
    int fd = -1;
    // Stays 0 unless every step from socket to listen succeeded, which is why each test asserts a
    // port above 0 before using one.
    int port = 0;
    // Binding port 0 lets the kernel pick a free port, and getsockname reads the chosen port back
    // into `a`. `n` must hold the structure's size before that call. The closed variant listens
    // and then closes, so its port is real but has no listener afterwards.
    explicit Loopback(bool keepOpen) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The || chain short-circuits, so getsockname runs only after a successful bind and listen
        // only after getsockname; on the first failure the constructor returns with port still 0.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::listen(fd, 16) != 0)
            return;
        port = ntohs(a.sin_port);
        if (!keepOpen) {
            ::close(fd);
            fd = -1;
        }
    }
    // The closed variant has already set fd to -1, so its destructor closes nothing a second time.
    ~Loopback() {
        if (fd >= 0) ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cm"; }
};

// Builds one healthy installation, checks that doctor reports no problem, then breaks one thing
// per case and expects exactly one PROBLEM line carrying its remedy.
TEST(VskctlDoctorTest, HealthyInstallationThenEachFaultWithWhatToDo) {
    vsktest::TempInstall install;
    const std::string store = install.path("configuration/doctor.csk");
    const std::string keystore = install.path("configuration/identity.p12");
    // In the shell, a leading "SPW=... KPW=... " sets both variables for that one command only.
    const std::string env = std::string("SPW=") + kStorePw + " KPW=" + kKeystorePw + " ";
    std::string out;
    // Backdates the key by 864000 seconds (10 days), so `--lifetime 30` finds it current and
    // `--lifetime 5` finds it expired.
    const time_t tenDaysAgo = std::time(nullptr) - 10 * 86400;
    vsktest::writeFileText(store, vsktest::cskV4Block(install.root(), kStorePw, tenDaysAgo));
    // Mode 0600 is the healthy state; the store-mode case switches to 0644 and back.
    ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
    ASSERT_EQ(vsktest::runCommand(env + VSKCTL_BIN + " keystore create --password-env KPW --subject /O=Example/CN=dr " +
                                      "--file " + keystore + " 2>&1",
                                  &out),
              0)
        << out;
    // `listener` holds connections in its backlog without accepting them. `closed` supplies a
    // loopback port with nothing listening, used for the unreachable-URL case.
    Loopback listener(true), closed(false);
    ASSERT_GT(listener.port, 0);
    ASSERT_GT(closed.port, 0);

    // Kept without the environment prefix so that a case setting its own variable can put its
    // assignment between `env` and the command.
    const std::string command = std::string(VSKCTL_BIN) + " doctor --password-env SPW --keystore-password-env KPW " +
                                "--csk-file " + store + " --keystore " + keystore + " --url " + listener.url();
    const std::string doctor = env + command;
    // Exit status 0 means doctor found no problem.
    ASSERT_EQ(vsktest::runCommand(doctor + " --lifetime 30 2>&1", &out), 0) << out;
    EXPECT_EQ(out.find("PROBLEM"), std::string::npos) << out;
    EXPECT_NE(out.find("ok       current csk: current key"), std::string::npos) << out;
    // The JSON form must parse as a whole document, not merely contain the expected words.
    ASSERT_EQ(vsktest::runCommand(doctor + " --lifetime 30 --format json | python3 -m json.tool > /dev/null", &out),
              0)
        << out;
    // Prints the `healthy` flag and the number of findings, for example "True 11".
    ASSERT_EQ(vsktest::runCommand(doctor + " --lifetime 30 --format json | python3 -c 'import json,sys; "
                                           "d=json.load(sys.stdin); print(d[\"healthy\"], len(d[\"findings\"]))'",
                                  &out),
              0)
        << out;
    // Three folders, fips, store mode, store, current key, keystore mode, keystore, certificate, url.
    EXPECT_EQ(out, "True 11\n");

    // The case that removes this folder recreates it empty in its undo step.
    const std::string logs = install.path("logs");
    // In each case, `make` introduces the fault and `undo` restores the healthy installation, so
    // every case meets only its own fault.
    struct Case {
        const char* fault;
        std::string extra;                 // added to the command (an environment variable first)
        std::function<void()> make, undo;  // the fault on the installation
        std::string line;                  // the finding, as printed
        std::string todo;
    } cases[] = {
        {"an unreachable URL", " --url " + closed.url(), [] {}, [] {}, "PROBLEM  url: " + closed.url() +
         " is not reachable", "check that the server runs"},
        {"the current key past its lifetime", " --lifetime 5", [] {}, [] {},
         "PROBLEM  current csk: current key", "vskctl csk rotate --file " + store},
        {"a store others may read", "", [&] { ::chmod(store.c_str(), 0644); }, [&] { ::chmod(store.c_str(), 0600); },
         "PROBLEM  csk store mode: " + store + " has mode 0644", "chmod 600 " + store},
        {"a wrong keystore password", "KPW=wrong ", [] {}, [] {}, "PROBLEM  keystore: ",
         "check the keystore's password"},
        {"no log folder", "", [&] { std::filesystem::remove_all(logs); },
         [&] { std::filesystem::create_directory(logs); }, "PROBLEM  log folder: " + logs + " is missing",
         "mkdir -m 0700 " + logs},
    };
    // The cases run in order against one shared installation, which works only because each undo
    // fully reverts its make.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        c.make();
        // An extra containing '=' is a variable assignment such as "KPW=wrong ". It goes after
        // `env`, so it follows the first KPW and the later assignment wins; other extras are
        // options appended after the command.
        const bool variable = c.extra.find('=') != std::string::npos;
        const int status = vsktest::runCommand(
            variable ? env + c.extra + command + " 2>&1" : doctor + c.extra + " 2>&1", &out);
        // Undo runs before the checks because a failing ASSERT below leaves the test body and
        // would otherwise skip the undo.
        c.undo();
        // Exit status 1 means at least one problem was found.
        EXPECT_EQ(status, 1) << out;
        const size_t at = out.find(c.line);
        ASSERT_NE(at, std::string::npos) << out;
        // If the matched finding is the last text and has no line end, find returns npos and
        // substr clamps the length, so the rest of the output is taken.
        const std::string line = out.substr(at, out.find('\n', at) - at);
        // The remedy must sit on the same printed line as the finding, after "-- do: ".
        EXPECT_NE(line.find("-- do: " + c.todo), std::string::npos) << line;
        // Searches for a second "PROBLEM" starting just past the first one; finding none means
        // exactly one problem, since the line checked above is present.
        EXPECT_EQ(out.find("PROBLEM", out.find("PROBLEM") + 1), std::string::npos) << "one fault, one problem: " << out;
    }
}

// A store created by `csk create` must be reported with a `csk migrate` remedy once the FIPS
// policy is on.
TEST(VskctlDoctorTest, NamesTheMigrationAStoreOfV3BlocksNeedsUnderTheFipsPolicy) {
    vsktest::TempInstall install;
    const std::string store = install.path("configuration/v3.csk");
    std::string out;
    const std::string env = std::string("SPW=") + kStorePw + " ";
    ASSERT_EQ(vsktest::runCommand(env + VSKCTL_BIN + " csk create --password-env SPW --file " + store + " 2>&1", &out),
              0)
        << out;
    // Creating an empty FIPS.mode file in the configuration folder is what makes doctor report the
    // policy as on.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
    // Only the store is checked here, so exit status 1 comes from the store finding.
    EXPECT_EQ(vsktest::runCommand(env + VSKCTL_BIN + " doctor --password-env SPW --csk-file " + store + " 2>&1", &out),
              1);
    EXPECT_NE(out.find("ok       fips: the FIPS policy is on"), std::string::npos) << out;
    EXPECT_NE(out.find("-- do: vskctl csk migrate --file " + store), std::string::npos) << out;
}

// The URLs a host configures, read from its set-info documents: each content
// manager and the automatic CA is tried, and a document that is not XML, an
// automatic CA without a port and an unreachable one are each a problem.
TEST(VskctlDoctorTest, ChecksTheUrlsOfTheHostsSetInfoDocuments) {
    // Checks that doctor reads URLs from a set-info document and reports each content manager and
    // the automatic CA separately.
    vsktest::TempInstall install;
    // Two listeners stand in for two content managers; `closed` gives a port with no listener for
    // the unreachable automatic CA.
    Loopback cm1(true), cm2(true), closed(false);
    ASSERT_GT(cm1.port, 0);
    ASSERT_GT(cm2.port, 0);
    ASSERT_GT(closed.port, 0);
    const std::string doc = install.path("configuration/host.xml");
    // Rewrites the whole document each time, always listing cm1 and cm2 as peers; only the
    // automatic CA's URL changes.
    auto write = [&](const std::string& autoCa) {
        vsktest::writeFileText(doc, "<setInfoDocument><action>CSKHMAC</action><configuration><peerURIs>"
                                    "<peerURI>" + cm1.url() + "</peerURI><peerURI>" + cm2.url() +
                                    "</peerURI></peerURIs></configuration><autoCA><uri><value>" + autoCa +
                                    "</value></uri></autoCA></setInfoDocument>");
    };
    // Uses the `--set-info=PATH` spelling; the broken-XML case appends a second `--set-info PATH`
    // option.
    const std::string doctor = std::string(VSKCTL_BIN) + " doctor --set-info=" + doc;
    std::string out;
    write(cm1.url());
    // With the automatic CA pointed at cm1, every URL accepts connections and the exit status is
    // 0.
    ASSERT_EQ(vsktest::runCommand(doctor + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("ok       content manager: " + cm1.url() + " accepts connections"), std::string::npos) << out;
    EXPECT_NE(out.find("ok       content manager: " + cm2.url() + " accepts connections"), std::string::npos) << out;
    EXPECT_NE(out.find("ok       automatic CA: " + cm1.url() + " accepts connections"), std::string::npos) << out;
    ASSERT_EQ(vsktest::runCommand(doctor + " --format json | python3 -m json.tool > /dev/null", &out), 0) << out;

    const std::string notXml = install.path("configuration/broken.xml");
    // A truncated document that cannot be parsed as XML.
    vsktest::writeFileText(notXml, "<setInfoDocument><autoCA>");
    struct Case {
        std::string autoCa, extra, line;
    } cases[] = {
        {closed.url(), "", "PROBLEM  automatic CA: " + closed.url() + " is not reachable"},
        {"http://127.0.0.1/autoca", "", "PROBLEM  automatic CA: http://127.0.0.1/autoca (" + doc +
                                            " autoCA/uri/value) names no port"},
        {cm1.url(), " --set-info " + notXml, "PROBLEM  set-info: " + notXml + " cannot be read as XML"},
    };
    // In each case the host document is valid apart from the single fault under test, so the one
    // expected PROBLEM is that fault's. In the no-port case the finding cites the document and the
    // element path autoCA/uri/value.
    for (const Case& c : cases) {
        write(c.autoCa);
        EXPECT_EQ(vsktest::runCommand(doctor + c.extra + " 2>&1", &out), 1) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("PROBLEM", out.find("PROBLEM") + 1), std::string::npos) << "one fault, one problem: " << out;
    }
}

}  // namespace
