// The CSK store's life: loading, lookups, expiry, refresh, saving and sharing
// the file with other processes and threads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "CSKStoreTestSupport.h"
#include "keys/CSKStoreAdmin.h"

using csktest::TestStore;

namespace {

constexpr uint32_t kCannotOpen = 0x957888F5;
constexpr uint32_t kRemoteFailed = 0x95777FFB;
const int kIndex0 = vsklog::kAudit;
const int kIndex3 = vsklog::kAuditPersistent;

std::string randomId() { return csktest::newKey()->identifier(); }

class CskLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { ProviderConfiguration::initialiseCrypto(); }

    // A store file holding `entries`, the first one current.
    void writeStore(const std::vector<std::shared_ptr<const CskEntry>>& entries) {
        TestStore writer(path, password);
        for (size_t i = 0; i < entries.size(); ++i) writer.add(entries[i], i == 0);
        ASSERT_EQ(writer.store(), 0);
    }

    // Runs `body` in a child process; its exit status is the result.
    template <class Body>
    int inChild(Body body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    vsktest::TempInstall install;
    const std::string path = install.path("configuration/csk/cskstore.txt");
    const std::string password = "lifecycle pw";
    std::shared_ptr<const CskEntry> e1 = csktest::newKey(EVP_aes_256_cbc(), 300);
    std::shared_ptr<const CskEntry> e2 = csktest::newKey(EVP_aes_128_cbc(), 200);
    std::shared_ptr<const CskEntry> e3 = csktest::newKey(EVP_des_ede3_cbc(), 100);
};

TEST_F(CskLifecycleTest, InitLoadsTheFileAndTheFirstBlockIsCurrent) {
    writeStore({e2, e1, e3});
    // The current key first, the rest in identifier order.
    std::vector<std::string> rest = {e1->identifier(), e3->identifier()};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(csktest::idsInFileOrder(path, password),
              (std::vector<std::string>{e2->identifier(), rest[0], rest[1]}));

    csktest::TraceCapture traces;
    TestStore store(path, password);
    ASSERT_EQ(store.init(), 0);
    std::string digest;
    store.getCSKDigest(digest);
    EXPECT_EQ(digest, e2->identifier());
    EXPECT_EQ(store.getCSKCipher(), EVP_aes_128_cbc());
    EXPECT_EQ(csktest::keyBytes(*store.getCSK()), csktest::keyBytes(*e2));
    for (const auto& e : {e1, e2, e3}) {
        auto got = store.getCSK(e->identifier());
        ASSERT_TRUE(got);
        EXPECT_EQ(csktest::keyBytes(*got), csktest::keyBytes(*e));
        EXPECT_EQ(store.getCSKCipher(e->identifier()), e->cipher());
    }
    EXPECT_EQ(store.remoteCalls, 0);
    const std::string name = "CSKStoreReader::getCSK()";
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader::getCSK() - looking for id " + csktest::b64(e1->identifier())));
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader::getCSK() - found CSK with find call"));
    EXPECT_TRUE(traces.has(kIndex3, "", "loading CSK with ID '" + csktest::b64(e3->identifier()) +
                                           "' from local CSK keystore"));
}

TEST_F(CskLifecycleTest, InitFailures) {
    writeStore({e1});
    const std::string missing = install.path("configuration/csk/missing.txt");
    struct Case {
        const char* name;
        std::string file;
        std::string password;
        bool cached;
        std::vector<std::string> uris;
        uint32_t message;
        std::string parameter;
    } cases[] = {
        {"missing file, no CM", missing, password, true, {}, kCannotOpen, missing},
        {"missing file, CM", missing, password, true, {"https://cm1:9300/p2pd", "https://cm2/p2pd"}, kRemoteFailed,
         "https://cm1:9300/p2pd"},
        {"wrong password, no CM", path, "wrong", true, {}, 0x957B65E2, path},
        {"not cached, CM", path, password, false, {"http://cm3/p2pd"}, kRemoteFailed, "http://cm3/p2pd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        csktest::TraceCapture traces;
        TestStore store(c.file, c.password, 3650, c.cached, c.uris);
        EXPECT_EQ(store.init(), -13);
        CCryptoMessage m = store.getLastErrorMessage();
        EXPECT_EQ(m.getId(), c.message);
        EXPECT_EQ(m.getParameters(), std::vector<std::string>{c.parameter});
        EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::init",
                               "Could not load CSK store and requesting the current CSK from the remote CM failed."));
        EXPECT_FALSE(store.current());
    }
}

