// Identity keystores shared by real processes: vskctl creating and rolling
// over, hosts signing and opening data through the C table, the openssl
// command line reading what was saved.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostFixture.h"
#include "OutputFiles.h"
#include "TestSupport.h"

namespace {

using vsktest::quote;

// Two creates racing for one file: exactly one wins, the other says so and
// replaces nothing; the file is the winner's keystore.
TEST(KeystoreProcessesTest, ConcurrentCreatesLeaveExactlyOneKeystore) {
    vsktest::TempInstall install;
    const std::string dir = install.path("configuration/race");
    std::filesystem::create_directories(dir);
    // The race is run three times, each starting from no file because the keystore is removed at
    // the end of the round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string ks = dir + "/identity.p12";
        std::string command;
        // Builds one shell line that starts both creates as background subshells. Each writes its
        // output and its exit status to files of its own, and a final `wait` lets both finish
        // before any file is read.
        for (const char* who : {"first", "second"}) {
            command += "( " + std::string(VSKCTL_BIN) + " keystore create --file " + quote(ks) + " --password pw-" +
                       who + " --subject 'C=CA, O=Example, CN=" + who + "' > " + quote(dir + "/" + who + ".out") +
                       " 2>&1; echo $? > " + quote(dir + "/" + who + ".rc") + " ) & ";
        }
        // `wait` with no operands exits 0 whatever the creates returned, so this only checks the
        // shell. The real statuses are read from the .rc files.
        ASSERT_EQ(0, vsktest::runCommand(command + "wait"));
        std::string winner, loserOutput;
        int winners = 0;
        for (const char* who : {"first", "second"}) {
            const std::string rc = vsktest::readFileText(dir + "/" + who + ".rc");
            const std::string out = vsktest::readFileText(dir + "/" + who + ".out");
            // `echo $?` writes the status followed by a newline, hence "0\n" and "1\n".
            if (rc == "0\n") {
                ++winners;
                winner = who;
                EXPECT_NE(std::string::npos, out.find("created " + ks)) << out;
            } else {
                EXPECT_EQ("1\n", rc) << out;
                loserOutput = out;
            }
        }
        // Both outputs are printed on failure so a double win or a double loss can be told apart.
        ASSERT_EQ(1, winners) << vsktest::readFileText(dir + "/first.out") << vsktest::readFileText(dir + "/second.out");
        EXPECT_NE(std::string::npos, loserOutput.find("not overwriting it")) << loserOutput;

        std::string printed;
        // Only the winner's password opens the file, so a successful read proves the saved
        // keystore is the winner's. -legacy lets openssl read legacy PKCS#12 encryption.
        ASSERT_EQ(0, vsktest::runCommand("openssl pkcs12 -legacy -nokeys -clcerts -in " + quote(ks) +
                                             " -passin pass:pw-" + winner + " 2>&1",
                                         &printed))
            << printed;
        // openssl prints the subject with spaces around each '=', unlike the form given to
        // --subject.
        EXPECT_NE(std::string::npos, printed.find("subject=C = CA, O = Example, CN = " + winner)) << printed;
        // Only the four result files and the keystore may be left, so a stray temporary file or a
        // second keystore would fail here.
        EXPECT_EQ((std::set<std::string>{"first.out", "first.rc", "identity.p12", "second.out", "second.rc"}),
                  vsktest::folderEntries(dir));
        std::filesystem::remove(ks);
    }
}

// --- One keystore, several processes --------------------------------------------

constexpr const char* kServeVariable = "VSKTEST_KEYSTORE_SERVE";
// The one password shared by vskctl, the serving hosts and the openssl reads.
constexpr const char* kPassword = "ks-shared-pw";
constexpr const char* kSubject = "C=CA, O=Example, CN=Shared Identity";

// Run only as the child of the tests below: a host that keeps its sessions
// open and answers one request a line on standard input, "sign OUT" or
// "open IN OUT", until "quit". Replies are lines beginning with "REPLY ".
class KeystoreServeTest : public vsktest::HostTest {
protected:
    // The variable is set only by ServingHost in the child it starts. Without it the test skips,
    // so an ordinary run never blocks reading standard input.
    void SetUp() override {
        if (!std::getenv(kServeVariable)) GTEST_SKIP() << "runs in a child process of another test";
        HostTest::SetUp();
    }

