// vskctl csk prune and migrate through the real binary: which keys a prune
// removes (never the current one), a dry run that changes nothing, and a
// store of V3 blocks that the FIPS policy refuses until it is migrated.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CskBlocks.h"
#include "TestSupport.h"

namespace {

// The same password creates the blocks and opens the store in every vskctl call, so the store
// always decrypts.
constexpr const char* kPassword = "prune-store-pw";
constexpr time_t kDay = 86400;

std::string vskctl(const std::string& args) {
    // --password-env comes after the caller's arguments, and stderr is merged into stdout so error
    // text reaches the checks.
    return std::string("VSK_TEST_PW=") + kPassword + " " + VSKCTL_BIN + " " + args +
           " --password-env VSK_TEST_PW 2>&1";
}

// The creation times `csk list` prints, one line each: the current key, then
// the others newest first.
std::string listed(const std::string& store) {
    std::string out;
    // A failed listing starts with "unreadable: ", which can never equal an expected listing, so
    // the comparison fails and shows the output.
    if (vsktest::runCommand(vskctl("csk list --file " + store), &out) != 0) return "unreadable: " + out;
    std::vector<std::pair<bool, std::string>> keys;  // current, created
    std::istringstream lines(out);
    std::string id, cipher, created, flag;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        // The first three words are id, cipher and creation time. Any later word equal to
        // "current" marks the key.
        words >> id >> cipher >> created;
        bool current = false;
        while (words >> flag) current = current || flag == "current";
        keys.emplace_back(current, created);
    }
    // Sorting the pairs in reverse puts the current key first, then the others by descending
    // fixed-width ISO string, which means newest first.
    std::sort(keys.rbegin(), keys.rend());
    std::string text;
    for (const auto& k : keys) text += k.second + (k.first ? " True\n" : " False\n");
    return text;
}

// Times are formatted in UTC and in the same shape as the listing, so expected texts compare
// directly.
std::string iso(time_t t) {
    char text[32];
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

TEST(VskctlCskMaintenanceTest, PruneRemovesOnlyKeysLongPastTheirLifetime) {
    vsktest::TempInstall install;
    const time_t now = std::time(nullptr);
    // Current key 10 days old, before it keys of 60 and 100 days.
    const time_t current = now - 10 * kDay, middle = now - 60 * kDay, oldest = now - 100 * kDay;
    std::string blocks;
    for (time_t t : {current, middle, oldest}) {
        // Each block is built with the given creation time. An empty result means the helper could
        // not build it.
        std::string block = vsktest::cskV4Block(install.root(), kPassword, t);
        ASSERT_FALSE(block.empty());
        blocks += block;
    }
    const std::string all = iso(current) + " True\n" + iso(middle) + " False\n" + iso(oldest) + " False\n";
    struct Case {
        const char* args;
        std::string left;
    } cases[] = {
        // The oldest key was followed by the next one 60 days ago, the middle one 10 days ago.
        {"--older-than 30", iso(current) + " True\n" + iso(middle) + " False\n"},
        {"--older-than 5", iso(current) + " True\n"},
        {"--older-than 90", all},
        // A 5-day lifetime ended the middle key 55 days ago; the current key,
        // past it too, stays.
        {"--older-than 30 --lifetime 5", iso(current) + " True\n"},
        {"--older-than 0 --lifetime 5 --dry-run", all},
    };
    // A key's age for --older-than runs from when its successor was created. For example, with
    // --older-than 5 the middle key was followed 10 days ago and the oldest 60 days ago, so both
    // go. With 90, 60 < 90, so nothing goes. The current key is never removed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string store = install.path("configuration/prune.csk");
        // The store is rewritten each pass, so every case starts from the same three keys.
        vsktest::writeFileText(store, blocks);
        ASSERT_EQ(listed(store), all);
        std::string out;
        ASSERT_EQ(vsktest::runCommand(vskctl("csk prune --file " + store + " " + c.args), &out), 0) << out;
        EXPECT_EQ(listed(store), c.left) << out;
        // When nothing should go, the bytes must match too, meaning the file was not rewritten at
        // all.
        if (c.left == all) {
            EXPECT_EQ(vsktest::readFileText(store), blocks) << "the store was rewritten: " << out;
        }
    }

    std::string out;
    EXPECT_EQ(vsktest::runCommand(vskctl("csk prune --file " + install.path("configuration/none.csk") +
                                         " --older-than 1"),
                                  &out),
              1);
    EXPECT_NE(out.find("none.csk"), std::string::npos) << out;
    // x does not exist, yet the result is the usage status 2 rather than 1, so the negative value
    // is refused before the file is opened.
    EXPECT_EQ(vsktest::runCommand(vskctl("csk prune --file x --older-than -3"), &out), 2) << out;
}