TEST_F(CskLifecycleTest, InitFetchesAndSavesWhenThereIsNoFile) {
    TestStore store(path, password);
    store.remoteKey = e3;
    ASSERT_EQ(store.init(), 0);
    EXPECT_EQ(store.remoteCalls, 1);
    auto view = csktest::viewFile(path, password);
    EXPECT_EQ(view.status, 4);
    EXPECT_EQ(view.first, e3->identifier());
}

TEST_F(CskLifecycleTest, LifetimeRule) {
    struct Case {
        int32_t lifetimeDays;
        time_t age;
        bool expired;
    } cases[] = {
        {1, 3600, false},
        {1, 86400 + 120, true},
        {0, 100, true},
        {3650, 86400 * 3000, false},
        // The span is computed in 32 bits: 30000 days wraps negative, so every key is expired.
        {30000, 3600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lifetimeDays) + " days, age " + std::to_string(c.age));
        auto key = csktest::newKey(EVP_aes_256_cbc(), c.age);
        TestStore store(path, password, c.lifetimeDays, false);
        store.add(key, true);
        auto got = store.getCSK();
        EXPECT_EQ(got == nullptr, c.expired);
        EXPECT_EQ(store.remoteCalls, c.expired ? 1 : 0);
    }
}

TEST_F(CskLifecycleTest, ExpiredCurrentAsksTheCMButStaysUsableForCipherAndDigest) {
    writeStore({e1, e2});
    csktest::TraceCapture traces;
    TestStore store(path, password, 0, true, {"https://cm-a/p2pd", "https://cm-b/p2pd"});
    ASSERT_EQ(store.init(), 0);

    EXPECT_FALSE(store.getCSK());
    EXPECT_EQ(store.remoteCalls, 1);
    CCryptoMessage m = store.getLastErrorMessage();
    EXPECT_EQ(m.getId(), kRemoteFailed);
    EXPECT_EQ(m.getParameters(), std::vector<std::string>{"https://cm-a/p2pd"});
    EXPECT_NE(m.format().find("https://cm-a/p2pd"), std::string::npos);
    EXPECT_TRUE(traces.has(kIndex3, "CSKStoreReader::getCSK", "The current CSK has expired. Asking CM for a new one."));
    EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::getCSK",
                           "Could not load current CSK locally and failed when trying to get it from the remote CM."));

    EXPECT_EQ(store.getCSKCipher(), e1->cipher());
    std::string digest;
    store.getCSKDigest(digest);
    EXPECT_EQ(digest, e1->identifier());
    EXPECT_EQ(store.remoteCalls, 1);

    // When the CM answers, the new key is current and saved first; nothing is lost.
    auto fresh = csktest::newKey(EVP_aes_128_cbc(), -3600);  // made "in the future": valid even with lifetime 0
    store.remoteKey = fresh;
    auto got = store.getCSK();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->identifier(), fresh->identifier());
    auto ids = csktest::idsInFileOrder(path, password);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], fresh->identifier());
    EXPECT_EQ(csktest::viewFile(path, password).ids.size(), 3u);
}

