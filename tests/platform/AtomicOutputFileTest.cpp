// AtomicOutputFile on its own: what the target holds after commit, discard
// and refusal, the new file's mode, links and odd targets, and that no
// temporary is ever left in the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "OutputFiles.h"
#include "TestSupport.h"
#include "platform/AtomicOutputFile.h"

namespace {

using vsktest::folderEntries;
using vsktest::isSymlink;
using vsktest::permissionBits;
using vsktest::readFileText;
using vsktest::writeFileText;

// Each test gets its own TempInstall, and SetUp creates the "out" folder inside it, so
// folderEntries(dir()) lists only what the file under test left behind.
class AtomicOutputFileTest : public ::testing::Test {
protected:
    std::string dir() { return install.path("out"); }
    std::string path(const std::string& name) { return dir() + "/" + name; }
    void SetUp() override { std::filesystem::create_directories(dir()); }

    vsktest::TempInstall install;
};

TEST_F(AtomicOutputFileTest, TargetChangesOnlyOnCommit) {
    // Destroy leaves the block with the file still open, neither committed nor discarded, so its
    // destructor alone decides what the target holds.
    enum End { Commit, Discard, Destroy };
    struct Case {
        const char* what;
        bool existed;
        End end;
        const char* expected;  // the target's content afterwards; null: missing
    } cases[] = {
        {"new file, committed", false, Commit, "new content"},
        {"old file, committed", true, Commit, "new content"},
        {"new file, discarded", false, Discard, nullptr},
        {"old file, discarded", true, Discard, "old"},
        {"old file, dropped unfinished", true, Destroy, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path("target");
        // Clears the target left by the previous case; remove on a missing path just returns
        // false.
        std::filesystem::remove(target);
        if (c.existed) writeFileText(target, "old");
        {
            AtomicOutputFile file;
            ASSERT_TRUE(file.open(target)) << file.getLastErrorMessage();
            ASSERT_TRUE(file.write("new ", 4));
            ASSERT_TRUE(file.write("content", 7));
            // Reads the target only when it existed; for a new file both sides are "" and the
            // check is a no-op, since reading a missing file is not wanted here.
            EXPECT_EQ(c.existed ? readFileText(target) : "", c.existed ? "old" : "") << "untouched while written";
            // The folder holds the temporary plus the old target if there was one, e.g. 2 entries
            // for "old file" cases and 1 for "new file" cases.
            EXPECT_EQ(folderEntries(dir()).size(), c.existed ? 2u : 1u) << "the temporary sits beside the target";
            EXPECT_EQ(vsktest::fileExists(target), c.existed);
            if (c.end == Commit) {
                EXPECT_TRUE(file.commit()) << file.getLastErrorMessage();
            }
            if (c.end == Discard) file.discard();
            // Commit and discard both close the file; only the Destroy case is still open here.
            EXPECT_EQ(file.isOpen(), c.end == Destroy);
        }
        if (c.expected) {
            EXPECT_EQ(readFileText(target), c.expected);
            EXPECT_EQ(folderEntries(dir()), std::set<std::string>{"target"}) << "no temporary left";
        } else {
            EXPECT_TRUE(folderEntries(dir()).empty()) << "no temporary left";
        }
        // Only a committed file is the one this object created, so only then is its mode checked.
        if (c.end == Commit) {
            EXPECT_EQ(permissionBits(target), 0600);
        }
    }
}

// The old file's 0644 and a umask of 0 would both allow wider bits; the committed file must still
// be 0600.
TEST_F(AtomicOutputFileTest, PrivateModeWhateverTheUmaskAndTheOldMode) {
    const std::string target = path("plain");
    writeFileText(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const mode_t previous = ::umask(0);
    AtomicOutputFile file;
    // The umask is put back before the ASSERT below, because a failing ASSERT returns from the
    // test and would leave umask 0 for every later test.
    const bool ok = file.open(target) && file.write("x", 1) && file.commit();
    ::umask(previous);
    ASSERT_TRUE(ok) << file.getLastErrorMessage();
    EXPECT_EQ(permissionBits(target), 0600);
}

TEST_F(AtomicOutputFileTest, TargetsThatAreNoRegularFileAreRefused) {
    const std::string victim = install.path("victim");
    writeFileText(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(install.path("nowhere").c_str(), path("dangling").c_str()), 0);
    std::filesystem::create_directories(path("folder"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Snapshot of the folder, compared at the end to prove no refused open created or removed an
    // entry.
    const std::set<std::string> before = folderEntries(dir());
    struct Case {
        const char* what;
        std::string target;
        int error;
    } cases[] = {
        {"link to a file", path("link"), ELOOP},
        {"dangling link", path("dangling"), ELOOP},
        {"folder", path("folder"), EISDIR},
        {"fifo", path("fifo"), EINVAL},
        {"missing folder", path("none/file"), ENOENT},
        {"name ending in a slash", path("file/"), EINVAL},
        {"name with a NUL", path("a") + std::string(1, '\0') + "b", EINVAL},
        {"empty name", "", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AtomicOutputFile file;
        // Each refused open sets the error number listed in the case, e.g. ELOOP for both links,
        // EISDIR for the folder.
        EXPECT_FALSE(file.open(c.target));
        EXPECT_EQ(file.getLastErrorNumber(), c.error) << file.getLastErrorMessage();
        EXPECT_FALSE(file.isOpen());
        // After a refused open the object stays closed, so write and commit fail as well.
        EXPECT_FALSE(file.write("x", 1));
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(folderEntries(dir()), before) << "nothing created, nothing removed";
    EXPECT_EQ(readFileText(victim), "precious");
    // The dangling link's target must not have been created through the link.
    EXPECT_FALSE(vsktest::fileExists(install.path("nowhere")));
    EXPECT_TRUE(isSymlink(path("link")));
}

// The target is free when opened; a link appears at its name only after writing, so the check at
// commit is the one that must refuse it.
TEST_F(AtomicOutputFileTest, LinkPlantedWhileWritingIsRefusedAtCommit) {
    const std::string target = path("target"), victim = install.path("victim");
    writeFileText(victim, "precious");
    AtomicOutputFile file;
    ASSERT_TRUE(file.open(target));
    ASSERT_TRUE(file.write("attacker", 8));
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(file.getLastErrorNumber(), ELOOP);
    EXPECT_EQ(readFileText(victim), "precious");
    EXPECT_TRUE(isSymlink(target));
    // Only the planted link named "target" remains; the refused commit still removed its
    // temporary.
    EXPECT_EQ(folderEntries(dir()), std::set<std::string>{"target"}) << "the temporary is gone";
}

// Relative names resolve against the working directory, which is restored before the ASSERT so a
// failure cannot leave later tests running inside dir().
TEST_F(AtomicOutputFileTest, RelativeNamesAndReopening) {
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir());
    AtomicOutputFile file;
    bool ok = file.open("first") && file.write("1", 1);
    // Opening again drops the unfinished first file.
    ok = ok && file.open("second") && file.write("2", 1) && file.commit();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(ok) << file.getLastErrorMessage();
    // "first" never appears: the second open dropped it unfinished, and "second" is the only
    // committed file.
    EXPECT_EQ(folderEntries(dir()), std::set<std::string>{"second"});
    EXPECT_EQ(readFileText(path("second")), "2");
}

}  // namespace
