// A CSK store under crash sequences: vskctl processes are killed at each
// change they make to the store's files (one rotation at every point, two
// rotations at pairs of points), and after each sequence every key a process
// reported as made is still in the store and the store lists.
//
// The pairs are sampled; VSK_CRASH_SWEEP=full runs all of them
// (scripts/crash-sweep).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"

namespace {

const char kPasswordVariable[] = "VSK_SWEEP_CSK_PASSWORD";

using vsktest::quote;

// The id vskctl prints after "new current CSK ".
std::string reportedId(const std::string& out) {
    const std::string marker = "new current CSK ";
    size_t at = out.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    return out.substr(at, out.find(' ', at) - at);
}

class CskCrashSweepTest : public ::testing::Test {
protected:
    struct Outcome {
        int status = 0;
        bool killed = false;
        std::string id;  // reported by a rotation that finished
    };
    using Snapshot = std::map<std::string, std::string>;

    void SetUp() override {
        setenv(kPasswordVariable, "sweep password", 1);
        std::filesystem::create_directories(dir);
        std::string out;
        ASSERT_EQ(vskctl("csk create --file " + quote(store), &out), 0) << out;
        made.insert(reportedId(out));
        Outcome second = rotate(-1);
        ASSERT_EQ(second.status, 0);
        made.insert(second.id);
        base = snapshot();
    }
    void TearDown() override { unsetenv(kPasswordVariable); }

    // vskctl with the store's password; killed at the faultAt-th change to
    // the store's files when faultAt > 0 (0 counts without killing).
    int vskctl(const std::string& args, std::string* out, long faultAt = -1) {
        std::string env;
        if (faultAt >= 0) {
            env = "VSK_FAULT_PREFIX=" + quote(store) + " VSK_FAULT_AT=" + std::to_string(faultAt) +
                  " VSK_FAULT_REPORT=" + quote(report) +
                  " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" LD_PRELOAD=" +
                  quote(VSK_FAULT_SHIM) + " ";
        }
        return vsktest::runCommand(env + quote(VSKCTL_BIN) + " " + args + " --password-env " + kPasswordVariable +
                                       " 2>/dev/null",
                                   out);
    }

    Outcome rotate(long faultAt) {
        std::string out;
        Outcome o;
        o.status = vskctl("csk rotate --file " + quote(store), &out, faultAt);
        o.killed = o.status == -1 || o.status == 128 + 9;  // by the signal, seen directly or through sh
        if (o.status == 0) o.id = reportedId(out);
        return o;
    }

    // The changes a rotation makes from the present state.
    long countPoints() {
        Snapshot before = snapshot();
        std::remove(report.c_str());
        Outcome o = rotate(0);
        EXPECT_EQ(o.status, 0);
        restore(before);
        return std::strtol(vsktest::readFileText(report).c_str(), nullptr, 10);
    }

    // Every key reported as made is in the store, and the store lists.
    void expectIntact(const std::set<std::string>& ids, const std::string& what) {
        std::string out;
        ASSERT_EQ(vskctl("csk list --file " + quote(store), &out), 0) << what;
        for (const auto& id : ids) EXPECT_NE(out.find(id + " "), std::string::npos) << what << ": lost " << id;
    }

    Snapshot snapshot() {
        Snapshot files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            files[entry.path().filename().string()] = vsktest::readFileText(entry.path().string());
        }
        return files;
    }
    void restore(const Snapshot& files) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
        for (const auto& file : files) vsktest::writeFileText(dir + "/" + file.first, file.second);
    }
    bool hasTemporary() {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind("cskstore.txt.tmp", 0) == 0) return true;
        }
        return false;
    }

    vsktest::TempInstall install;
    const std::string dir = install.path("configuration/csk");
    const std::string store = dir + "/cskstore.txt";
    const std::string report = install.path("fault-count");
    std::set<std::string> made;
    Snapshot base;
};

TEST_F(CskCrashSweepTest, EveryPointOfOneRotation) {
    const auto start = std::chrono::steady_clock::now();
    const long points = countPoints();
    ASSERT_GT(points, 10) << "the fault shim counted nothing";
    for (long n = 1; n <= points + 1; ++n) {
        const std::string what = "rotation killed at change " + std::to_string(n);
        restore(base);
        Outcome o = rotate(n);
        ASSERT_EQ(o.killed, n <= points) << what << ", status " << o.status;
        std::set<std::string> ids = made;
        if (!o.killed) ids.insert(o.id);
        expectIntact(ids, what);

        // The next rotation goes through and tidies up after the dead one.
        Outcome next = rotate(-1);
        ASSERT_EQ(next.status, 0) << what;
        ids.insert(next.id);
        expectIntact(ids, what + ", then a rotation");
        EXPECT_FALSE(hasTemporary()) << what;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("crash sweep: %ld points of one rotation, %.1f s\n", points, seconds);
}

TEST_F(CskCrashSweepTest, PairsOfPointsOfTwoRotations) {
    const char* mode = std::getenv("VSK_CRASH_SWEEP");
    const bool full = mode && std::string(mode) == "full";
    const auto start = std::chrono::steady_clock::now();
    const long points = countPoints();
    ASSERT_GT(points, 10);
    long pairs = 0;
    for (long n1 = 1; n1 <= points + 1; ++n1) {
        if (!full && n1 % 4 != 1 && n1 < points) continue;
        restore(base);
        Outcome first = rotate(n1);
        ASSERT_EQ(first.killed, n1 <= points) << n1;
        std::set<std::string> afterFirst = made;
        if (!first.killed) afterFirst.insert(first.id);
        const Snapshot state = snapshot();
        const long points2 = countPoints();
        for (long n2 = 1; n2 <= points2 + 1; ++n2) {
            if (!full && (n1 + n2) % 5 != 0 && n2 <= points2) continue;
            const std::string what = "killed at changes " + std::to_string(n1) + ", " + std::to_string(n2);
            restore(state);
            Outcome second = rotate(n2);
            ASSERT_EQ(second.killed, n2 <= points2) << what << ", status " << second.status;
            std::set<std::string> ids = afterFirst;
            if (!second.killed) ids.insert(second.id);
            expectIntact(ids, what);
            ++pairs;
            if (HasFatalFailure()) return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("crash sweep: %ld pairs of points of two rotations (%s), %.1f s\n", pairs, full ? "all" : "sample",
                seconds);
}

}  // namespace
