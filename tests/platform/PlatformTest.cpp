/*
 * Exercises the platform layer one class at a time. DUX_ASSERT throws a DUXAssertError that
 * carries the statement's text and a backtrace of file:line frames, and DUX_RETHROW appends to
 * that backtrace. DUXMessage formats catalog texts with a "VSK-" id prefix and numbered
 * parameters. Relative configuration paths resolve against the current TempInstall's bin folder,
 * even across calls. The remaining tests cover file I/O errors, flock locks across opens and
 * processes, and local-time ranges.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXException.h"
#include "platform/DUXFileLockRW.h"
#include "platform/DUXFmDir.h"
#include "platform/DUXFmFile.h"
#include "platform/DUXHighResolutionTime.h"
#include "platform/DUXMessage.h"

namespace {

TEST(DUXAssertTest, ThrowsAssertErrorWithLiteralTextAndFileLineFrame) {
    int m_nPort = 0;
    try {
        DUX_ASSERT(m_nPort > 0 && m_nPort < 65536);
        FAIL() << "no exception";
    } catch (const DUXAssertError& e) {
        // The text is the whole statement as written, trailing semicolon included.
        EXPECT_EQ(e.getText(), "DUX_ASSERT(m_nPort > 0 && m_nPort < 65536);");
        ASSERT_EQ(e.getBackTrace().size(), 1u);
        // rfind with position 0 only matches at the start, so this checks that the single frame
        // begins with this file's path and a colon.
        EXPECT_EQ(e.getBackTrace()[0].rfind("tests/platform/PlatformTest.cpp:", 0), 0u) << e.getBackTrace()[0];
        EXPECT_EQ(e.getBackTraceTags()[0], "DUX_THROW");
    }
    // A condition that holds throws nothing.
    EXPECT_NO_THROW(DUX_ASSERT(m_nPort == 0));
}

TEST(DUXAssertTest, RethrowAddsAFrame) {
    try {
        try {
            DUX_ASSERT(false);
        } catch (DUXThrowable& e) {
            DUX_RETHROW(e);
        }
    } catch (const DUXThrowable& e) {
        // The original throw frame plus one added by the rethrow.
        ASSERT_EQ(e.getBackTrace().size(), 2u);
        EXPECT_EQ(e.getBackTraceTags()[1], "DUX_RETHROW");
    }
}

// A one-text catalog registered under "TestCatalog", which DUXMessage finds by that name and the
// id.
const DUXMessageText kTestTexts[] = {{0x12345678, "First %1, second %2, literal 100%."}};
const DUXMessageCatalog kTestCatalog("TestCatalog", kTestTexts, 1);

TEST(DUXMessageTest, FormatsIdPrefixAndNumberedParameters) {
    DUXMessage m("TestCatalog", 0x12345678);
    m.addParm("a").addParm("b");
    // %1 and %2 take the parameters in order; the "%" followed by "." is not a parameter and stays
    // as it is.
    EXPECT_EQ(m.format("en_US"), "VSK-12345678: First a, second b, literal 100%.");
    EXPECT_EQ(m.format(""), m.format("en_US"));
    DUXMessage missing("TestCatalog", 0xABCDEF01);
    missing.addParm("p");
    // An id missing from the catalog still gets the "VSK-" prefix with the id in upper-case hex,
    // and its parameter is still shown.
    EXPECT_EQ(missing.format().rfind("VSK-ABCDEF01: ", 0), 0u);
    EXPECT_NE(missing.format().find("p"), std::string::npos);
}

TEST(DUXConfigurationUtilsTest, ResolutionFollowsTheInstallFolderFromCallToCall) {
    const auto resolve = [](const std::string& path) { return DUXConfigurationUtils::resolveEffectivePath(path); };
    vsktest::TempInstall first;
    // A relative path is taken from the install's bin folder, so "../configuration/certs" becomes
    // root/configuration/certs.
    EXPECT_EQ(resolve("../configuration/certs"), first.root() + "/configuration/certs");
    {
        vsktest::TempInstall second;
        EXPECT_EQ(resolve("../configuration/certs"), second.root() + "/configuration/certs");
        // More paths than a thread keeps answers for, then the first again.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(resolve("../x" + std::to_string(i)), second.root() + "/x" + std::to_string(i));
        // The first path must have been pushed out of the per-thread answers by the six new ones,
        // and must still resolve against the second install.
        EXPECT_EQ(resolve("../configuration/certs"), second.root() + "/configuration/certs");
        // "./a/../b" is normalised after joining: root/bin/a/../b becomes root/bin/b.
        EXPECT_EQ(resolve("./a/../b"), second.root() + "/bin/b");
    }
    // With the second install gone, resolution follows the first one again rather than keeping a
    // stale answer.
    EXPECT_EQ(resolve("../configuration/certs"), first.root() + "/configuration/certs");
}

TEST(DUXConfigurationUtilsTest, RelativePathsResolveAgainstInstallBin) {
    vsktest::TempInstall install;
    EXPECT_EQ(DUXConfigurationUtils::resolveEffectivePath("../configuration/FIPS.mode"),
              install.root() + "/configuration/FIPS.mode");
    // An absolute path is only normalised, not moved under the install.
    EXPECT_EQ(DUXConfigurationUtils::resolveEffectivePath("/etc/./hosts"), "/etc/hosts");
    EXPECT_TRUE(DUXFmDir::exists(install.path("configuration")));
    vsktest::writeFileText(install.path("configuration/certs/INSTALLID_x"), "");
    auto names = DUXFmDir::readDir(install.path("configuration/certs"));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "INSTALLID_x");
    // A missing folder gives an empty list rather than failing.
    EXPECT_TRUE(DUXFmDir::readDir(install.path("nope")).empty());
}

TEST(DUXFmFileTest, ReadWriteSeekTruncateAndErrors) {
    vsktest::TempInstall install;
    DUXFmFile file;
    EXPECT_FALSE(file.open(install.path("missing"), DUXFmFile::OpenExisting, DUXFmFile::Read));
    EXPECT_EQ(file.getLastErrorNumber(), ENOENT);
    EXPECT_FALSE(file.getLastErrorMessage().empty());
    ASSERT_TRUE(file.open(install.path("f"), DUXFmFile::CreateAlways, DUXFmFile::ReadWrite));
    ASSERT_TRUE(file.write("hello world", 11));
    EXPECT_EQ(file.getLength(), 11);
    ASSERT_TRUE(file.truncate(5));
    ASSERT_TRUE(file.seek(0));
    char buf[16] = {};
    // After truncating to 5 bytes, readFully with a 16-byte buffer returns the 5 it found; the
    // zeroed buffer terminates the string.
    EXPECT_EQ(file.readFully(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "hello");
    file.close();
    // CreateNew refuses a file that already exists.
    EXPECT_FALSE(file.open(install.path("f"), DUXFmFile::CreateNew, DUXFmFile::Write));
}

// flock locks must exclude another process and another open of the same file.
TEST(DUXFileLockRWTest, ExclusiveLockExcludesOtherProcessesAndOtherOpens) {
    vsktest::TempInstall install;
    std::string path = install.path("lockfile");
    DUXFmFile holder;
    ASSERT_TRUE(holder.open(path, DUXFmFile::OpenAlways, DUXFmFile::ReadWrite));
    DUXFileLockRW lock(holder);
    ASSERT_TRUE(lock.lock());

    DUXFmFile other;
    ASSERT_TRUE(other.open(path, DUXFmFile::OpenExisting, DUXFmFile::Read));
    DUXFileLockRW otherLock(other);
    // A second open of the same file in the same process cannot take the lock either.
    EXPECT_FALSE(otherLock.tryLock());

    pid_t child = fork();
    if (child == 0) {
        DUXFmFile f;
        if (!f.open(path, DUXFmFile::OpenExisting, DUXFmFile::Read)) _exit(3);
        DUXFileLockRW l(f);
        // The child exits 0 when the lock is refused, 1 if it got it, and 3 if it could not even
        // open the file.
        _exit(l.tryLock() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got the lock the parent holds";

    lock.unlock();
    EXPECT_TRUE(otherLock.tryLock());
    otherLock.unlock();

    // Shared locks coexist; an exclusive one waits for them.
    ASSERT_TRUE(lock.readLock());
    // A shared lock on the other open is granted while this one holds a shared lock too.
    EXPECT_TRUE(otherLock.readLock());
    otherLock.unlock();
    lock.unlock();
}

TEST(DUXHighResolutionTimeTest, LocalTimeIsInRange) {
    I18NCalendar c = DUXHighResolutionTime::getLocalTime();
    // A lower bound on the year catches an uninitialised or epoch calendar.
    EXPECT_GE(c.year, 2020);
    EXPECT_GE(c.month, 1);
    EXPECT_LE(c.month, 12);
    EXPECT_GE(c.date, 1);
    EXPECT_LE(c.millisecond, 999);
}

}  // namespace
