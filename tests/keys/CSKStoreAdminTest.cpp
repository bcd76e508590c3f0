// The operator's tools for a CSK store, and real processes sharing one store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "CSKStoreTestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "platform/DUXFmDir.h"

using csktest::TestStore;

namespace {

// Turns a base64 id, as the admin tool and the id files give it, into raw bytes. A bad decode
// fails the test but still returns.
std::string rawId(const std::string& base64) {
    std::vector<uint8_t> raw;
    EXPECT_TRUE(VSKBase64::decode(base64, raw));
    return std::string(raw.begin(), raw.end());
}

class CskAdminTest : public ::testing::Test {
protected:
    void SetUp() override { ProviderConfiguration::initialiseCrypto(); }

    // install is declared before path, so it is built before path's initialiser calls it.
    vsktest::TempInstall install;
    const std::string path = install.path("configuration/csk/cskstore.txt");
    const std::string password = "admin pw";
    CSKStoreAdmin admin;
};

// Names are matched without regard to case; an unsupported name or an empty one gives null. Each
// supported cipher's canonical name maps back to it.
TEST_F(CskAdminTest, CipherNames) {
    struct Case {
        const char* name;
        const EVP_CIPHER* cipher;
    } cases[] = {
        {"aes-128-cbc", EVP_aes_128_cbc()}, {"AES-256-CBC", EVP_aes_256_cbc()}, {"des-ede3-cbc", EVP_des_ede3_cbc()},
        {"DES-cbc", EVP_des_cbc()},         {"rc4", EVP_rc4()},                 {"RC4-40", EVP_rc4_40()},
        {"rc2-cbc", EVP_rc2_cbc()},         {"rc2-40-CBC", EVP_rc2_40_cbc()},   {"aes-192-cbc", nullptr},
        {"3DES", nullptr},                  {"", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSKStoreAdmin::cipherByName(c.name), c.cipher) << c.name;
        if (c.cipher) {
            EXPECT_EQ(CSKStoreAdmin::cipherByName(CSKStoreAdmin::cipherName(c.cipher)), c.cipher) << c.name;
        }
    }
}

TEST_F(CskAdminTest, CreateRotateAndList) {
    std::string first, second;
    ASSERT_EQ(admin.create(path, password, "aes-128-cbc", &first), 0) << admin.getLastErrorText();
    // A second create on an existing file is refused, and the error text says so.
    EXPECT_NE(admin.create(path, password, "aes-128-cbc"), 0);
    EXPECT_NE(admin.getLastErrorText().find("exists already"), std::string::npos) << admin.getLastErrorText();
    ASSERT_EQ(admin.rotate(path, password, "RC4", &second), 0) << admin.getLastErrorText();

    std::vector<CSKStoreAdmin::KeyInfo> keys;
    // list is newest first: the rotated key is current, and the created one follows.
    ASSERT_EQ(admin.list(path, password, std::nullopt, keys), 0);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, second);
    EXPECT_EQ(keys[0].cipher, "rc4");
    EXPECT_TRUE(keys[0].current);
    EXPECT_EQ(keys[1].id, first);
    EXPECT_EQ(keys[1].cipher, "aes-128-cbc");
    EXPECT_FALSE(keys[1].current);
    for (const auto& k : keys) {
        EXPECT_FALSE(k.expired);
        // Creation stamps are within a minute of now, and their text form is 20 characters long.
        EXPECT_LE(std::abs(static_cast<long>(k.creation - std::time(nullptr))), 60L);
        EXPECT_EQ(k.creationTime.size(), 20u) << k.creationTime;
    }

    // The servers see the same: the rotated key is current.
    TestStore server(path, password);
    ASSERT_EQ(server.init().code(), 0);
    std::string digest;
    server.getCSKDigest(digest);
    EXPECT_EQ(digest, rawId(second));
    // RC4's 16-byte key; the older key can still be looked up by its raw id.
    EXPECT_EQ(server.getCSK()->keyLength(), 16u);
    EXPECT_TRUE(server.getCSK(rawId(first)));
}

TEST_F(CskAdminTest, ListMarksKeysOlderThanTheLifetime) {
    // Ages in seconds: ten days and one day.
    auto old = csktest::newKey(EVP_aes_256_cbc(), 10 * 86400), recent = csktest::newKey(EVP_aes_256_cbc(), 86400);
    TestStore writer(path, password);
    writer.add(old, true);
    writer.add(recent, false);
    ASSERT_EQ(writer.store(), 0);
    std::vector<CSKStoreAdmin::KeyInfo> keys;
    // With 5 as the lifetime, the ten-day-old current key is expired and the one-day-old key is
    // not. With 30, neither is.
    ASSERT_EQ(admin.list(path, password, 5, keys), 0);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].current);
    EXPECT_TRUE(keys[0].expired);
    EXPECT_FALSE(keys[1].expired);
    ASSERT_EQ(admin.list(path, password, 30, keys), 0);
    EXPECT_FALSE(keys[0].expired);
}

