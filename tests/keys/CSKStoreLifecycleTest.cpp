// The CSK store's life: loading, lookups, expiry, refresh, saving and sharing
// the file with other processes and threads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "CSKStoreTestSupport.h"
#include "keys/CSKStoreAdmin.h"

using csktest::TestStore;

namespace {

// Message ids the tests expect: kCannotOpen when the store file cannot be opened, kRemoteFailed
// when a CM request fails. Each carries one parameter.
constexpr uint32_t kCannotOpen = 0x957888F5;
constexpr uint32_t kRemoteFailed = 0x95777FFB;
// Trace levels that TraceCapture is searched at: kIndex0 for audit traces and kIndex3 for
// persistent audit traces.
const int kIndex0 = vsklog::kAudit;
const int kIndex3 = vsklog::kAuditPersistent;

// Identifier of a freshly made key, which no store in these tests holds unless it is added.
std::string randomId() { return csktest::newKey()->identifier(); }

class CskLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { ProviderConfiguration::initialiseCrypto(); }

    // A store file holding `entries`, the first one current.
    void writeStore(const std::vector<std::shared_ptr<const CskEntry>>& entries) {
        // Writes through a store of its own, so the file is laid out as a store saves it, with the
        // first entry current. The ASSERT returns only from this helper.
        TestStore writer(path, password);
        for (size_t i = 0; i < entries.size(); ++i) writer.add(entries[i], i == 0);
        ASSERT_EQ(writer.store(), 0);
    }

    // Runs `body` in a child process; its exit status is the result.
    template <class Body>
    int inChild(Body body) {
        // fork copies the whole test process, so body can use the locals it captured.
        pid_t pid = fork();
        // _exit skips atexit handlers and stdio flushing, so the child never runs the parent's
        // test teardown. body's int becomes the exit status, and only its low 8 bits reach the
        // parent.
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        // -1 when the child did not exit normally, for example when a signal killed it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    vsktest::TempInstall install;
    const std::string path = install.path("configuration/csk/cskstore.txt");
    const std::string password = "lifecycle pw";
    // The second argument is the key's age in seconds, so e3 is the newest and e1 the oldest; each
    // key also has its own cipher.
    std::shared_ptr<const CskEntry> e1 = csktest::newKey(EVP_aes_256_cbc(), 300);
    std::shared_ptr<const CskEntry> e2 = csktest::newKey(EVP_aes_128_cbc(), 200);
    std::shared_ptr<const CskEntry> e3 = csktest::newKey(EVP_des_ede3_cbc(), 100);
};

TEST_F(CskLifecycleTest, InitLoadsTheFileAndTheFirstBlockIsCurrent) {
    // e2 is written first and so is current; the store writes the rest in identifier order, as the
    // next check shows.
    writeStore({e2, e1, e3});
    // The current key first, the rest in identifier order.
    std::vector<std::string> rest = {e1->identifier(), e3->identifier()};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(csktest::idsInFileOrder(path, password),
              (std::vector<std::string>{e2->identifier(), rest[0], rest[1]}));

    // Captures traces from here on, so the lookups below can be matched against their messages.
    csktest::TraceCapture traces;
    TestStore store(path, password);
    ASSERT_EQ(store.init().code(), 0);
    std::string digest;
    store.getCSKDigest(digest);
    EXPECT_EQ(digest, e2->identifier());
    EXPECT_EQ(store.getCSKCipher(), EVP_aes_128_cbc());
    EXPECT_EQ(csktest::keyBytes(*store.getCSK()), csktest::keyBytes(*e2));
    // Every key in the file, current or not, is found by identifier with its own cipher and
    // without a remote call.
    for (const auto& e : {e1, e2, e3}) {
        auto got = store.getCSK(e->identifier());
        ASSERT_TRUE(got);
        EXPECT_EQ(csktest::keyBytes(*got), csktest::keyBytes(*e));
        EXPECT_EQ(store.getCSKCipher(e->identifier()), e->cipher());
    }
    EXPECT_EQ(store.remoteCalls, 0);
    const std::string name = "CSKStoreReader::getCSK()";
    // The lookup trace prints the identifier in base64.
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
        // After the password come the lifetime in days, whether fetched keys are cached in the
        // file, and the CM addresses.
        TestStore store(c.file, c.password, 3650, c.cached, c.uris);
        EXPECT_EQ(store.init().code(), -13);
        CCryptoMessage m = store.getLastErrorMessage();
        EXPECT_EQ(m.getId(), c.message);
        EXPECT_EQ(m.getParameters(), std::vector<std::string>{c.parameter});
        // All four failures write the same audit trace and leave no current key.
        EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::init",
                               "Could not load CSK store and requesting the current CSK from the remote CM failed."));
        EXPECT_FALSE(store.current());
    }
}

