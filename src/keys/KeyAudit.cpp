/*
 * Writes the key material's audit records through logAudit at the audit level. Each public
 * function builds its text inside a lambda that is handed to write, which swallows any exception,
 * so recording never fails the caller. A thread-local string holds the raw id of the last key
 * lookup on each thread. cskExpired also keeps a process-wide set, guarded by a mutex, so that a
 * store and key pair is recorded only once.
 */
#include "keys/KeyAudit.h"

#include <mutex>
#include <set>

#include "codec/VSKBase64.h"
#include "logging/VSKLog.h"

namespace vsk::audit {
namespace {

// An empty id is written as "(none)"; any other id is written as the base64 of its raw bytes, so
// binary identifiers stay readable in the log.
std::string idText(std::string_view id) {
    if (id.empty()) return "(none)";
    return VSKBase64::encode(reinterpret_cast<const uint8_t*>(id.data()), id.size());
}

// The text is built inside the guard too: an audit record must never fail
// the operation it records.
template <class Text>
void write(Text&& text) noexcept {
    try {
        logAudit(vsklog::kAudit, text());
    } catch (...) {
    }
}

// Each thread has its own copy: noteKeyLookup sets it, clearKeyLookup empties it, and
// lastKeyLookup returns a copy of it.
thread_local std::string t_lastKeyLookup;

}  // namespace

void noteKeyLookup(std::string_view id) {
    try {
        t_lastKeyLookup.assign(id.data(), id.size());
    } catch (...) {
        // If the assignment throws, the id is emptied so that an earlier lookup's id is never
        // reported for this one.
        t_lastKeyLookup.clear();
    }
}

void clearKeyLookup() { t_lastKeyLookup.clear(); }

std::string lastKeyLookup() { return t_lastKeyLookup; }

void cskCreated(const std::string& store, std::string_view id) {
    write([&] { return "CSK created: id " + idText(id) + " is the current key of the store " + store; });
}

void cskRotated(const std::string& store, std::string_view id) {
    write([&] { return "CSK rotated: id " + idText(id) + " is the new current key of the store " + store; });
}

void cskExpired(const std::string& store, std::string_view id, int lifetimeDays) {
    // Every protect asks for the current key again: one record per key.
    static std::mutex lock;
    // The set is reached through a pointer that is never deleted, so it is not destroyed at exit.
    static std::set<std::string>* told = new std::set<std::string>;
    try {
        std::lock_guard<std::mutex> guard(lock);
        // The key joins store and id with a newline, so store "a" and id "x" give "a\nx". A false
        // second from insert means the pair was already recorded.
        if (!told->insert(store + '\n' + std::string(id)).second) return;
    } catch (...) {
        // If locking or inserting throws, no record is written.
        return;
    }
    write([&] {
        return "CSK expired: the current key " + idText(id) + " of the store " + store +
               " is older than its lifetime of " + std::to_string(lifetimeDays) + " days";
    });
}

void cskStoreReloaded(const std::string& store, size_t keys, std::string_view currentId) {
    write([&] {
        return "CSK store loaded again: " + store + " was changed by another process; " + std::to_string(keys) +
               " keys, current id " + idText(currentId);
    });
}

void cskFetched(std::string_view id, const std::string& uri) {
    write([&] { return "CSK fetched: id " + idText(id) + " from the content manager at " + uri; });
}

void keystoreCreated(const std::string& file) {
    write([&] { return "Keystore created: " + file; });
}

void keystoreLoaded(const std::string& file) {
    write([&] { return "Keystore loaded: " + file; });
}

void keystoreSaved(const std::string& file) {
    write([&] { return "Keystore saved: " + file; });
}

// For example, action "verify", reason "expired" and an empty id give "Refused by verify: expired
// (key id (none))".
std::string refusalText(const std::string& action, const std::string& reason, std::string_view keyId) {
    return "Refused by " + action + ": " + reason + " (key id " + idText(keyId) + ")";
}

void refused(const std::string& action, const std::string& reason, std::string_view keyId) {
    write([&] { return refusalText(action, reason, keyId); });
}

}  // namespace vsk::audit