TEST_F(CskAdminTest, RefusalsLeaveTheFileAlone) {
    ASSERT_EQ(admin.create(path, password), 0);
    const std::string before = vsktest::readFileText(path);
    struct Case {
        const char* name;
        std::string file, password, cipher, expected;
    } cases[] = {
        {"wrong password", path, "wrong", "aes-256-cbc", "VSK-957B65E2"},
        {"unknown cipher", path, password, "aes-192-cbc", "aes-128-cbc, aes-256-cbc"},
        {"missing file", install.path("none.txt"), password, "aes-256-cbc", "VSK-957888F5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal returns -13 and leaves the file byte for byte as it was. The error text
        // carries a message tag, or the supported cipher names for an unknown cipher.
        EXPECT_EQ(admin.rotate(c.file, c.password, c.cipher), -13);
        EXPECT_NE(admin.getLastErrorText().find(c.expected), std::string::npos) << admin.getLastErrorText();
        EXPECT_EQ(vsktest::readFileText(path), before);
    }
    std::vector<CSKStoreAdmin::KeyInfo> keys;
    // A failed list names the file in its error text and leaves the output vector empty.
    EXPECT_NE(admin.list(path, "wrong", std::nullopt, keys), 0);
    EXPECT_NE(admin.getLastErrorText().find(path), std::string::npos);
    EXPECT_TRUE(keys.empty());
}

TEST_F(CskAdminTest, RotateRefusesAStoreWithoutReadableKeysUnlessForced) {
    std::string id0;
    ASSERT_EQ(admin.create(path, password, "aes-256-cbc", &id0), 0);
    const std::string good = vsktest::readFileText(path);
    struct Case {
        const char* name;
        std::string content;
        std::string message;
        size_t keptKeys;  // read from the old file by a forced rotation
    } cases[] = {
        {"empty", "", "VSK-957C5A01", 0},
        {"no block", "nothing here\n", "VSK-957C5A01", 0},
        {"good block, then a cut one", good + good.substr(0, 40), "VSK-957C5A02", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsktest::writeFileText(path, c.content);
        std::string id;
        // Without force, rotation refuses, points to "--force" and leaves the content untouched.
        EXPECT_EQ(admin.rotate(path, password, "aes-256-cbc", &id), -13);
        EXPECT_NE(admin.getLastErrorText().find(c.message), std::string::npos) << admin.getLastErrorText();
        EXPECT_NE(admin.getLastErrorText().find("--force"), std::string::npos) << admin.getLastErrorText();
        EXPECT_EQ(vsktest::readFileText(path), c.content);

        // Forced rotation keeps whatever keys could be read, and the new key comes first.
        ASSERT_EQ(admin.rotate(path, password, "aes-256-cbc", &id, true), 0) << admin.getLastErrorText();
        std::vector<CSKStoreAdmin::KeyInfo> keys;
        ASSERT_EQ(admin.list(path, password, std::nullopt, keys), 0) << admin.getLastErrorText();
        ASSERT_EQ(keys.size(), c.keptKeys + 1);
        EXPECT_EQ(keys[0].id, id);
        if (c.keptKeys) {
            EXPECT_EQ(keys[1].id, id0);
        }
        // The file it replaced is kept beside the store.
        if (c.content.empty()) {
            EXPECT_EQ(admin.setAsideFile(), "");
        } else {
            ASSERT_NE(admin.setAsideFile(), "");
            EXPECT_EQ(vsktest::readFileText(admin.setAsideFile()), c.content);
            std::remove(admin.setAsideFile().c_str());
        }
    }
}

TEST_F(CskAdminTest, WritesLeaveNoTemporaryAndRemoveStaleOnes) {
    ASSERT_EQ(admin.create(path, password), 0);
    const std::string dir = install.path("configuration/csk");
    // What a writer killed before its rename leaves, and a file that is not ours.
    vsktest::writeFileText(path + ".tmpAb12Cd", "-----BEGIN CSK V3.0-----\n");
    vsktest::writeFileText(path + ".tmp-mine", "keep");
    ASSERT_EQ(admin.rotate(path, password), 0) << admin.getLastErrorText();
    std::set<std::string> names;
    for (const auto& name : DUXFmDir::readDir(dir)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"cskstore.txt", "cskstore.txt.lock", "cskstore.txt.tmp-mine"}));
    // The store keeps its owner's mode across the rename.
    struct stat st {};
    // The mode set between rotations survives the next one.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(admin.rotate(path, password), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CskAdminTest, WeakCiphers) {
    // Of these names, only the 40-bit variants count as weak; an unknown name does not.
    for (const char* name : {"rc4-40", "RC2-40-CBC"}) EXPECT_TRUE(CSKStoreAdmin::isWeakCipher(name)) << name;
    for (const char* name : {"rc4", "rc2-cbc", "aes-128-cbc", "nonsense"}) {
        EXPECT_FALSE(CSKStoreAdmin::isWeakCipher(name)) << name;
    }
}

// --- Several processes on one store file ---------------------------------------------

using vsktest::appendLine;