TEST_F(CskLifecycleTest, KeyAnotherProcessAddedIsFoundByReload) {
    writeStore({e1});
    TestStore store(path, password);
    ASSERT_EQ(store.init(), 0);

    const std::string idFile = install.path("new-id");
    ASSERT_EQ(inChild([&] {
                  CSKStoreAdmin admin;
                  std::string id;
                  if (admin.rotate(path, password, "aes-128-cbc", &id) != 0) return 1;
                  vsktest::writeFileText(idFile, id);
                  return 0;
              }),
              0);
    std::vector<uint8_t> raw;
    ASSERT_TRUE(VSKBase64::decode(vsktest::readFileText(idFile), raw));
    const std::string newId(raw.begin(), raw.end());

    csktest::TraceCapture traces;
    auto got = store.getCSK(newId);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->identifier(), newId);
    EXPECT_EQ(store.remoteCalls, 0);
    const std::string name = "CSKStoreReader::getCSK()";
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover"));
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader::getCSK()-found with find call"));
    // The reload took the rotated key as current.
    std::string digest;
    store.getCSKDigest(digest);
    EXPECT_EQ(digest, newId);

    // getCSKCipher(id) does not reload: a key added since is asked of the CM.
    ASSERT_EQ(inChild([&] { return CSKStoreAdmin().rotate(path, password) == 0 ? 0 : 1; }), 0);
    const std::string newest = csktest::viewFile(path, password).first;
    EXPECT_EQ(store.getCSKCipher(newest), nullptr);
    EXPECT_EQ(store.remoteCalls, 1);
    EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::getCSKCipher",
                           "Could not load CSK with ID '" + csktest::b64(newest) +
                               "' locally and failed when trying to get it from the remote CM."));
    EXPECT_TRUE(store.getCSK(newest));
}

TEST_F(CskLifecycleTest, SavingKeepsKeysOtherProcessesWrote) {
    writeStore({e1});
    TestStore store(path, password);
    ASSERT_EQ(store.init(), 0);
    std::string rotated;
    ASSERT_EQ(inChild([&] {
                  CSKStoreAdmin admin;
                  std::string id;
                  if (admin.rotate(path, password, "aes-256-cbc", &id) != 0) return 1;
                  vsktest::writeFileText(install.path("rotated"), id);
                  return 0;
              }),
              0);
    std::vector<uint8_t> raw;
    ASSERT_TRUE(VSKBase64::decode(vsktest::readFileText(install.path("rotated")), raw));
    rotated.assign(raw.begin(), raw.end());

    // getCSKCipher(id) fetches without reloading, then saves.
    store.remoteKey = e3;
    EXPECT_EQ(store.getCSKCipher(e3->identifier()), e3->cipher());
    auto view = csktest::viewFile(path, password);
    EXPECT_EQ(view.status, 4);
    EXPECT_EQ(view.blocks, 3u);
    std::vector<std::string> expected = {e1->identifier(), e3->identifier(), rotated};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(view.ids, expected);
    // The other process's rotation stays current, here and in the file.
    EXPECT_EQ(view.first, rotated);
    std::string digest;
    store.getCSKDigest(digest);
    EXPECT_EQ(digest, rotated);
}

TEST_F(CskLifecycleTest, NotCachedUsesTheKeyButWritesNothing) {
    csktest::TraceCapture traces;
    TestStore store(path, password, 3650, false);
    store.remoteKey = e2;
    auto got = store.getCSK(e2->identifier());
    ASSERT_TRUE(got);
    EXPECT_EQ(csktest::keyBytes(*got), csktest::keyBytes(*e2));
    EXPECT_TRUE(traces.has(kIndex3, "CSKStoreReader::_storeCSK", "NOT storing newly obtained CSK."));
    EXPECT_FALSE(traces.has(kIndex3, "", "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover"));
    EXPECT_FALSE(vsktest::fileExists(path));
    EXPECT_FALSE(vsktest::fileExists(install.path("configuration/csk")));
}

