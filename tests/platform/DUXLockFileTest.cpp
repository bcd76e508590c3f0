// The lock file: excludes other processes, and a waiter whose lock file was
// replaced while it waited locks the new one rather than the file it waited on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "platform/DUXLockFile.h"

namespace {

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (vsktest::fileExists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return vsktest::fileExists(path);
}

TEST(DUXLockFileTest, WaiterFollowsAReplacedLockFile) {
    vsktest::TempInstall install;
    const std::string lockPath = install.path("store.lock");
    const std::string waiting = install.path("waiting"), locked = install.path("locked");

    DUXLockFile first(lockPath);
    ASSERT_TRUE(first.lock());
    pid_t pid = fork();
    if (pid == 0) {
        DUXLockFile lock(lockPath);
        vsktest::writeFileText(waiting, "");
        bool ok = lock.lock();
        vsktest::writeFileText(locked, "");
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForFile(waiting, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach flock
    EXPECT_FALSE(vsktest::fileExists(locked));

    // Someone replaces the lock file and holds the new one; the waiter wakes
    // on the old file, must see that, and wait on the new one.
    ASSERT_EQ(::unlink(lockPath.c_str()), 0);
    DUXLockFile second(lockPath);
    ASSERT_TRUE(second.lock());
    first.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(vsktest::fileExists(locked)) << "the waiter holds a lock on a file the path no longer names";

    second.unlock();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(vsktest::fileExists(locked));
}

TEST(DUXLockFileTest, SharedLocksShareExclusiveExcludes) {
    vsktest::TempInstall install;
    const std::string lockPath = install.path("store.lock");
    DUXLockFile a(lockPath), b(lockPath);
    ASSERT_TRUE(a.readLock());
    ASSERT_TRUE(b.readLock());  // in one process, too: each holds its own open file
    b.unlock();
    // An exclusive lock elsewhere waits for the shared one.
    pid_t pid = fork();
    if (pid == 0) {
        DUXLockFile c(lockPath);
        _exit(c.lock() ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "exclusive lock taken while a shared one was held";
    a.unlock();
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without a lock file it can create, the lock fails rather than pretends.
    DUXLockFile nowhere(install.path("missing-dir/store.lock"));
    EXPECT_FALSE(nowhere.lock());
}

}  // namespace
