// Eight host threads open and close sessions of every action over one CSK
// store and one keystore while another process rotates the store and makes
// tokens under each new key. Every result must match what one thread alone
// gives, and every token made in the run must check afterwards.
//
// The run happens in a child process with a store of its own: the provider
// configures its store once per process, and the rotations must not reach
// the store the other host tests share.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ActionRecipes.h"
#include "SetInfoXml.h"

extern char** environ;

namespace {

namespace rc = vsktest::recipes;

constexpr const char* kRoleVariable = "VSKTEST_STRESS_ROLE";
constexpr const char* kPasswordVariable = "VSKTEST_STRESS_PASSWORD";
constexpr int kThreads = 8;

long sessionsPerThread() {
    const char* text = std::getenv("VSK_STRESS_SESSIONS");
    long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? n : 1000;
}

// Sessions take their buffers from here: the counting allocator of the
// fixture is not meant for several threads.
void* threadSafeAlloc(size_t size) { return std::malloc(size); }

std::string storeDir() { return vsktest::sharedCSKDir(); }

// The other process: a shell loop that rotates the store with vskctl, then
// has vskctl (a host of its own, which loads the store afresh) make a
// CSKHMAC token under the new key, until told to stop or its parent is gone.
pid_t startRotator(const rc::Materials& m) {
    const std::string dir = storeDir();
    vsktest::writeFileText(dir + "/foreign.xml", rc::setInfoDocument(*rc::find("CSKHMAC"), m));
    vsktest::writeFileText(dir + "/foreign.in", rc::kData);
    const std::string vskctl = VSKCTL_BIN;
    const std::string script = "n=0; while [ ! -e '" + dir +
                               "/stop' ] && kill -0 $PPID 2>/dev/null; do "
                               "'" +
                               vskctl + "' csk rotate --file '" + dir + "/csk.store' --password-env " +
                               kPasswordVariable + " >/dev/null 2>&1 || echo rotate >> '" + dir +
                               "/failures'; "
                               "'" +
                               vskctl + "' run --set-info '" + dir + "/foreign.xml' --protect --in '" + dir +
                               "/foreign.in' --out '" + dir + "/foreign.new' >/dev/null 2>&1 && mv '" + dir +
                               "/foreign.new' '" + dir +
                               "/foreign.token' || "
                               "echo run >> '" +
                               dir +
                               "/failures'; "
                               "n=$((n+1)); echo $n > '" +
                               dir + "/rotations'; sleep 0.05; done";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

struct Record {
    rc::Sample sample;
    int thread;
};

class StressChild : public vsktest::HostTest {
protected:
    void SetUp() override {
        if (!std::getenv(kRoleVariable)) GTEST_SKIP() << "runs in a child process of StressTest";
        HostTest::SetUp();
    }
};

TEST_F(StressChild, EightThreadsAgreeWithOneAndEveryTokenChecks) {
    char* error = nullptr;
    const int32_t initialized = t.ProviderInitialize(&hostContext, &threadSafeAlloc, &error);
    std::free(error);
    ASSERT_EQ(initialized, 0);
    const rc::Materials m = rc::Materials::make(install.root());
    const std::vector<rc::Recipe>& recipes = rc::all();

    // One thread alone: every action succeeds; the reference tokens.
    std::map<std::string, std::string> reference;
    for (const rc::Recipe& r : recipes) {
        rc::Sample alone = rc::cycle(t, m, r, true, "alone");
        ASSERT_EQ(alone.failure, "") << r.action;
        reference[r.action] = alone.token;
    }

    const std::string dir = storeDir();
    const pid_t rotator = startRotator(m);
    ASSERT_GT(rotator, 0);
    // Start under load only once the other process has rotated and made a token.
    for (int i = 0; i < 600 && !vsktest::fileExists(dir + "/foreign.token"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool rotated = vsktest::fileExists(dir + "/foreign.token");

    const long sessions = sessionsPerThread();
    std::vector<std::vector<Record>> records(kThreads);
    std::vector<std::vector<std::string>> foreignFailures(kThreads);
    std::atomic<long> foreignChecked{0};
    const rc::Recipe& hmac = *rc::find("CSKHMAC");
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            records[n].reserve(static_cast<size_t>(sessions));
            for (long i = 0; i < sessions; ++i) {
                const rc::Recipe& r = recipes[static_cast<size_t>(n * 7 + i) % recipes.size()];
                // Half the sessions check their own token at once, under the same load.
                const bool verify = r.sameSession || i % 2 == 0;
                records[n].push_back({rc::cycle(t, m, r, verify, std::to_string(n) + "-" + std::to_string(i)), n});
                if (i % 50 == 0) {
                    // A token of the other process: its key is new here, so the store is read again.
                    rc::Sample foreign;
                    foreign.recipe = &hmac;
                    foreign.token = vsktest::readFileText(dir + "/foreign.token");
                    std::string why = rc::verifyLater(t, m, foreign);
                    if (!why.empty()) foreignFailures[n].push_back(why);
                    ++foreignChecked;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    vsktest::writeFileText(dir + "/stop", "");
    int status = 0;
    waitpid(rotator, &status, 0);
    ASSERT_TRUE(rotated) << "the other process never rotated the store";
    EXPECT_EQ(vsktest::readFileText(dir + "/failures"), "") << "vskctl failed in the other process";

    // Afterwards, one thread: every token made in the run checks.
    long checked = 0, compared = 0;
    std::map<std::string, int> failures;
    for (const std::vector<Record>& list : records) {
        for (const Record& record : list) {
            const rc::Sample& s = record.sample;
            const rc::Recipe& r = *s.recipe;
            std::string why = s.failure;
            if (why.empty() && r.deterministic) {
                ++compared;
                if (s.token != reference[r.action]) why = "differs from the single-threaded result";
            }
            if (why.empty() && !r.sameSession) {
                ++checked;
                why = rc::verifyLater(t, m, s);
            }
            if (!why.empty() && ++failures[r.action] <= 3)
                ADD_FAILURE() << r.action << " (thread " << record.thread << "): " << why;
        }
    }
    for (const auto& list : foreignFailures)
        for (size_t i = 0; i < list.size() && i < 3; ++i) ADD_FAILURE() << "a token of the other process: " << list[i];

    std::string rotations = vsktest::readFileText(dir + "/rotations");
    while (!rotations.empty() && rotations.back() == '\n') rotations.pop_back();
    std::printf(
        "[ stress ] %d threads x %ld sessions in %.1f s (%.0f sessions/s); %s rotations by the other "
        "process, %ld of its tokens checked; afterwards %ld tokens checked, %ld compared with one thread\n",
        kThreads, sessions, seconds, kThreads * sessions / seconds, rotations.c_str(), foreignChecked.load(), checked,
        compared);
}

// A host that breaks the one-thread rule. Calls on one session are taken one
// at a time, so every answer is one a lone thread could have had, and a
// session closed from another thread goes only once the call inside it ends.
class StressMisuseTest : public vsktest::CSKHostTest {
protected:
    void SetUp() override {
        CSKHostTest::SetUp();
        // Sessions opened from now on take their buffers from a thread-safe allocator.
        ASSERT_EQ(t.ProviderInitialize(&hostContext, &threadSafeAlloc, nullptr), 0);
    }

    ProviderSessionHandle hashSession(const std::string& digest) {
        ProviderSessionHandle s = open();
        std::string error;
        EXPECT_EQ(setInfo(s, "<setInfoDocument><action>Hash</action>" + vsktest::cskSetInfoXml() +
                                 "<version>2</version>" + vsktest::digestXml(digest) + "</setInfoDocument>",
                          &error),
                  0)
            << error;
        return s;
    }
    // One protect of rc::kData; the token, or "status N" on failure.
    std::string protectOnce(ProviderSessionHandle s, int32_t* status = nullptr) {
        std::string in = rc::kData;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(&in[0]), in.size()};
        ProviderBuffer output{nullptr, 0};
        char* error = nullptr;
        const int32_t result = t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output, &error);
        if (status) *status = result;
        std::string token = result == 0 ? std::string(reinterpret_cast<char*>(output.data), output.length)
                                        : "status " + std::to_string(result) + (error ? std::string(": ") + error : "");
        std::free(output.data);
        std::free(error);
        return token;
    }
};

TEST_F(StressMisuseTest, SetInfoRacingProtectOnOneSessionGivesOnlyWholeResults) {
    // What one thread gets under each digest.
    std::string expected[2];
    const char* digests[2] = {"SHA-256", "SHA-1"};
    for (int i = 0; i < 2; ++i) {
        ProviderSessionHandle s = hashSession(digests[i]);
        expected[i] = protectOnce(s);
        close(s);
    }
    ASSERT_NE(expected[0], expected[1]);

    ProviderSessionHandle shared = hashSession("SHA-256");
    constexpr int kRounds = 400;
    std::atomic<bool> done{false};
    std::vector<std::string> odd;
    std::atomic<int> seen[2] = {{0}, {0}};
    std::thread protector([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string token = protectOnce(shared);
            if (token == expected[0]) ++seen[0];
            else if (token == expected[1]) ++seen[1];
            else if (odd.size() < 3) odd.push_back(token);
        }
        done = true;
    });
    std::atomic<int> setFailures{0}, getFailures{0};
    std::thread configurer([&] {
        for (int i = 0; !done; ++i) {
            char* error = nullptr;
            const std::string document = "<setInfoDocument>" + vsktest::digestXml(digests[i % 2]) + "</setInfoDocument>";
            if (t.ProviderSetInfoDocument(shared, document.c_str(), &error) != 0) ++setFailures;
            std::free(error);
        }
    });
    std::thread reader([&] {
        while (!done) {
            char* result = nullptr;
            char* error = nullptr;
            if (t.ProviderGetInfoDocument(shared, "<getInfoDocument><qopInfo/></getInfoDocument>", &result, &error) !=
                    0 ||
                !result || !std::strstr(result, "<digestAlg>SHA-"))
                ++getFailures;
            std::free(result);
            std::free(error);
        }
    });
    protector.join();
    configurer.join();
    reader.join();
    close(shared);

    EXPECT_TRUE(odd.empty()) << odd.front();
    EXPECT_EQ(seen[0].load() + seen[1].load(), kRounds);
    EXPECT_EQ(setFailures.load(), 0);
    EXPECT_EQ(getFailures.load(), 0);
    std::printf("[ stress ] %d protects racing set-info: %d under SHA-256, %d under SHA-1\n", kRounds, seen[0].load(),
                seen[1].load());
}

TEST_F(StressMisuseTest, CloseRacingACallFromOtherThreads) {
    const std::string expected = [&] {
        ProviderSessionHandle s = hashSession("SHA-256");
        std::string token = protectOnce(s);
        close(s);
        return token;
    }();
    constexpr int kSessions = 60;
    int wholeCalls = 0;
    for (int n = 0; n < kSessions; ++n) {
        ProviderSessionHandle s = hashSession("SHA-256");
        std::atomic<int> calls{0};
        std::vector<std::string> odd;
        // Protects until the handle is refused: each call either completes whole or is refused.
        std::thread caller([&] {
            for (;;) {
                int32_t status = 0;
                std::string token = protectOnce(s, &status);
                if (status == VSK_E_INVALID_HANDLE) {
                    if (token.find("VSK-9579D143: ") == std::string::npos && odd.size() < 3) odd.push_back(token);
                    break;
                }
                if (token != expected && odd.size() < 3) odd.push_back(token);
                ++calls;
            }
        });
        // Two threads close the same handle once the caller is busy: exactly one succeeds.
        std::atomic<int> closed{0}, refused{0};
        auto closer = [&] {
            while (calls < 1 + n % 4) std::this_thread::yield();
            char* error = nullptr;
            const int32_t status = t.ProviderCloseSession(s, &error);
            if (status == 0 && !error) ++closed;
            else if (status == VSK_E_INVALID_HANDLE && error && std::strstr(error, "VSK-9579D143: ")) ++refused;
            std::free(error);
        };
        std::thread first(closer), second(closer);
        first.join();
        second.join();
        caller.join();
        EXPECT_EQ(closed.load(), 1) << n;
        EXPECT_EQ(refused.load(), 1) << n;
        EXPECT_TRUE(odd.empty()) << n << ": " << odd.front();
        wholeCalls += calls;
    }
    std::printf("[ stress ] %d sessions closed under a running caller (%d whole calls)\n", kSessions, wholeCalls);
}

// Lays out a store with vskctl and runs the load in a child process.
TEST(StressTest, ThreadsAndARotatingProcessShareOneStoreAndKeystore) {
    if (std::getenv(kRoleVariable)) GTEST_SKIP() << "the child's own run";
    std::string dir = (std::filesystem::temp_directory_path() / "vsk-stress-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    setenv(kPasswordVariable, vsktest::sharedCSK().password.c_str(), 1);
    std::string out;
    ASSERT_EQ(vsktest::runCommand(std::string("'") + VSKCTL_BIN + "' csk create --file '" + dir +
                                      "/csk.store' --password-env " + kPasswordVariable + " 2>&1",
                                  &out),
              0)
        << out;
    // LeakSanitizer's exit-time scan of this many-threaded child now and then
    // crashes in its own tracer ("Tracer caught signal 11"); the soak test
    // looks for leaks, so the child runs without the scan.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    const int rc = vsktest::runInChildProcess(
        "StressChild.*",
        std::string(kRoleVariable) + "=1 VSKTEST_SHARED_CSK_DIR=" + dir + " ASAN_OPTIONS='" + asanOptions + "'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    size_t at = out.find("[ stress ]");
    if (at != std::string::npos) std::printf("%s", out.substr(at, out.find('\n', at) + 1 - at).c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