TEST_F(CskLifecycleTest, InitFetchesAndSavesWhenThereIsNoFile) {
    TestStore store(path, password);
    // With no file and caching on, init fetches remoteKey with one remote call and saves it. The
    // new file then loads fully with that key first.
    store.remoteKey = e3;
    ASSERT_EQ(store.init().code(), 0);
    EXPECT_EQ(store.remoteCalls, 1);
    auto view = csktest::viewFile(path, password);
    EXPECT_EQ(view.status, 4);
    EXPECT_EQ(view.first, e3->identifier());
}

// A key expires once its age passes lifetimeDays * 86400 seconds. For 1 day, 3600 s is valid and
// 86520 s is not. Lifetime 0 expires any age, and 3650 days outlasts 3000 days. An expired current
// key makes getCSK ask the CM once, which fails while remoteKey is unset.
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
    // For the last case, 30000 * 86400 = 2,592,000,000, which is above the 32-bit maximum of
    // 2,147,483,647.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lifetimeDays) + " days, age " + std::to_string(c.age));
        auto key = csktest::newKey(EVP_aes_256_cbc(), c.age);
        // Caching is off, so these stores write no file.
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
    // A lifetime of 0 makes e1, the loaded current key, expired at once.
    TestStore store(path, password, 0, true, {"https://cm-a/p2pd", "https://cm-b/p2pd"});
    ASSERT_EQ(store.init().code(), 0);

    // The empty result still carries a status and a message: code -13 and kRemoteFailed, naming
    // the first CM address.
    const auto expired = store.getCSK();
    EXPECT_FALSE(expired);
    EXPECT_EQ(expired.status().code(), -13);
    EXPECT_EQ(store.remoteCalls, 1);
    CCryptoMessage m = expired.message();
    EXPECT_EQ(m.getId(), kRemoteFailed);
    EXPECT_EQ(m.getParameters(), std::vector<std::string>{"https://cm-a/p2pd"});
    EXPECT_NE(m.format().find("https://cm-a/p2pd"), std::string::npos);
    EXPECT_TRUE(traces.has(kIndex3, "CSKStoreReader::getCSK", "The current CSK has expired. Asking CM for a new one."));
    EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::getCSK",
                           "Could not load current CSK locally and failed when trying to get it from the remote CM."));

    // The current key's cipher and digest still come from e1, with no further CM call, even though
    // the key has expired.
    EXPECT_EQ(store.getCSKCipher(), e1->cipher());
    std::string digest;
    store.getCSKDigest(digest);
    EXPECT_EQ(digest, e1->identifier());
    EXPECT_EQ(store.remoteCalls, 1);

    // When the CM answers, the new key is current and saved first; nothing is lost.
    auto fresh = csktest::newKey(EVP_aes_128_cbc(), -3600);  // made "in the future": valid even with lifetime 0
    store.remoteKey = fresh;
    // Once the CM answers, its key becomes current. The save puts it first in the file, with e1
    // and e2 kept behind it.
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
    ASSERT_EQ(store.init().code(), 0);

    const std::string idFile = install.path("new-id");
    // The child rotates the file with CSKStoreAdmin and writes the new identifier, in base64, to
    // idFile; the parent's store has not seen it yet.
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
    // For an unknown identifier in a changed file, getCSK reloads and finds the key without asking
    // the CM.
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
    ASSERT_EQ(store.init().code(), 0);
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
    // Three blocks: the original key, the fetched key and the rotated key. view.ids is matched
    // against the sorted list.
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

