/*
 * The csk subcommands of vskctl. commandCsk checks the password and the day options, makes the
 * store path absolute, then sends prune and migrate to maintainStore and list, create and rotate
 * to CSKStoreAdmin. maintainStore works on the store file itself: under the store's lock file it
 * reads every key, decides what to keep or re-encodes the whole set, and writes the result back
 * with rewriteLocked. A bad password or option gives exit code 2, a store that fails gives 1, and
 * anything else gives 0.
 */
#include "CskCommands.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <ctime>

#include "CommandLine.h"
#include "JsonText.h"
#include "PasswordInput.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "core/ProviderConfiguration.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/CskRecordCodec.h"
#include "keys/CskStoreFile.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "platform/DUXLockFile.h"

namespace {

// Formats a time in UTC as ISO 8601, so 0 gives "1970-01-01T00:00:00Z". If gmtime_r fails, the
// buffer stays empty and "" is returned.
std::string isoTime(time_t t) {
    struct tm tm {};
    char text[32] = "";
    if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// How many blocks of each version the file's BEGIN lines announce.
void countVersions(const std::string& path, int& v3, int& v4) {
    // Both counts start at zero. A file that cannot be opened ends the getline loop at once, so it
    // reports 0 and 0.
    v3 = v4 = 0;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Any version other than 3 or 4, and any line that beginVersion does not treat as a BEGIN
        // line, is counted in neither total.
        const int version = CskRecordCodec::beginVersion(line.data(), line.size());
        if (version == 3) ++v3;
        if (version == 4) ++v4;
    }
}

// The two day counts are empty when their option was not given.
struct Maintenance {
    std::string verb, file;
    std::optional<int32_t> olderThan, lifetime;
    bool dryRun = false;
};

// prune and migrate: read the whole store under the exclusive lock that
// rotations and servers' saves take, change the key set, and write it back
// through the store's own rewrite (a new file renamed over the old one).
int maintainStore(const Maintenance& m, const std::string& password) {
    const std::string where = "vskctl csk " + m.verb;
    auto fail = [&](const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", where.c_str(), text.c_str());
        return 1;
    };
    CskStoreFile store(CskStoreFile::resolve(m.file), password);
    const std::string& path = store.getFileName();
    const std::string notReadable = CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(path).format();
    struct stat st {};
    // A path that stat cannot see is reported as not readable before any lock file is taken.
    if (::stat(path.c_str(), &st) != 0) return fail(notReadable);
    // For migrate, version 4 is set on the store before it is read, so the rewriteLocked call
    // further down writes V4 blocks.
    if (m.verb == "migrate") store.convertTo(4);
    DUXLockFile lock(store.getLockFileName());
    // If the lock cannot be taken, the same not-readable message is printed.
    if (!lock.lock()) return fail(notReadable);
    // Temporaries are cleared only while the exclusive lock is held, so a save that holds the lock
    // is never cut short.
    store.removeStaleTemporaries();
    VSKCryptoCskFmFile f;
    if (!f.open(path, DUXFmFile::OpenExisting, DUXFmFile::Read)) return fail(notReadable);
    CskStoreFile::Contents read;
    CskStoreFile::Backup backup;
    store.readLocked(f, read, backup);
    f.close();
    // Any status other than a clean end of file, or a store with no current key, stops the command
    // before anything is written.
    if (read.status != CskStoreFile::kEndOfFile || !read.keys.current)
        return fail(read.error.format() + " The store was left as it is.");

    if (m.verb == "migrate") {
        int v3 = 0, v4 = 0;
        countVersions(path, v3, v4);
        // The versions come from a second pass over the file's BEGIN lines. With no V3 block left
        // the file is not touched, so running migrate twice is harmless.
        if (v3 == 0) {
            std::printf("%s holds V4 blocks only (%d keys); nothing to do\n", path.c_str(), v4);
            return 0;
        }
        if (store.rewriteLocked(read.keys, backup) != 0)
            return fail("The CSK store file '" + path + "' could not be rewritten; it was left as it was.");
        std::printf("migrated %s: %zu keys now in V4 blocks (%d were V3), current key %s\n", path.c_str(),
                    read.keys.map.size(), v3, VSKBase64::encode(read.keys.current->identifier()).c_str());
        return 0;
    }

    // prune. Keys an older build's interrupted save left in a ".bak" would
    // come back from there at the next read.
    if (backup.present)
        return fail("'" + store.getBackupFileName() + "', left by an interrupted save of an older build, lies beside " +
                    "the store and would bring pruned keys back. Run 'vskctl csk rotate' (which folds it in and " +
                    "removes it) first. The store was left as it is.");
    const time_t now = std::time(nullptr);
    const int64_t day = 86400;
    CskKeySet kept;
    kept.current = read.keys.current;
    size_t removed = 0;
    for (const auto& item : read.keys.map) {
        const CskEntry& key = *item.second;
        const std::string id = VSKBase64::encode(key.identifier());
        bool expired = false;
        // The current key is never expired, whatever its age.
        if (item.second != read.keys.current) {
            // A key is made to sign until the next one comes (or its lifetime
            // ends); verifying tokens it signed goes on for DAYS after that.
            std::optional<int64_t> end;
            // end becomes the earliest creation time strictly later than this key's, which is when
            // its successor took over signing.
            for (const auto& other : read.keys.map) {
                const int64_t created = other.second->creationTimeT();
                if (created > key.creationTimeT() && (!end || created < *end)) end = created;
            }
            // A lifetime that ends before the successor arrives moves end earlier.
            if (m.lifetime) {
                const int64_t lifetimeEnd = key.creationTimeT() + *m.lifetime * day;
                if (!end || lifetimeEnd < *end) end = lifetimeEnd;
            }
            // Example: a key created on day 0, the next key on day 30, a lifetime of 90 and
            // --older-than 7 give end = day 30. On day 38 the gap is 8 days, which is more than 7,
            // so the key goes. On day 37 the gap is exactly 7 and the key stays. A key with no
            // successor and no lifetime has no end and is always kept.
            expired = end && static_cast<int64_t>(now) - *end > *m.olderThan * day;
        }
        if (expired) {
            ++removed;
            std::printf("%s %s (created %s)\n", m.dryRun ? "would remove" : "removing", id.c_str(),
                        isoTime(key.creationTimeT()).c_str());
        } else {
            kept.map.emplace(item.first, item.second);
        }
    }
    if (removed == 0) {
        std::printf("no key of %s is past its lifetime by more than %d days; nothing to do\n", path.c_str(),
                    *m.olderThan);
        return 0;
    }
    // A dry run lists the keys and returns before rewriteLocked, so the file is not changed.
    if (m.dryRun) {
        std::printf("dry run: %zu of %zu keys would be removed; the store was not changed\n", removed,
                    read.keys.map.size());
        return 0;
    }
    // The backup read earlier is passed back into the rewrite together with the reduced key set.
    if (store.rewriteLocked(kept, backup) != 0)
        return fail("The CSK store file '" + path + "' could not be rewritten; it was left as it was.");
    std::printf("pruned %s: %zu keys removed, %zu kept\n", path.c_str(), removed, kept.map.size());
    return 0;
}

// Accepts only a whole decimal number from 0 to INT_MAX. Empty text, "7d", "-1" and values that
// overflow all give nullopt. strtol still lets leading blanks and a '+' through.
std::optional<int32_t> parseDays(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

int commandCsk(const std::string& verb, const ParsedArgs& args) {
    const bool listing = verb == "list";
    const bool json = args.value("format") == "json";
    SecretText password;
    std::string error;
    // The password is checked before any verb-specific work, so list needs one as well.
    if (!readPassword(args, password, error)) {
        std::fprintf(stderr, "vskctl csk: %s\n", error.c_str());
        return 2;
    }
    std::optional<int32_t> lifetime;
    if (args.has("lifetime")) {
        lifetime = parseDays(args.value("lifetime"));
        if (!lifetime) {
            std::fprintf(stderr, "vskctl csk: --lifetime takes a number of days\n");
            return 2;
        }
    }
    std::optional<int32_t> olderThan;
    if (args.has("older-than")) {
        olderThan = parseDays(args.value("older-than"));
        if (!olderThan) {
            std::fprintf(stderr, "vskctl csk: --older-than takes a number of days\n");
            return 2;
        }
    }
    const bool force = args.has("force");
    // The operator names the file from the current directory.
    std::error_code ec;
    // A relative --file is resolved against the current directory. If absolute() fails, the path
    // is kept as typed.
    std::string file = std::filesystem::absolute(args.value("file"), ec).string();
    if (ec) file = args.value("file");
    std::string cipher = args.value("cipher", CSKStoreAdmin::kDefaultCipher);

    // Crypto is set up once here, before any of the branches opens the store.
    ProviderConfiguration::initialiseCrypto();
    if (verb == "prune" || verb == "migrate") {
        Maintenance m;
        m.verb = verb;
        m.file = file;
        m.olderThan = olderThan;
        m.lifetime = lifetime;
        m.dryRun = args.has("dry-run");
        return maintainStore(m, password.value);
    }
    CSKStoreAdmin admin;
    if (listing) {
        std::vector<CSKStoreAdmin::KeyInfo> keys;
        if (admin.list(file, password.value, lifetime, keys) != 0) {
            std::fprintf(stderr, "vskctl csk list: %s\n", admin.getLastErrorText().c_str());
            return 1;
        }
        if (json) {
            // Each entry is printed on its own line, with a comma before every entry after the
            // first. No keys gives {"file": ..., "keys": []}.
            std::printf("{\"file\": %s, \"keys\": [", jsonString(file).c_str());
            for (size_t i = 0; i < keys.size(); ++i) {
                const auto& k = keys[i];
                std::printf("%s\n  {\"id\": %s, \"cipher\": %s, \"created\": %s, \"current\": %s, \"expired\": %s}",
                            i ? "," : "", jsonString(k.id).c_str(), jsonString(k.cipher).c_str(),
                            jsonString(k.creationTime).c_str(), jsonBool(k.current), jsonBool(k.expired));
            }
            std::printf("%s]}\n", keys.empty() ? "" : "\n");
            return 0;
        }
        for (const auto& k : keys) {
            std::string flags;
            if (k.current) flags += " current";
            if (k.expired) flags += " expired";
            // Each text line shows the id, the cipher padded to 12 columns and the creation time,
            // followed by the current and expired flags if they apply.
            std::printf("%s  %-12s  %s%s\n", k.id.c_str(), k.cipher.c_str(), k.creationTime.c_str(), flags.c_str());
        }
        return 0;
    }
    // A weak cipher only triggers a warning on stderr; the command still goes ahead.
    if (CSKStoreAdmin::isWeakCipher(cipher)) {
        std::fprintf(stderr,
                     "vskctl csk %s: warning: %s is a 40-bit cipher that can be broken by exhaustive search; use it only "
                     "for peers that know no other (the default is %s).\n",
                     verb.c_str(), cipher.c_str(), CSKStoreAdmin::kDefaultCipher);
    }
    std::string id;
    // list, prune and migrate have already returned, so every verb other than create is passed to
    // rotate, and --force only reaches rotate.
    int32_t status = verb == "create" ? admin.create(file, password.value, cipher, &id)
                                      : admin.rotate(file, password.value, cipher, &id, force);
    if (status != 0) {
        std::fprintf(stderr, "vskctl csk %s: %s\n", verb.c_str(), admin.getLastErrorText().c_str());
        return 1;
    }
    // If the admin set a previous store file aside, its name is shown on stderr, so stdout keeps
    // just the result line.
    if (!admin.setAsideFile().empty()) {
        std::fprintf(stderr, "vskctl csk rotate: the previous store file was kept as %s\n",
                     admin.setAsideFile().c_str());
    }
    // The cipher name is printed after a round trip through cipherByName and cipherName, which
    // shows the form the admin resolved rather than the text the user typed.
    std::printf("%s: new current CSK %s (%s) in %s\n", verb == "create" ? "created" : "rotated", id.c_str(),
                CSKStoreAdmin::cipherName(CSKStoreAdmin::cipherByName(cipher)), file.c_str());
    return 0;
}
