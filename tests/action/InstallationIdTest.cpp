// The installation id follows its certs folder: a name added or removed is
// seen by the calls made once a second has passed, whether or not the folder
// had been quiet before the change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "action/InstallationId.h"

namespace {

TEST(InstallationIdTest, AChangeToTheFolderIsSeenOnceASecondHasPassed) {
    vsktest::TempInstall install;
    const std::string folder = install.path("configuration/certs");
    ::mkdir(folder.c_str(), 0700);
    const auto waitOutTheSecond = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
    // Dates the folder an hour back, so that its state is kept and only a
    // newer time tells that it changed.
    const auto age = [&folder] {
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, folder.c_str(), times, 0));
    };

    EXPECT_EQ("INSTALLID_", installationIdOf(folder));
    // Changed while the folder is fresh: it is read at every check.
    vsktest::writeFileText(folder + "/INSTALLID_a", "");
    waitOutTheSecond();
    EXPECT_EQ("INSTALLID_a", installationIdOf(folder));

    // Changed after a quiet spell: the folder's new time tells.
    age();
    waitOutTheSecond();
    EXPECT_EQ("INSTALLID_a", installationIdOf(folder));
    ASSERT_EQ(0, std::rename((folder + "/INSTALLID_a").c_str(), (folder + "/INSTALLID_b").c_str()));
    waitOutTheSecond();
    EXPECT_EQ("INSTALLID_b", installationIdOf(folder));

    // A folder that goes away gives the bare prefix.
    ASSERT_EQ(0, std::remove((folder + "/INSTALLID_b").c_str()));
    ASSERT_EQ(0, ::rmdir(folder.c_str()));
    waitOutTheSecond();
    EXPECT_EQ("INSTALLID_", installationIdOf(folder));
}

}  // namespace