// Complete lines only: a line still being written is not yet there.
std::vector<std::string> readLines(const std::string& file) {
    std::vector<std::string> lines;
    std::string text = vsktest::readFileText(file);
    size_t pos = 0, end;
    // A trailing part with no '\n' is dropped, so a line another process is still appending is not
    // read.
    while ((end = text.find('\n', pos)) != std::string::npos) {
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

TEST_F(CskAdminTest, ProcessesShareOneStoreFile) {
    // Every save rewrites every block (100 PBKDF2 rounds each): the storer's
    // share is kept small so the file stays a few hundred blocks long.
    constexpr int kOps = 200;
    constexpr int kStores = 50;
    constexpr int kReaders = 3;
    // Ids are appended only after the write that made them has returned, so any id a reader finds
    // is already in the store.
    const std::string rotatedIds = install.path("rotated.ids"), storedIds = install.path("stored.ids");
    std::string id0;
    ASSERT_EQ(admin.create(path, password, "aes-256-cbc", &id0), 0);
    // Seeding with the created id means rotated.ids always has a line, so ids.back() has something
    // to return.
    appendLine(rotatedIds, id0);

    auto rotator = [&]() -> int {
        const char* ciphers[] = {"aes-256-cbc", "aes-128-cbc", "des-ede3-cbc"};
        CSKStoreAdmin a;
        for (int i = 0; i < kOps; ++i) {
            std::string id;
            // Cycles three ciphers. Each child returns its own nonzero codes, so the exit status
            // tells which check failed.
            if (a.rotate(path, password, ciphers[i % 3], &id) != 0) return 10;
            appendLine(rotatedIds, id);
        }
        return 0;
    };
    // Obtains keys "from the CM" and saves them next to the rotations.
    auto storer = [&]() -> int {
        TestStore s(path, password);
        if (s.init().code() != 0) return 20;
        for (int i = 0; i < kStores; ++i) {
            auto key = csktest::newKey(EVP_aes_128_cbc(), 50);
            // The next id the store does not hold is served from this key; getCSK fetches it and
            // saves it into the shared file.
            s.remoteKey = key;
            auto got = s.getCSK(key->identifier());
            if (!got || csktest::keyBytes(*got) != csktest::keyBytes(*key)) return 21;
            appendLine(storedIds, csktest::b64(key->identifier()));
        }
        return 0;
    };
    // Resolves the newest rotation and ids seen before; never asks the CM.
    auto reader = [&](unsigned seed) -> int {
        TestStore r(path, password);
        if (r.init().code() != 0) return 30;
        std::mt19937 random(seed);
        std::map<std::string, std::string> seen;
        for (int i = 0; i < kOps; ++i) {
            std::vector<std::string> ids = readLines(rotatedIds);
            std::string id = ids.back();
            // Even steps resolve the newest rotation, and odd steps pick at random among all
            // rotated and stored ids. The same id must always give the same bytes.
            if (i % 2) {
                std::vector<std::string> stored = readLines(storedIds);
                ids.insert(ids.end(), stored.begin(), stored.end());
                id = ids[random() % ids.size()];
            }
            const std::string raw = rawId(id);
            auto got = r.getCSK(raw);
            if (!got) return 31;
            if (got->identifier() != raw) return 32;
            auto known = seen.find(raw);
            if (known != seen.end() && known->second != csktest::keyBytes(*got)) return 33;
            seen[raw] = csktest::keyBytes(*got);
        }
        // Every id came from the file, so any remote call means a saved key was missing.
        return r.remoteCalls == 0 ? 0 : 34;
    };

    std::vector<pid_t> children;
    // Each body runs in a forked child, and _exit passes its value up as the exit status without
    // running the parent's teardown.
    auto start = [&](std::function<int()> body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    };
    start(rotator);
    start(storer);
    // i is captured by value, so the readers get seeds 1000, 1001 and 1002.
    for (int i = 0; i < kReaders; ++i) start([&, i] { return reader(1000u + static_cast<unsigned>(i)); });
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "child " << pid;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
    }

    std::vector<std::string> rotated = readLines(rotatedIds), stored = readLines(storedIds);
    ASSERT_EQ(rotated.size(), static_cast<size_t>(kOps + 1));
    ASSERT_EQ(stored.size(), static_cast<size_t>(kStores));
    std::set<std::string> made;
    for (const auto& id : rotated) made.insert(rawId(id));
    for (const auto& id : stored) made.insert(rawId(id));
    // 201 rotations (the created key included) plus 50 stored keys, all distinct.
    ASSERT_EQ(made.size(), static_cast<size_t>(kOps + kStores + 1));

    auto view = csktest::viewFile(path, password);
    // Every block decodes, each key appears once, the newest rotation is current and no ".bak"
    // file is left.
    EXPECT_EQ(view.status, 4) << "every block decodes";
    EXPECT_EQ(view.blocks, made.size()) << "each key exactly once";
    EXPECT_EQ(std::set<std::string>(view.ids.begin(), view.ids.end()), made);
    EXPECT_EQ(view.first, rawId(rotated.back()));
    EXPECT_FALSE(vsktest::fileExists(path + ".bak"));
}

}  // namespace
