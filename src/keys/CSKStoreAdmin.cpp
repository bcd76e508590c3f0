/*
 * Carries out the operator's commands on a CSK store file: creating it, rotating a new key in, and
 * listing its keys. Each command resolves the file through CskStoreFile and takes the store's lock
 * file, with lock() for create and rotate and readLock() for list. It then reads or rewrites the
 * key set through CskStoreFile. New keys come from CskEntry::generate, and makeCurrent puts them
 * in the set. Failures return a status and leave their text in m_lastError through fail(), and
 * each command turns any exception into the crypto status with a message.
 */
#include "keys/CSKStoreAdmin.h"
#include "core/MessageIds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "keys/CSKStoreReader.h"
#include "keys/CskStoreFile.h"
#include "keys/KeyAudit.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "platform/DUXLockFile.h"
#include "codec/VSKBase64.h"

namespace {

// The status returned by every failure here, except a rewrite failure, which passes on whatever
// rewriteLocked reported.
constexpr int32_t kCrypto = -13;

// Holds the function that yields the cipher, not the cipher itself, so OpenSSL is asked on each
// lookup.
struct NamedCipher {
    const char* name;
    const EVP_CIPHER* (*cipher)();
};

// The order only shapes the text cipherList() builds. Matching is case-insensitive, so
// "AES-256-CBC" finds the second entry.
const NamedCipher kCiphers[] = {
    {"aes-128-cbc", &EVP_aes_128_cbc}, {"aes-256-cbc", &EVP_aes_256_cbc}, {"des-ede3-cbc", &EVP_des_ede3_cbc},
    {"des-cbc", &EVP_des_cbc},         {"rc4", &EVP_rc4},                 {"rc4-40", &EVP_rc4_40},
    {"rc2-cbc", &EVP_rc2_cbc},         {"rc2-40-cbc", &EVP_rc2_40_cbc},
};

// Joins with ", " and adds no separator after the last name, giving "aes-128-cbc, aes-256-cbc,
// ...".
std::string cipherList() {
    std::string names;
    for (const auto& c : kCiphers) {
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    return names;
}

// Formats the time in UTC, for example "...T12:30:05Z". If gmtime_r fails, the zeroed buffer
// yields an empty string.
std::string timeText(time_t t) {
    struct tm tm {};
    char text[32] = "";
    if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The entry must be non-null. It replaces any map entry with the same identifier. The map takes
// its copy of the pointer before the move, so the map and current both hold it.
void makeCurrent(CskKeySet& keys, std::shared_ptr<const CskEntry> entry) {
    keys.map.insert_or_assign(entry->identifier(), entry);
    keys.current = std::move(entry);
}

}  // namespace

const EVP_CIPHER* CSKStoreAdmin::cipherByName(const std::string& name) {
    for (const auto& c : kCiphers) {
        if (strcasecmp(name.c_str(), c.name) == 0) return c.cipher();
    }
    return nullptr;
}

// The table's names come first, so the names listed are the ones cipherByName accepts. Any other
// cipher gets OpenSSL's own name, and null gives "(none)".
const char* CSKStoreAdmin::cipherName(const EVP_CIPHER* cipher) {
    for (const auto& c : kCiphers) {
        if (cipher && cipher == c.cipher()) return c.name;
    }
    return cipher ? EVP_CIPHER_get0_name(cipher) : "(none)";
}

// Records the text and passes the status through, so callers can write return fail(...).
int32_t CSKStoreAdmin::fail(int32_t status, const std::string& text) {
    m_lastError = text;
    return status;
}

// Only the two 40-bit entries count as weak. An unknown name gives false.
bool CSKStoreAdmin::isWeakCipher(const std::string& name) {
    const EVP_CIPHER* cipher = cipherByName(name);
    return cipher && (cipher == EVP_rc4_40() || cipher == EVP_rc2_40_cbc());
}

int32_t CSKStoreAdmin::create(const std::string& file, const std::string& password, const std::string& cipherName,
                              std::string* newId) {
    try {
        m_lastError.clear();
        const EVP_CIPHER* cipher = cipherByName(cipherName);
        if (!cipher) return fail(kCrypto, "Unknown cipher '" + cipherName + "'. Use one of: " + cipherList() + ".");
        CskStoreFile store(CskStoreFile::resolve(file), password);
        const std::string& path = store.getFileName();
        size_t slash = path.rfind('/');
        // Makes the parent directory owner-only when it is missing, and does not check the result.
        // A file directly under "/" has its slash at 0 and makes no directory.
        if (slash != std::string::npos && slash > 0) ::mkdir(path.substr(0, slash).c_str(), 0700);

        const std::string exists =
            "The CSK store file '" + path + "' exists already. Use 'rotate' to add a new key to it.";
        struct stat st {};
        // Existence is checked before the lock and again after it. The first check spares a wait
        // on the lock, and the second catches a store that another process created meanwhile.
        // Because lstat is used, a dangling symlink also counts as existing.
        if (::lstat(path.c_str(), &st) == 0) return fail(kCrypto, exists);
        DUXLockFile lock(store.getLockFileName());
        if (!lock.lock()) return fail(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(path).format());
        store.removeStaleTemporaries();
        if (::lstat(path.c_str(), &st) == 0) return fail(kCrypto, exists);

        std::shared_ptr<const CskEntry> entry(CskEntry::generate(cipher, std::time(nullptr)));
        if (!entry) return fail(kCrypto, "A new key could not be made for cipher '" + cipherName + "'.");
        CskKeySet keys;
        makeCurrent(keys, entry);
        int32_t status = store.rewriteLocked(keys, CskStoreFile::Backup(), true);
        if (status < 0) {
            // If the write failed and the file is now present, another writer got there first, so
            // the caller gets the "exists" message rather than a write error.
            if (::lstat(path.c_str(), &st) == 0) return fail(kCrypto, exists);
            return fail(status, "The CSK store file '" + path + "' could not be written.");
        }
        vsk::audit::cskCreated(path, entry->identifier());
        if (newId) *newId = VSKBase64::encode(entry->identifier());
        return 0;
    } catch (...) {
        return fail(kCrypto, "An unexpected error occurred while creating the CSK store.");
    }
}

int32_t CSKStoreAdmin::rotate(const std::string& file, const std::string& password, const std::string& cipherName,
                              std::string* newId, bool force) {
    try {
        m_lastError.clear();
        m_setAside.clear();
        const EVP_CIPHER* cipher = cipherByName(cipherName);
        if (!cipher) return fail(kCrypto, "Unknown cipher '" + cipherName + "'. Use one of: " + cipherList() + ".");
        CskStoreFile store(CskStoreFile::resolve(file), password);
        const std::string& path = store.getFileName();
        struct stat st {};
        // Uses stat rather than lstat, so a symlinked store is followed. A missing file is
        // reported as unreadable before any lock is taken.
        if (::stat(path.c_str(), &st) != 0) return fail(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(path).format());
        DUXLockFile lock(store.getLockFileName());
        if (!lock.lock()) return fail(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(path).format());
        store.removeStaleTemporaries();
        VSKCryptoCskFmFile f;
        if (!f.open(path, DUXFmFile::OpenExisting, DUXFmFile::Read)) {
            return fail(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(path).format());
        }
        CskStoreFile::Contents read;
        CskStoreFile::Backup backup;
        // backup is passed unchanged to rewriteLocked below.
        store.readLocked(f, read, backup);
        // A rewrite of a store that cannot be read in full would lose what
        // it holds, and an empty one is more likely a mishap than a new
        // store: both take the operator's word.
        if (read.status != CskStoreFile::kEndOfFile) {
            // An empty store gets its own message. Otherwise the reader's error comes first,
            // followed by the advice about unreadable keys.
            std::string text = read.noBlocks ? CCryptoMessage(vsk::msg::kRotateEmptyStore).add(path).format()
                                             : read.error.format() + " " +
                                                   CCryptoMessage(vsk::msg::kRotateUnreadableKeys).add(path).format();
            if (!force) return fail(kCrypto, text);
            // Starting over keeps the keys that could be read, and the old
            // file beside the new one.
            if (f.getLength() > 0) {
                // The whole file is read again from its start into memory, so the copy holds every
                // byte, including those the reader could not use.
                if (!f.rewind()) return fail(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(path).format());
                std::string old(static_cast<size_t>(f.getLength()), '\0');
                int64_t n = f.readFully(&old[0], old.size());
                std::string stamp = timeText(std::time(nullptr));
                // Removes the colons so the file name has none; "T12:30:05Z" becomes "T123005Z".
                stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
                VSKCryptoCskFmFile copy;
                // A short read, or a failed create, write or flush of the copy, stops the rotation
                // before the store is touched. A copy that was partly made is unlinked.
                if (n != static_cast<int64_t>(old.size()) || !copy.createTemporary(path + ".replaced-" + stamp + ".") ||
                    !copy.write(old.data(), old.size()) || !copy.flush()) {
                    if (copy.isOpen()) ::unlink(copy.path().c_str());
                    return fail(kCrypto, "A copy of the CSK store file '" + path +
                                             "' could not be kept beside it; the store was left as it is.");
                }
                // Set only once the copy is complete. It was cleared at the start, so a rotation
                // that sets nothing aside reports an empty name.
                m_setAside = copy.path();
            }
        }
        // The lock stays held until the function returns, so the key generation and rewrite below
        // stay inside the same locked read-modify-write.
        f.close();

        std::shared_ptr<const CskEntry> entry(CskEntry::generate(cipher, std::time(nullptr)));
        if (!entry) return fail(kCrypto, "A new key could not be made for cipher '" + cipherName + "'.");
        // The new key joins whatever keys were read, so under force the readable ones survive.
        makeCurrent(read.keys, entry);
        int32_t status = store.rewriteLocked(read.keys, backup);
        if (status < 0) {
            return fail(status, "The CSK store file '" + path + "' could not be rewritten; it was left as it was.");
        }
        vsk::audit::cskRotated(path, entry->identifier());
        if (newId) *newId = VSKBase64::encode(entry->identifier());
        return 0;
    } catch (...) {
        return fail(kCrypto, "An unexpected error occurred while rotating the CSK.");
    }
}

int32_t CSKStoreAdmin::list(const std::string& file, const std::string& password,
                            std::optional<int32_t> lifetimeDays, std::vector<KeyInfo>& out) {
    try {
        m_lastError.clear();
        out.clear();
        CskStoreFile store(CskStoreFile::resolve(file), password);
        DUXLockFile lock(store.getLockFileName());
        lock.readLock();  // without a lock file the store is read all the same: it is replaced whole
        VSKCryptoCskFmFile f;
        if (!f.open(store.getFileName(), DUXFmFile::OpenExisting, DUXFmFile::Read)) {
            return fail(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(store.getFileName()).format());
        }
        CskStoreFile::Contents read;
        CskStoreFile::Backup backup;
        store.readLocked(f, read, backup);
        // Released as soon as the read ends. Everything below works on the keys in memory.
        lock.unlock();
        // Unlike rotate, there is no force here, so any incomplete read fails the listing, an
        // empty store included.
        if (read.status != CskStoreFile::kEndOfFile) return fail(kCrypto, read.error.format());

        // Read once, so every key is judged against the same moment.
        const time_t now = std::time(nullptr);
        auto describe = [&](const CskEntry& entry, bool current) {
            KeyInfo info;
            info.id = VSKBase64::encode(entry.identifier());
            info.cipher = cipherName(entry.cipher());
            info.creation = entry.creationTimeT();
            info.creationTime = timeText(info.creation);
            info.current = current;
            info.expired = lifetimeDays.has_value() && CSKStoreReader::isExpired(info.creation, *lifetimeDays, now);
            out.push_back(info);
        };
        const CskKeySet& keys = read.keys;
        // The current key comes first. Map entries holding the same pointer are skipped, so it
        // appears once, and null entries are skipped too.
        if (keys.current) describe(*keys.current, true);
        for (const auto& item : keys.map) {
            if (item.second && item.second != keys.current) describe(*item.second, false);
        }
        return 0;
    } catch (...) {
        // Emptied so a failure never leaves a partial list behind.
        out.clear();
        return fail(kCrypto, "An unexpected error occurred while listing the CSK store.");
    }
}