    // Protect or unprotect `in`; the result or "fail <status>".
    std::string transform(ProviderSessionHandle s, bool protect, const std::string& in, std::string& result) {
        // A copy, because the C table takes a non-const buffer; an empty input is passed as null
        // data with length zero.
        std::string copy = in;
        ProviderBuffer input{copy.empty() ? nullptr : reinterpret_cast<uint8_t*>(&copy[0]), copy.size()};
        ProviderBuffer output{nullptr, 0};
        char* error = nullptr;
        // Both entries share one signature, so the direction is chosen by picking the pointer.
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        int32_t status = fn(s, &input, nullptr, nullptr, nullptr, &output, &error);
        result = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        // Status and error text are folded into a single reply string for the parent.
        std::string reply = status == 0 ? "ok" : "fail " + std::to_string(status) + " " + (error ? error : "");
        std::free(output.data);
        std::free(error);
        // Newlines in the error text are replaced so the reply stays one line, because the parent
        // splits replies on newlines.
        for (char& c : reply) {
            if (c == '\n') c = ' ';
        }
        return reply;
    }
};

TEST_F(KeystoreServeTest, Serve) {
    const std::string keystore = std::getenv(kServeVariable);
    // One configuration for both sessions: the signing subject, the keystore file with its
    // password, and dataLocation "memory".
    const std::string configuration = std::string("<identities><identity><signing><subject>") + kSubject +
                                      "</subject></signing></identity></identities><caInfo><ca><file>" + keystore +
                                      "</file><keyInfo><password><value>" + kPassword +
                                      "</value></password></keyInfo></ca></caInfo><dataLocation>memory</dataLocation>";
    // Both sessions are opened once and kept for the life of the process, so rollovers saved by
    // other processes must reach sessions that already exist.
    ProviderSessionHandle sign = open(), envelope = open();
    std::string error;
    ASSERT_EQ(0, setInfo(sign, "<setInfoDocument><action>Sign</action>" + configuration + "</setInfoDocument>", &error))
        << error;
    ASSERT_EQ(0,
              setInfo(envelope, "<setInfoDocument><action>Encrypt</action>" + configuration + "</setInfoDocument>",
                      &error))
        << error;
    // "ready" tells the parent that set-up worked. The flush is needed because stdout is a pipe,
    // so it is not line-buffered.
    std::printf("REPLY ready\n");
    std::fflush(stdout);
    std::string line;
    // End of input also ends the loop, so the child finishes if the parent closes its pipe without
    // "quit".
    while (std::getline(std::cin, line) && line != "quit") {
        std::istringstream words(line);
        std::string command, first, second, result, reply;
        // Words missing from the request stay empty strings.
        words >> command >> first >> second;
        if (command == "sign") {
            // Always signs the same fixed text; only the output path comes from the request, and
            // the file is written only on success.
            reply = transform(sign, true, "signed by whoever is current", result);
            if (reply == "ok") vsktest::writeFileText(first, result);
        } else if (command == "open") {
            // Reads IN, decrypts it with the envelope session, and writes OUT only when that
            // worked.
            reply = transform(envelope, false, vsktest::readFileText(first), result);
            if (reply == "ok") vsktest::writeFileText(second, result);
        } else {
            reply = "unknown request";
        }
        std::printf("REPLY %s\n", reply.c_str());
        std::fflush(stdout);
    }
    close(sign);
    close(envelope);
}