// With caching off, the fetched key is handed out but not saved and no reload is tried. Neither
// the file nor its directory is created.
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
    // Run from the installation folder, to see that a store without a name
    // leaves no lock file in the working folder.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    // Changes into the installation folder, so a relative ".lock" would land where the check below
    // looks.
    ASSERT_EQ(::chdir(install.path("").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        csktest::TraceCapture traces;
        TestStore store(c.file, password);
        store.remoteKey = e2;
        // When the save fails, getCSK returns empty even though the CM answered.
        EXPECT_FALSE(store.getCSK(e2->identifier()));
        EXPECT_NE(::access(".lock", F_OK), 0) << "a lock file in the working folder";
        EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::_storeCSK", c.trace)) << traces.dump();
        EXPECT_TRUE(traces.has(kIndex0, "CSKStoreReader::getCSK()", "Call to CSKStoreReader::_storeCSK() failed."));
        // The key obtained stays in memory.
        EXPECT_EQ(store.getCSKCipher(e2->identifier()), e2->cipher());
        // Still one remote call after getCSKCipher, because the second lookup used the key kept in
        // memory.
        EXPECT_EQ(store.remoteCalls, 1);
    }
    // Restores the working folder, so later tests resolve relative paths as before.
    EXPECT_EQ(::chdir(previous), 0);
    std::free(previous);
}

TEST_F(CskLifecycleTest, UnknownIdWithMissingFileAndNoCM) {
    csktest::TraceCapture traces;
    // The file at path was never written. The reload for an unknown id therefore cannot open it,
    // and with no CM addresses the fetch fails too. The result carries kCannotOpen, and the traces
    // list the ids the store knows.
    TestStore store(path, password);
    store.add(e1, true);
    const std::string id = randomId();
    const auto unknown = store.getCSK(id);
    EXPECT_FALSE(unknown);
    const std::string name = "CSKStoreReader::getCSK()";
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader::getCSK()-error reloading the csk keystore"));
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader:getCSK - Could not load CSK with ID '" + csktest::b64(id) +
                                              "' from local CSK keystore"));
    EXPECT_TRUE(traces.has(kIndex3, name, "CSKStoreReader:getCSK knows about " + csktest::b64(e1->identifier())));
    EXPECT_TRUE(traces.has(kIndex0, name, "CSKStoreReader:getCSK - Could not load CSK with ID '" + csktest::b64(id) +
                                              "' locally and failed when trying to get it from the remote CM."));
    EXPECT_EQ(unknown.message().getId(), kCannotOpen);
    // A failed open leaves the map as it was.
    EXPECT_TRUE(store.getCSK(e1->identifier()));
}