TEST_F(CskLifecycleTest, SaveFailures) {
    vsktest::writeFileText(install.path("plainfile"), "x");
    struct Case {
        const char* name;
        std::string file;
        std::string trace;
    } cases[] = {
        // A directory that cannot be made (its parent is a file): fails even for root.
        {"unwritable directory", install.path("plainfile/csk/cskstore.txt"),
         "Unable to open CSK store filename when attempting to store a new CSK."},
        {"no directory part", "", "CSK store filename was invalid when attempting to store a new CSK."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        csktest::TraceCapture traces;
        TestStore store(c.file, password);
        store.remoteKey = e2;
        EXPECT_FALSE(store.getCSK(e2->identifier()));
        EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::_storeCSK", c.trace)) << traces.dump();
        EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::getCSK()", "Call to CSKStoreReader::_storeCSK() failed."));
        // The key obtained stays in memory.
        EXPECT_EQ(store.getCSKCipher(e2->identifier()), e2->cipher());
        EXPECT_EQ(store.remoteCalls, 1);
    }
}

TEST_F(CskLifecycleTest, UnknownIdWithMissingFileAndNoCM) {
    csktest::TraceCapture traces;
    TestStore store(path, password);
    store.add(e1, true);
    const std::string id = randomId();
    EXPECT_FALSE(store.getCSK(id));
    const std::string name = "CSKStoreReader::getCSK()";
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader::getCSK()-error reloading the csk keystore"));
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader:getCSK - Could not load CSK with ID '" + csktest::b64(id) +
                                              "' from local CSK keystore"));
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader:getCSK knows about " + csktest::b64(e1->identifier())));
    EXPECT_TRUE(traces.has(kIndex0, name, "CSKStoreReader:getCSK - Could not load CSK with ID '" + csktest::b64(id) +
                                              "' locally and failed when trying to get it from the remote CM."));
    EXPECT_EQ(store.getLastErrorMessage().getId(), kCannotOpen);
    // A failed open leaves the map as it was.
    EXPECT_TRUE(store.getCSK(e1->identifier()));
}

TEST_F(CskLifecycleTest, KeyHandedOutSurvivesReloads) {
    writeStore({e1, e2});
    TestStore store(path, password);
    ASSERT_EQ(store.init(), 0);
    auto held = store.getCSK(e2->identifier());
    ASSERT_TRUE(held);
    const std::string bytes = csktest::keyBytes(*held);
    const std::string unknown = randomId();

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (csktest::keyBytes(*held) != bytes) ++mismatches;
            auto again = store.getCSK(e2->identifier());
            if (!again || csktest::keyBytes(*again) != bytes) ++mismatches;
        }
    });
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(store.getCSK(unknown));  // each one reloads the file
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(csktest::keyBytes(*held), bytes);
    EXPECT_NE(store.getCSK(e2->identifier()).get(), held.get()) << "the reloads replaced the map's entry";
}

TEST_F(CskLifecycleTest, InterruptedRewriteLosesNoKey) {
    writeStore({e1, e2, e3});
    const std::string full = vsktest::readFileText(path);
    const std::string backup = path + ".bak";
    struct Case {
        const char* name;
        std::string main;
    } cases[] = {
        {"cut inside the second block", full.substr(0, full.size() / 2)},
        {"emptied", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a crash between truncating and rewriting leaves behind.
        vsktest::writeFileText(backup, full);
        vsktest::writeFileText(path, c.main);
        TestStore store(path, password);
        ASSERT_EQ(store.init(), 0);
        EXPECT_EQ(store.size(), 3u);
        EXPECT_TRUE(store.getCSK(e3->identifier()));

        // The next save writes everything back and drops the copy.
        store.remoteKey = csktest::newKey();
        const std::string added = store.remoteKey->identifier();
        ASSERT_TRUE(store.getCSKCipher(added));
        EXPECT_FALSE(vsktest::fileExists(backup));
        auto view = csktest::viewFile(path, password);
        EXPECT_EQ(view.status, 4);
        EXPECT_EQ(view.blocks, 4u);
        EXPECT_EQ(view.first, e1->identifier());
    }
}

}  // namespace