// A host process started on `keystore`, talked to over pipes.
class ServingHost {
public:
    // If a pipe cannot be made, m_pid stays -1. The destructor then does nothing, and request
    // fails its write on descriptor -1 and returns "".
    explicit ServingHost(const std::string& keystore) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        // The running test binary's own path, so the child re-executes this same binary.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        m_pid = fork();
        // In the child, the pipe ends become stdin and stdout and all four original descriptors
        // are closed, so end of file works in both directions. The variable is set, and only
        // KeystoreServeTest.Serve is run. _exit(127) ends a failed exec without running the
        // parent's destructors.
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            setenv(kServeVariable, keystore.c_str(), 1);
            execl(self.c_str(), self.c_str(), "--gtest_filter=KeystoreServeTest.Serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of the child's stdin and the read end of its stdout.
        // Closing the other ends lets each side see end of file when the other exits.
        m_to = in[1];
        m_from = out[0];
    }
    // After "quit", closing m_to also ends the child's read loop if the request was not seen.
    // waitpid reaps the child so no zombie remains.
    ~ServingHost() {
        if (m_pid <= 0) return;
        request("quit");
        ::close(m_to);
        ::close(m_from);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    ServingHost(const ServingHost&) = delete;
    ServingHost& operator=(const ServingHost&) = delete;

    // The reply to one request ("" when the host is gone); with "quit", none is awaited.
    std::string request(const std::string& line) {
        // An empty line sends nothing and only waits for the next reply; that is how the first
        // "ready" line is read.
        if (!line.empty()) {
            std::string text = line + "\n";
            if (write(m_to, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
            // "quit" gets no reply, so nothing is read; the destructor relies on this.
            if (line == "quit") return "";
        }
        // m_buffer persists across calls, so bytes read past one reply's newline are kept for the
        // next request.
        for (;;) {
            size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string reply = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                // Strips the six-character "REPLY " prefix.
                if (reply.rfind("REPLY ", 0) == 0) return reply.substr(6);
                continue;  // the test framework's own lines
            }
            struct pollfd ready = {m_from, POLLIN, 0};
            // Waits up to 120000 ms for more output. A timeout or poll error, like end of file or
            // a read error below, makes the reply "".
            if (poll(&ready, 1, 120000) != 1) return "";
            char chunk[4096];
            ssize_t n = read(m_from, chunk, sizeof chunk);
            if (n <= 0) return "";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    // -1 means no child. A failed fork also stores -1, and the destructor's `<= 0` check covers
    // both.
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    std::string m_buffer;
};

// The PEM of the certificate in the bag named `name` of what
// "openssl pkcs12 -nokeys" printed; "" when there is none.
std::string certificateNamed(const std::string& printed, const std::string& name) {
    // Walks the lines keeping the friendlyName of the current bag; a "Bag Attributes" line clears
    // it. Each PEM block is collected through its END line and returned if the current name
    // matches. For example, a bag showing "friendlyName: encryption" followed by a certificate
    // block gives that block for name "encryption".
    std::istringstream in(printed);
    std::string line, current, pem;
    bool inPem = false;
    while (std::getline(in, line)) {
        if (inPem) {
            pem += line + "\n";
            if (line == "-----END CERTIFICATE-----") {
                if (current == name) return pem;
                inPem = false;
            }
        } else if (line.rfind("Bag Attributes", 0) == 0) {
            current.clear();
        } else if (line.find("friendlyName: ") != std::string::npos) {
            // 14 is the length of "friendlyName: ".
            current = line.substr(line.find("friendlyName: ") + 14);
        } else if (line == "-----BEGIN CERTIFICATE-----") {
            pem = line + "\n";
            inPem = true;
        }
    }
    return "";
}

// The friendly names of the bags that "openssl pkcs12" printed.
std::vector<std::string> friendlyNames(const std::string& printed) {
    // Names from every kind of bag, in the order printed, duplicates kept.
    std::vector<std::string> names;
    std::istringstream in(printed);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("friendlyName: ");
        if (at != std::string::npos) names.push_back(line.substr(at + 14));
    }
    return names;
}

// One host keeps running while other processes roll the identity over three
// times: at its next request it signs with the new certificate, and it still
// opens what was encrypted to every earlier one; so does a host started
// afterwards.
TEST(KeystoreProcessesTest, HostSeesRolloversSavedByAnotherProcess) {
    vsktest::TempInstall install;
    const std::string ks = install.path("configuration/shared.p12"), ca = install.path("configuration/ca.pem");
    auto path = [&](const std::string& name) { return install.path(name); };
    // openssl's stderr is merged into the output, which is discarded when no string is given.
    auto openssl = [](const std::string& arguments, std::string* output = nullptr) {
        std::string ignored;
        return vsktest::runCommand("openssl " + arguments + " 2>&1", output ? output : &ignored);
    };
    const std::string vskctl = std::string(VSKCTL_BIN) + " keystore ";
    const std::string access = " --file " + quote(ks) + " --password " + kPassword;
    std::string out;
    // Creates the shared keystore; --ca-pem names the file that is later openssl's -CAfile for
    // verifying signatures.
    ASSERT_EQ(0, vsktest::runCommand(vskctl + "create" + access + " --subject '" + kSubject + "' --ca-pem " +
                                         quote(ca) + " 2>&1",
                                     &out))
        << out;
    // The current identity, as saved in the file, is the certificate in the bag named
    // "encryption".
    auto currentIdentity = [&]() {
        std::string printed;
        EXPECT_EQ(0, openssl("pkcs12 -legacy -nokeys -in " + quote(ks) + " -passin pass:" + kPassword, &printed))
            << printed;
        return certificateNamed(printed, "encryption");
    };
    // The certificate that signed what the running host signs now.
    ServingHost running(ks);
    // This host starts before any rollover and keeps running through all of them.
    ASSERT_EQ("ready", running.request(""));
    // Has the running host sign and verifies the result against the CA. openssl writes the
    // signer's certificate to NAME.pem, which is returned for comparison with the saved identity.
    auto signer = [&](const std::string& name) {
        const std::string der = path(name + ".der"), signerPem = path(name + ".pem");
        EXPECT_EQ("ok", running.request("sign " + der));
        std::string output;
        EXPECT_EQ(0, openssl("smime -verify -binary -inform DER -in " + quote(der) + " -CAfile " + quote(ca) +
                                 " -signer " + quote(signerPem) + " -out " + quote(path(name + ".content")),
                             &output))
            << output;
        return vsktest::readFileText(signerPem);
    };

    const std::string data = path("data");
    vsktest::writeFileText(data, "for the identity of the moment");
    std::vector<std::string> identities, messages;
    // Four passes: the identity before any rollover, then one after each of three. Each must
    // differ from every earlier one and be the one the running host now signs with.
    for (int rollover = 0; rollover <= 3; ++rollover) {
        SCOPED_TRACE("after " + std::to_string(rollover) + " rollovers");
        const std::string identity = currentIdentity();
        ASSERT_FALSE(identity.empty());
        for (const std::string& earlier : identities) EXPECT_NE(earlier, identity);
        identities.push_back(identity);
        EXPECT_EQ(identity, signer("signed" + std::to_string(rollover)));

        const std::string cert = path("identity" + std::to_string(rollover) + ".pem");
        const std::string message = path("message" + std::to_string(rollover) + ".der");
        vsktest::writeFileText(cert, identity);
        // Each message is encrypted to the identity of its pass and kept, so later passes can test
        // opening to superseded identities.
        ASSERT_EQ(0, openssl("smime -encrypt -binary -aes256 -outform DER -in " + quote(data) + " -out " +
                             quote(message) + " " + quote(cert), &out))
            << out;
        messages.push_back(message);
        // No rollover after the last pass, so the final identity stays current.
        if (rollover < 3) {
            ASSERT_EQ(0, vsktest::runCommand(vskctl + "rollover" + access + " 2>&1", &out)) << out;
        }
    }

    // Started only after all rollovers, so it reads the keystore as finally saved.
    ServingHost fresh(ks);
    ASSERT_EQ("ready", fresh.request(""));
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message to identity " + std::to_string(i));
        // Both hosts must open every message, including those sent to identities that have since
        // been replaced.
        for (ServingHost* host : {&running, &fresh}) {
            const std::string opened = path("opened");
            // Removed first, so output left by an earlier open cannot pass for this one.
            std::remove(opened.c_str());
            EXPECT_EQ("ok", host->request("open " + messages[i] + " " + opened));
            EXPECT_EQ("for the identity of the moment", vsktest::readFileText(opened));
        }
    }

    // Every earlier pair is saved under a name of its own, with its key.
    std::string certs, keys;
    ASSERT_EQ(0, openssl("pkcs12 -legacy -nokeys -in " + quote(ks) + " -passin pass:" + kPassword, &certs));
    ASSERT_EQ(0, openssl("pkcs12 -legacy -nocerts -nodes -in " + quote(ks) + " -passin pass:" + kPassword, &keys));
    std::set<std::string> history;
    // Key bags whose name begins with this issuer text and ';' are the earlier pairs. Three
    // rollovers should leave three of them.
    for (const std::string& name : friendlyNames(keys)) {
        if (name.rfind("C=CA,O=Example,CN=Installation CA;", 0) == 0) history.insert(name);
    }
    EXPECT_EQ(3u, history.size()) << keys;
    // Each earlier key has a certificate saved under the same name.
    for (const std::string& name : history) EXPECT_FALSE(certificateNamed(certs, name).empty()) << name;
}

}  // namespace