TEST_F(CskLifecycleTest, KeyHandedOutSurvivesReloads) {
    writeStore({e1, e2});
    TestStore store(path, password);
    ASSERT_EQ(store.init().code(), 0);
    auto held = store.getCSK(e2->identifier());
    ASSERT_TRUE(held);
    const std::string bytes = csktest::keyBytes(*held);

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    // A second thread reads the handed-out key and looks e2 up again while the main thread reloads
    // 1000 times; any change in the bytes counts as a mismatch.
    std::thread reader([&] {
        while (!done.load()) {
            if (csktest::keyBytes(*held) != bytes) ++mismatches;
            auto again = store.getCSK(e2->identifier());
            if (!again || csktest::keyBytes(*again) != bytes) ++mismatches;
        }
    });
    // Each reload of the unchanged file ends with kEndOfFile.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(store.load(), CSKStoreReader::kEndOfFile);
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(csktest::keyBytes(*held), bytes);
    // The reloads put a new object in the map for e2, so held stays readable only because it
    // shares ownership of the old one.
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
        ASSERT_EQ(store.init().code(), 0);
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

TEST_F(CskLifecycleTest, LeftoverCopyIsUsedOnlyWhereItMatchesTheStore) {
    // Files an older build's interrupted in-place save could leave behind.
    auto contentOf = [&](const std::vector<std::shared_ptr<const CskEntry>>& entries) {
        std::remove(path.c_str());  // a save keeps what the file holds
        writeStore(entries);
        return vsktest::readFileText(path);
    };
    const std::string full = contentOf({e1, e2, e3});
    const std::string two = contentOf({e1, e2});
    auto newer = csktest::newKey(EVP_aes_128_cbc(), 10);
    const std::string newerOnly = contentOf({newer});
    // The search starts at 10 to skip the BEGIN at offset 0, so this keeps only the first of the
    // two blocks.
    const std::string twoFirstBlock = two.substr(0, two.find("-----BEGIN", 10));
    TestStore blocks(path, password);
    // A lone V3 block holding e3, sealed with the same password.
    const std::string e3Only = csktest::blockText(blocks, *e3, 3, install.path("scratch"));
    const std::string backup = path + ".bak";
    struct Case {
        const char* name;
        std::string main, copy;
        size_t keys;  // after loading
        bool saved;   // false: the store holds something unreadable and is left as it is
        bool copyGoes;
    } cases[] = {
        // The save had written its new current key, then was killed.
        {"new current written, copy complete", newerOnly, full, 4, true, true},
        // The copy was being written when the process died: it adds nothing.
        {"copy cut on a block boundary", full, twoFirstBlock, 3, true, true},
        {"copy cut inside a block", full, full.substr(0, full.size() - 30), 3, true, true},
        // A copy that lacks keys the store holds besides its current one is
        // not this store's previous content: left alone.
        {"copy out of step", two + newerOnly, e3Only, 3, true, false},
        // An unreadable store with a copy cut short: the copy is not trusted,
        // and neither file is touched.
        {"both cut short", full.substr(0, full.size() / 2), full.substr(0, full.size() - 30), 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsktest::writeFileText(path, c.main);
        vsktest::writeFileText(backup, c.copy);
        TestStore store(path, password);
        // init's status is not checked, because the last case leaves a store that cannot be fully
        // read.
        store.init();
        EXPECT_EQ(store.size(), c.keys);

        store.remoteKey = csktest::newKey();
        const std::string added = store.remoteKey->identifier();
        const std::string before = vsktest::readFileText(path);
        // getCSKCipher fetches the new key and tries to save it; a non-null result means the save
        // went through.
        EXPECT_EQ(store.getCSKCipher(added) != nullptr, c.saved);
        EXPECT_TRUE(store.getCSK(added)) << "kept in memory in any case";
        auto view = csktest::viewFile(path, password);
        if (c.saved) {
            EXPECT_EQ(view.status, 4);
            EXPECT_EQ(view.ids.size(), c.keys + 1);
        } else {
            // When the save is refused, the main file is left byte for byte as it was.
            EXPECT_EQ(vsktest::readFileText(path), before);
        }
        if (c.copyGoes) {
            EXPECT_FALSE(vsktest::fileExists(backup));
        } else {
            EXPECT_EQ(vsktest::readFileText(backup), c.copy) << "a copy not used is kept";
        }
    }
}

TEST_F(CskLifecycleTest, FailedReloadKeepsTheKeysLoaded) {
    writeStore({e1, e2});
    const std::string good = vsktest::readFileText(path);
    TestStore store(path, password);
    ASSERT_EQ(store.init().code(), 0);
    struct Case {
        const char* name;
        std::string content;
        size_t keys;
    } cases[] = {
        {"emptied", "", 2},
        {"garbage", "-----BEGIN CSK V3.0-----\nnot base64 at all\n-----END CSK V3.0-----\n", 2},
        {"cut in the first block", good.substr(0, 40), 2},
        // What it can read is added; nothing is taken away.
        {"new key, then a damaged block",
         csktest::blockText(store, *e3, 3, install.path("scratch")) + "-----BEGIN CSK V3.0-----\nAAAA\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsktest::writeFileText(path, c.content);
        // A failed load keeps what was loaded and adds whatever it could read. In the last case e3
        // brings the size to 3, while e1 stays current and e1 and e2 stay readable.
        EXPECT_LT(store.load(), 0);
        EXPECT_EQ(store.size(), c.keys);
        std::string digest;
        store.getCSKDigest(digest);
        EXPECT_EQ(digest, e1->identifier());
        for (const auto& e : {e1, e2}) {
            auto got = store.getCSK(e->identifier());
            ASSERT_TRUE(got);
            EXPECT_EQ(csktest::keyBytes(*got), csktest::keyBytes(*e));
        }
        EXPECT_TRUE(store.getCSK());
    }
    EXPECT_EQ(store.remoteCalls, 0);
    // A good file again is loaded as it is.
    vsktest::writeFileText(path, good);
    // A successful load rebuilds the map from the file: e3, added by a failed load, is gone and
    // the size is back to 2.
    EXPECT_EQ(store.load(), CSKStoreReader::kEndOfFile);
    EXPECT_EQ(store.size(), 2u);
}

TEST_F(CskLifecycleTest, UnknownIdsReloadOnlyAChangedFileAndNotTooOften) {
    writeStore({e1});
    TestStore store(path, password);
    ASSERT_EQ(store.init().code(), 0);
    csktest::TraceCapture traces;
    const std::string name = "CSKStoreReader::getCSK()";
    const std::string reloading = "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover";
    // Unknown ids never cause a reload while the file is unchanged; each one goes to the CM, 300
    // calls in all.
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(store.getCSK(randomId()));
    EXPECT_EQ(traces.count(kIndex3, name, reloading), 0u) << "the file did not change";
    EXPECT_EQ(store.remoteCalls, 300);

    // A changed file is read once; a reload that found nothing holds the
    // next one back.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= 2; ++round) {
        // Appending a newline changes the file without changing its keys.
        vsktest::writeFileText(path, vsktest::readFileText(path) + "\n");  // lines between blocks are ignored
        for (int i = 0; i < 100; ++i) EXPECT_FALSE(store.getCSK(randomId()));
        EXPECT_EQ(traces.count(kIndex3, name, reloading), static_cast<size_t>(round));
    }
    // The two reloads that found nothing were at least kReloadInterval apart, so the second one
    // waited out the interval.
    EXPECT_GE(std::chrono::steady_clock::now() - start, CSKStoreReader::kReloadInterval);
    // 300 + 2 * 100 = 500 remote calls, because the reloads found nothing and every lookup went to
    // the CM.
    EXPECT_EQ(store.remoteCalls, 500);

    // A rollover found by its reload: the next reload does not wait.
    std::vector<std::string> rotated;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(inChild([&] { return CSKStoreAdmin().rotate(path, password) == 0 ? 0 : 1; }), 0);
        rotated.push_back(csktest::viewFile(path, password).first);
    }
    // One reload picks up both rotations. rotated[0] is then found in memory, the count stays at 3
    // and no CM call is made.
    EXPECT_TRUE(store.getCSK(rotated[1]));
    EXPECT_TRUE(store.getCSK(rotated[0]));
    EXPECT_EQ(traces.count(kIndex3, name, reloading), 3u);
    EXPECT_EQ(store.remoteCalls, 500);
}

TEST_F(CskLifecycleTest, ConcurrentRotationsAndSavesLoseNoKey) {
    constexpr int kRotations = 15, kSaves = 8;
    std::string id0;
    // create makes a new store with one key and returns its identifier in base64, the same form
    // the recorded lines use.
    ASSERT_EQ(CSKStoreAdmin().create(path, password, "aes-256-cbc", &id0), 0);
    const std::string idsFile = install.path("made.ids");
    // Each process appends one base64 line per key it makes, so the file gathers the keys from all
    // processes.
    auto record = [&](const std::string& base64) { vsktest::appendLine(idsFile, base64); };
    record(id0);
    std::vector<pid_t> children;
    // Children start at once and run side by side; their statuses are collected only after all of
    // them have started.
    auto start = [&](std::function<int()> body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    };
    for (int r = 0; r < 2; ++r) {
        start([&] {
            CSKStoreAdmin admin;
            for (int i = 0; i < kRotations; ++i) {
                std::string id;
                if (admin.rotate(path, password, "aes-128-cbc", &id) != 0) return 1;
                record(id);
            }
            return 0;
        });
    }
    // A store fetches and saves 8 keys while the rotations run; each save takes in the file's
    // content at that moment.
    start([&] {
        TestStore server(path, password);
        if (server.init().code() != 0) return 2;
        for (int i = 0; i < kSaves; ++i) {
            server.remoteKey = csktest::newKey();
            const std::string id = server.remoteKey->identifier();
            if (!server.getCSK(id)) return 3;
            record(csktest::b64(id));
        }
        return 0;
    });
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }
    std::set<std::string> made;
    const std::string text = vsktest::readFileText(idsFile);
    // Each newline-terminated line is decoded back to raw identifier bytes.
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::vector<uint8_t> raw;
        ASSERT_TRUE(VSKBase64::decode(text.substr(pos, end - pos), raw));
        made.insert(std::string(raw.begin(), raw.end()));
    }
    // 1 + 2 * 15 + 8 = 39 distinct keys were made. The file must hold each of them once, with no
    // extra block.
    EXPECT_EQ(made.size(), static_cast<size_t>(1 + 2 * kRotations + kSaves));
    auto view = csktest::viewFile(path, password);
    EXPECT_EQ(view.status, 4);
    EXPECT_EQ(view.blocks, made.size());
    EXPECT_EQ(std::set<std::string>(view.ids.begin(), view.ids.end()), made);
}

}  // namespace