// Another process (flock(1) standing in for a server's save or a rotation)
// holds the store's lock file: the command finishes only after it let go.
TEST(VskctlCskMaintenanceTest, PruneAndMigrateWaitForTheStoresLock) {
    vsktest::TempInstall install;
    const std::string store = install.path("configuration/locked.csk");
    const time_t now = std::time(nullptr);
    std::string blocks;
    for (time_t t : {now - 10 * kDay, now - 100 * kDay}) blocks += vsktest::cskV4Block(install.root(), kPassword, t);
    for (const char* command : {"csk prune --older-than 1", "csk migrate"}) {
        SCOPED_TRACE(command);
        vsktest::writeFileText(store, blocks);
        const std::string marker = install.path("locked"), log = install.path("order");
        // Old marker and log files are removed, so the wait below sees this pass's lock holder
        // only.
        std::remove(marker.c_str());
        std::remove(log.c_str());
        // The background job holds an exclusive flock on store.lock, touches the marker, sleeps
        // three seconds, and then records "released" before the lock is dropped.
        ASSERT_EQ(vsktest::runCommand("(flock -x " + store + ".lock sh -c 'touch " + marker + "; sleep 3; echo released >> " +
                                      log + "') > /dev/null 2>&1 &"),
                  0);
        // The loop polls up to 200 times 50 ms, that is 10 s, so the lock is surely held before
        // vskctl starts.
        for (int i = 0; i < 200 && !vsktest::fileExists(marker); ++i) ::usleep(50 * 1000);
        ASSERT_TRUE(vsktest::fileExists(marker));
        std::string out;
        // "done" is appended only after vskctl exits with 0.
        ASSERT_EQ(vsktest::runCommand(vskctl(std::string(command) + " --file " + store) + " && echo done >> " + log, &out),
                  0)
            << out;
        // Seeing "released" before "done" proves that the command waited for the lock.
        EXPECT_EQ(vsktest::readFileText(log), "released\ndone\n") << out;
    }
}

TEST(VskctlCskMaintenanceTest, MigrateRewritesV3BlocksSoTheFipsPolicyReadsThem) {
    vsktest::TempInstall install;
    const std::string store = install.path("configuration/old.csk");
    std::string out;
    ASSERT_EQ(vsktest::runCommand(vskctl("csk create --file " + store), &out), 0) << out;
    // Both the create and the aes-128-cbc rotation produce blocks that the check below finds in V3
    // form.
    ASSERT_EQ(vsktest::runCommand(vskctl("csk rotate --cipher aes-128-cbc --file " + store), &out), 0) << out;
    ASSERT_NE(vsktest::readFileText(store).find("BEGIN CSK V3.0"), std::string::npos);
    std::string before;
    ASSERT_EQ(vsktest::runCommand(vskctl("csk list --format json --file " + store), &before), 0) << before;

    // An empty FIPS.mode file in configuration is enough to switch the policy, after which listing
    // the V3 store fails with status 1 and points to migrate.
    vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
    EXPECT_EQ(vsktest::runCommand(vskctl("csk list --file " + store), &out), 1) << out;
    EXPECT_NE(out.find("'vskctl csk migrate'"), std::string::npos) << out;

    ASSERT_EQ(vsktest::runCommand(vskctl("csk migrate --file " + store), &out), 0) << out;
    // Both blocks from create and rotate were V3.
    EXPECT_NE(out.find("(2 were V3)"), std::string::npos) << out;
    const std::string text = vsktest::readFileText(store);
    EXPECT_EQ(text.find("V3.0"), std::string::npos) << text;
    std::string after;
    ASSERT_EQ(vsktest::runCommand(vskctl("csk list --format json --file " + store), &after), 0) << after;
    // The JSON listing is compared byte for byte, so ids, ciphers, times and the current flag all
    // survive migration.
    EXPECT_EQ(after, before) << "the same keys, the same one current";

    // A second migrate finds no V3 blocks and leaves the file identical.
    ASSERT_EQ(vsktest::runCommand(vskctl("csk migrate --file " + store), &out), 0) << out;
    EXPECT_NE(out.find("nothing to do"), std::string::npos) << out;
    EXPECT_EQ(vsktest::readFileText(store), text);

    // With a wrong password the command fails with status 1, and the store bytes must stay as they
    // were.
    EXPECT_EQ(vsktest::runCommand(
                  std::string("VSK_TEST_PW=wrong ") + VSKCTL_BIN + " csk migrate --password-env VSK_TEST_PW --file " +
                      store + " 2>&1",
                  &out),
              1);
    EXPECT_NE(out.find("left as it is"), std::string::npos) << out;
    EXPECT_EQ(vsktest::readFileText(store), text);
}

}  // namespace