// A key handed out by the lock-free path outlives the snapshot it came from:
// the same thread takes a newer snapshot after a reload, and the old entry
// (and copies of it) still reads as it did.
TEST_F(CskLifecycleTest, HandedOutKeyOutlivesANewerSnapshot) {
    writeStore({e1});
    TestStore store(path, password);
    ASSERT_EQ(store.init().code(), 0);
    // value() gives the shared entry; two calls with no reload between them return the same
    // object.
    std::shared_ptr<const CskEntry> old = store.getCSK().value();
    ASSERT_TRUE(old);
    std::shared_ptr<const CskEntry> again = store.getCSK().value();
    ASSERT_EQ(again.get(), old.get());

    std::string newId;
    ASSERT_EQ(inChild([&] { return CSKStoreAdmin().rotate(path, password, "aes-128-cbc") == 0 ? 0 : 1; }), 0);
    newId = csktest::viewFile(path, password).first;
    // Looking up the rotated id reloads the file, after which getCSK() returns the new current
    // key.
    ASSERT_TRUE(store.getCSK(newId));
    std::shared_ptr<const CskEntry> current = store.getCSK().value();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->identifier(), newId);

    // After again is dropped, old is the remaining owner of the entry, and its identifier and key
    // bytes still match e1.
    again.reset();
    EXPECT_EQ(old->identifier(), e1->identifier());
    ASSERT_EQ(old->keyLength(), e1->keyLength());
    EXPECT_TRUE(std::equal(old->key(), old->key() + old->keyLength(), e1->key()));
}
