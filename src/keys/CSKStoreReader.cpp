/*
 * Keeps one process's CSKs as a map by identifier plus a current entry. Keys are loaded from a
 * store file, or taken from the content manager when a key is missing or the current one has
 * expired. Every change to m_keys under m_storeLock is followed by _publish, which copies the set
 * into an immutable snapshot and stamps it with a process-wide version. The getters look first in
 * the calling thread's cached snapshot without locking, and take the lock only on a miss. Failures
 * leave their cause in m_lastError, which _failure turns into the status the getters answer.
 */
#include "keys/CSKStoreReader.h"
#include "core/MessageIds.h"

#include <openssl/err.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "codec/VSKBase64.h"
#include "keys/CSKRemoteRequest.h"
#include "core/FailureCause.h"
#include "keys/KeyAudit.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "logging/VSKLog.h"

namespace {

// Results of the int32_t helpers: 0 on success, -13 for a failure whose cause is in the last error
// message, and kEndOfFile as a clean end of the file.
constexpr int32_t kOk = 0;
constexpr int32_t kCrypto = -13;


const char kNameGetCSK[] = "CSKStoreReader::getCSK";
const char kNameGetCSKById[] = "CSKStoreReader::getCSK()";
const char kNameInit[] = "CSKStoreReader::init";
const char kNameStore[] = "CSKStoreReader::_storeCSK";
const char kNameGetCipher[] = "CSKStoreReader::getCSKCipher";

const char kStoreFailedText[] = "Call to CSKStoreReader::_storeCSK() failed.";
const char kCurrentFailedText[] =
    "Could not load current CSK locally and failed when trying to get it from the remote CM.";

// Callers check tracing() first where building the text costs work, such as base64-encoding an
// identifier.
void trace(int index, const char* name, const std::string& text) { logDebugNamed(index, text.c_str(), name); }

bool tracing(int index) { return vsklog::isLogging(index, vsklog::kLevelDebug); }

// Versions of published snapshots, over every store of the process.
std::atomic<uint64_t> g_nextVersion{1};

// An entry of a snapshot as the calling thread hands it out: a shared_ptr
// with a control block of the thread's own, which holds the store's one.
// Copies made on the token path then count in memory no other thread writes.
struct LocalEntry {
    // Compared with the store's pointer to find the owner already made for that entry.
    const CskEntry* entry;
    // Aliases `entry`; its deleter holds a copy of the store's shared_ptr, so the entry stays
    // alive while any copy of this owner does.
    std::shared_ptr<const CskEntry> owner;
};
// When the list is full it is cleared; owners handed out earlier stay valid but are not reused.
constexpr size_t kLocalEntries = 8;

// A thread's last snapshots, one per store it reads (a handful at most).
struct SnapshotSlot {
    // Matched by address only, which is why `version` must match as well before the slot counts as
    // current.
    const CSKStoreReader* store = nullptr;
    uint64_t version = 0;
    // Holds the snapshot alive while this thread hands out references into it.
    std::shared_ptr<const CskKeySet> keys;
    // Owners made for entries of `keys`; cleared whenever `keys` is replaced.
    std::vector<LocalEntry> local;
};
// A thread reading more than four stores reuses slots in round-robin order.
constexpr size_t kSnapshotSlots = 4;

// One thread-local object: each one costs a lookup call in a shared library.
struct ThreadSnapshots {
    SnapshotSlot slots[kSnapshotSlots];
    // Index of the slot the next store without a slot takes.
    size_t next = 0;
};
thread_local ThreadSnapshots t_snapshots;

// `shared` (an entry of the snapshot the calling thread last took of
// `store`) under the thread's own owner; `shared` itself when none can be made.
std::shared_ptr<const CskEntry> threadOwned(const CSKStoreReader* store, const std::shared_ptr<const CskEntry>& shared) {
    // A null entry is handed back as it is.
    if (!shared) return shared;
    // Only the slot of this store is searched.
    for (auto& slot : t_snapshots.slots) {
        if (slot.store != store) continue;
        for (const auto& e : slot.local) {
            // A later lookup of the same entry reuses the owner made first, so copies of it count
            // on this thread's control block.
            if (e.entry == shared.get()) return e.owner;
        }
        try {
            // Allocating the owner or growing the list may throw; the store's own pointer is then
            // handed back.
            if (slot.local.size() >= kLocalEntries) slot.local.clear();
            std::shared_ptr<const CskEntry> owner(shared.get(), [held = shared](const CskEntry*) {});
            slot.local.push_back({shared.get(), owner});
            return owner;
        } catch (...) {
            return shared;
        }
    }
    // No slot for this store, for example after it was evicted: the store's own pointer is
    // returned.
    return shared;
}

// Base64 of the raw identifier bytes, used in traces and messages.
std::string idText(std::string_view id) {
    return VSKBase64::encode(reinterpret_cast<const uint8_t*>(id.data()), id.size());
}

// Lets go of a lock its caller holds for one scope and takes it back after.
class ScopedUnlock {
public:
    // Unlocks on construction and locks again on destruction, so the caller holds the lock again
    // even when the scope is left by an exception.
    explicit ScopedUnlock(std::mutex& lock) : m_lock(lock) { m_lock.unlock(); }
    ~ScopedUnlock() { m_lock.lock(); }
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
    std::mutex& m_lock;
};

}  // namespace

// Without an encoder, _requestRemoteCSK fails before anything is sent to the content manager.
CSKStoreReader::CSKStoreReader(const std::string& fileName, const std::string& password, int32_t lifetime,
                               bool cached, const std::vector<std::string>& cmURIs)
    : m_file(CskStoreFile::resolve(fileName), password), m_cmURIs(cmURIs), m_cached(cached), m_lifetime(lifetime) {}

CSKStoreReader::CSKStoreReader(const std::string& fileName, const std::string& password, int32_t lifetime,
                               bool cached, const std::vector<std::string>& cmURIs,
                               std::unique_ptr<CSKEncodingImpl> encoder, const std::string& productLocale,
                               const std::string& installationId)
    : m_file(CskStoreFile::resolve(fileName), password),
      m_cmURIs(cmURIs),
      m_encoder(std::move(encoder)),
      m_productLocale(productLocale),
      m_installationId(installationId),
      m_cached(cached),
      m_lifetime(lifetime) {}

// Copied under the store lock, because a successful request rotates the list.
std::vector<std::string> CSKStoreReader::getCMURIs() {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
    return m_cmURIs;
}

CSKStoreReader::~CSKStoreReader() = default;

// Copies the whole key set, so readers without the lock never see m_keys change under them. The
// pointer is stored before the version is released, so a reader that sees the new version loads at
// least this snapshot.
void CSKStoreReader::_publish() {
    std::atomic_store(&m_published, std::shared_ptr<const CskKeySet>(std::make_shared<const CskKeySet>(m_keys)));
    m_version.store(g_nextVersion.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

const CskKeySet& CSKStoreReader::_snapshot() {
    ThreadSnapshots& snapshots = t_snapshots;
    SnapshotSlot* slots = snapshots.slots;
    size_t& nextSlot = snapshots.next;
    // The version is read first: a snapshot loaded after it is at least as new.
    const uint64_t version = m_version.load(std::memory_order_acquire);
    // Hit: this thread's snapshot of this store matches the current version and is returned
    // without touching any shared count.
    for (size_t i = 0; i < kSnapshotSlots; ++i) {
        if (slots[i].store == this && slots[i].version == version) return *slots[i].keys;
    }
    SnapshotSlot* slot = nullptr;
    // A stale slot of this store is reused before another store's slot is evicted.
    for (size_t i = 0; i < kSnapshotSlots; ++i) {
        if (slots[i].store == this) slot = &slots[i];
    }
    if (!slot) {
        slot = &slots[nextSlot];
        nextSlot = (nextSlot + 1) % kSnapshotSlots;
    }
    // The old snapshot's owners are dropped first; entries handed out from it stay alive through
    // their own copies.
    slot->local.clear();
    // Loaded after the version was read, so the keys may be newer than the recorded version; the
    // next call then simply loads again.
    slot->keys = std::atomic_load(&m_published);
    slot->store = this;
    slot->version = version;
    return *slot->keys;
}

CCryptoMessage CSKStoreReader::getLastErrorMessage() const {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_errorLock);
    return m_lastError;
}

void CSKStoreReader::setLastErrorMessage(const CCryptoMessage& message) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_errorLock);
    m_lastError = message;
    // A set message is also passed to vsk::cause::note; an empty one only clears the last error.
    if (message.isSet()) vsk::cause::note(message);
}

// Only a failing status that carries a message replaces the last error; a failure without one
// leaves the earlier cause standing.
void CSKStoreReader::_noteFailure(const vsk::Status& status) {
    if (!status && status.message().isSet()) setLastErrorMessage(status.message());
}

// Always -13, with the last noted cause, which may be empty.
vsk::Status CSKStoreReader::_failure() const { return vsk::Status(kCrypto, getLastErrorMessage()); }

bool CSKStoreReader::isExpired(time_t creation, int32_t lifetimeDays, time_t now) {
    // The product wraps like the 32-bit arithmetic it has always used.
    int32_t span = static_cast<int32_t>(static_cast<uint32_t>(lifetimeDays) * 86400u);
    // Example: with lifetimeDays 30 the span is 2592000 seconds, and a key is expired only when it
    // was created strictly before now minus that span.
    return creation < now - static_cast<time_t>(span);
}

// --- The file ---------------------------------------------------------------

int32_t CSKStoreReader::_readNextCSKFromFile(VSKCryptoCskFmFile& file) {
    // Exceptions from reading or inserting become -13 without a new message.
    try {
        std::unique_ptr<CskEntry> entry;
        vsk::Status status = m_file.readBlock(file, entry);
        // End of file with no key in the map means nothing usable was read; with keys, it is the
        // clean end.
        if (status.code() == kEndOfFile) {
            if (!m_keys.map.empty()) return kEndOfFile;
            setLastErrorMessage(CCryptoMessage(vsk::msg::kNoUsableCsk));
            return kCrypto;
        }
        if (!status) {
            _noteFailure(status);
            return status.code();
        }
        // Each block is published as soon as it is read, so lookups see keys while the file is
        // still being read.
        CskStoreFile::insertLoaded(m_keys, std::move(entry));
        _publish();
        return kOk;
    } catch (...) {
        return kCrypto;
    }
}

int32_t CSKStoreReader::_loadCSK() {
    // Clears the last error and OpenSSL's error queue, so only causes from this load are reported.
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    CskStoreFile::Contents read;
    vsk::Status opened = m_file.load(read);
    if (!opened) {
        _noteFailure(opened);
        return opened.code();
    }
    // A clean read replaces the keys wholesale: keys gone from the file leave memory too, and the
    // current key is the file's.
    if (read.status == kEndOfFile) {
        m_keys = std::move(read.keys);
        _publish();
        return kEndOfFile;
    }
    // A damaged or half-read file does not take away the keys this process
    // holds: every protect and verify would fail until the file is mended.
    for (auto& item : read.keys.map) m_keys.map.emplace(item.first, item.second);
    if (!m_keys.current) m_keys.current = read.keys.current;
    _publish();
    // The read's error, set or empty, becomes the last error.
    setLastErrorMessage(read.error);
    return read.status;
}

int32_t CSKStoreReader::_reloadIfChanged() {
    // Unchanged file: no read and no wait.
    if (!m_file.changedSinceLoad()) return 0;
    auto wait = m_nextReload - std::chrono::steady_clock::now();
    // Sleeps under the store lock until the hold left by the previous reload has passed; a zero
    // m_nextReload means no wait.
    if (wait > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(wait);
    // getCSK(id) clears this hold when the reload finds the identifier it was for.
    m_nextReload = std::chrono::steady_clock::now() + kReloadInterval;  // until it proves useful
    // Any negative load result is reported as -13; kEndOfFile (4) counts as success.
    if (_loadCSK() < 0) return kCrypto;
    vsk::audit::cskStoreReloaded(m_file.getFileName(), m_keys.map.size(),
                                 m_keys.current ? m_keys.current->identifier() : "");
    return 1;
}

vsk::Status CSKStoreReader::_storeCSK() {
    // An uncached store keeps the obtained key in memory only, and the save reports ok.
    if (!m_cached) {
        trace(vsklog::kAuditPersistent, kNameStore, "NOT storing newly obtained CSK.");
        return vsk::Status::ok();
    }
    vsk::Status saved = m_file.save(m_keys);  // takes in what other processes saved
    // Whatever the save took into m_keys is published even when the save fails.
    _publish();
    _noteFailure(saved);
    return saved;
}

// --- Content manager ---------------------------------------------------------

vsk::Status CSKStoreReader::_requestRemoteCSK(std::string_view id) {
    // With no content manager configured, the message is empty, so the caller's cause stands.
    if (m_cmURIs.empty()) return vsk::Status(kCrypto, CCryptoMessage());
    // A store made without an encoder (tools, tests) cannot sign a request:
    // the content manager is reported as not giving the key, nothing is sent.
    if (!m_encoder) return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskRemoteFailed).add(m_cmURIs.front()));
    // recentFailure is ok unless this id failed a short time ago; that failure is then returned
    // without a request.
    vsk::Status remembered = m_requests.recentFailure(id);
    if (!remembered) {
        if (tracing(vsklog::kAuditPersistent)) {
            trace(vsklog::kAuditPersistent, "CSKStoreReader::_requestRemoteCSK",
                  "The CM could not give the CSK with ID '" + idText(id) +
                      "' a short time ago: it is not asked again yet.");
        }
        return remembered;
    }
    // Everything that may throw comes before join or is caught: callers
    // waiting on a flight rely on its leader finishing it.
    const std::vector<std::string> uris = m_cmURIs;
    const CSKRemoteRequest::Context context{m_encoder.get(), &m_encoderLock, m_productLocale, m_installationId,
                                            m_remoteReadTimeoutSeconds};
    bool leader = false;
    // The first caller for an id leads and runs the exchange; later callers for the same id get
    // the same flight and wait on it.
    std::shared_ptr<CSKRequestGate::Flight> flight = m_requests.join(id, leader);
    if (leader) {
        std::unique_ptr<CskEntry> fetched;
        size_t answered = 0;
        vsk::Status status;
        {
            // Other key operations go on while the content manager is asked.
            ScopedUnlock unlocked(m_storeLock);
            try {
                // `answered` is the index in `uris` of the content manager that gave the key.
                status = CSKRemoteRequest::request(id, uris, context, fetched, answered);
            } catch (...) {
                fetched.reset();
                status = vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskRemoteFailed).add(uris.front()));
            }
        }
        if (status && fetched) vsk::audit::cskFetched(fetched->identifier(), uris[answered]);
        // Example: with uris {A, B, C} and B answering, `answered` is 1, and rotating [begin, B,
        // B+1) makes m_cmURIs {B, A, C}. The search is by value because m_cmURIs may have changed
        // during the exchange.
        if (status && answered > 0) {
            // The next request starts with the URI that answered.
            for (auto it = m_cmURIs.begin(); it != m_cmURIs.end(); ++it) {
                if (*it != uris[answered]) continue;
                std::rotate(m_cmURIs.begin(), it, it + 1);
                break;
            }
        }
        std::shared_ptr<const CskEntry> entry;
        try {
            // Making the control block may throw; the status then becomes a failure, so the flight
            // is still finished.
            entry = std::shared_ptr<const CskEntry>(std::move(fetched));
        } catch (...) {
            status = vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskRemoteFailed).add(uris.front()));
        }
        // Runs on every leader path, recording the status and entry that the waiters read.
        m_requests.finish(id, flight, status, std::move(entry));
    } else {
        ScopedUnlock unlocked(m_storeLock);
        // Waiters let go of the store lock while they wait, so the leader can take it back after
        // its exchange.
        CSKRequestGate::wait(*flight);
    }
    // A finished flight is no longer written to.
    if (!flight->status) return flight->status;
    // Leader and waiters each add the key under the lock; adding it again replaces the same map
    // entry.
    _addObtainedCSK(id, flight->entry);
    return vsk::Status::ok();
}

vsk::Status CSKStoreReader::_refreshFromRemote(std::string_view id, const char* name,
                                               const std::string& requestFailed, const char* storeFailed) {
    vsk::Status requested = _requestRemoteCSK(id);
    if (!requested) {
        _noteFailure(requested);
        // A request that says nothing leaves the caller's cause standing; with none, say there was no source.
        if (!getLastErrorMessage().isSet())
            setLastErrorMessage(CCryptoMessage(vsk::msg::kCskNoSource).add(m_file.getFileName()));
        trace(vsklog::kAudit, name, requestFailed);
        return requested;
    }
    // The save runs only after the key was added, so the saved set holds it. A failed save is
    // returned as a failure although the key is already in memory.
    vsk::Status stored = _storeCSK();
    if (!stored && storeFailed) trace(vsklog::kAudit, name, storeFailed);
    return stored;
}

void CSKStoreReader::_addObtainedCSK(std::string_view id, std::shared_ptr<const CskEntry> entry) {
    // A null entry adds nothing and publishes nothing.
    if (!entry) return;
    // An empty id stands for the current key, which is filed under its own identifier.
    if (id.empty()) {
        m_keys.map.insert_or_assign(entry->identifier(), entry);
        m_keys.current = std::move(entry);
    } else {
        // Filed under the id asked for; the current key stays as it was.
        m_keys.map.insert_or_assign(std::string(id), std::move(entry));
    }
    _publish();
}

// --- Key operations -------------------------------------------------------------

vsk::Status CSKStoreReader::init() {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        // Loads only when cached and without a current key. A load failure stays as the last error
        // and is reported only if the content manager fails too.
        if (m_cached && !m_keys.current) _loadCSK();  // a failure here is not yet an error
        if (m_keys.current) return vsk::Status::ok();
        vsk::Status status =
            _refreshFromRemote(std::string_view(), kNameInit,
                               "Could not load CSK store and requesting the current CSK from the remote CM failed.",
                               nullptr);
        // A request that says nothing leaves the load's cause standing.
        return status ? status : vsk::Status(status.code(), getLastErrorMessage());
    } catch (...) {
        return vsk::Status(kCrypto, getLastErrorMessage());
    }
}

vsk::Result<std::shared_ptr<const CskEntry>> CSKStoreReader::getCSK() {
    try {
        // Lock-free path: an unexpired current key from the snapshot, handed out under the
        // thread's owner.
        const std::shared_ptr<const CskEntry>& known = _snapshot().current;
        if (known && !isExpired(known->creationTimeT(), m_lifetime, std::time(nullptr))) return threadOwned(this, known);
        // A missing or expired key is checked again under the lock, because another thread may
        // have refreshed it meanwhile.
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        const std::shared_ptr<const CskEntry>& current = m_keys.current;
        if (current && !isExpired(current->creationTimeT(), m_lifetime, std::time(nullptr))) return current;
        // The expiry becomes the reported cause if the refresh fails; the expired key stays
        // current until a new one is added.
        if (current) {
            trace(vsklog::kAuditPersistent, kNameGetCSK, "The current CSK has expired. Asking CM for a new one.");
            vsk::audit::cskExpired(m_file.getFileName(), current->identifier(), m_lifetime);
            setLastErrorMessage(
                CCryptoMessage(vsk::msg::kCskExpired).add(m_file.getFileName()).add(std::to_string(m_lifetime)));
        }
        if (!_refreshFromRemote(std::string_view(), kNameGetCSK, kCurrentFailedText, kStoreFailedText)) return _failure();
        // A successful request that added no entry still answers with the last cause.
        if (!m_keys.current) return _failure();
        return m_keys.current;
    } catch (...) {
        return _failure();
    }
}

vsk::Result<std::shared_ptr<const CskEntry>> CSKStoreReader::getCSK(std::string_view id) {
    try {
        vsk::audit::noteKeyLookup(id);
        // With detailed tracing on, the lock-free path is skipped, so every lookup is traced under
        // the lock.
        const bool detail = tracing(vsklog::kAuditPersistent);
        if (!detail) {
            const CskKeySet& keys = _snapshot();
            auto known = keys.map.find(id);
            if (known != keys.map.end() && known->second) return threadOwned(this, known->second);
        }
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (detail) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - looking for id " + idText(id));
        }
        // Set when the reload failed, so its cause is not replaced by the not-in-store message.
        bool reloadFailed = false;  // its cause stands
        auto found = m_keys.map.find(id);
        // An id mapped to a null entry causes no reload: it goes straight to the content manager.
        if (found != m_keys.map.end()) {
            if (found->second) {
                if (detail) trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - found CSK with find call");
                return found->second;
            }
            trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - NULL CSK");
        } else if (m_cached) {
            // Unknown ids cost an attacker nothing: the file is read again
            // only when it changed, and not more often than kReloadInterval.
            int32_t reload = _reloadIfChanged();
            if (reload == 0) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-csk keystore unchanged since it was loaded");
            } else if (reload < 0) {
                reloadFailed = true;
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
                trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-error reloading the csk keystore");
            } else {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
                // The reload replaced m_keys, so the earlier iterator is looked up again.
                found = m_keys.map.find(id);
                if (found == m_keys.map.end()) {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById,
                          "CSKStoreReader::getCSK()-cannot find csk in reloaded keystore");
                } else if (!found->second) {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-NULL CSK");
                } else {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-found with find call");
                    m_nextReload = {};  // a rollover: the next one need not wait
                    return found->second;
                }
            }
        }

        // With tracing on, every known identifier is listed to help compare against the one asked
        // for.
        if (tracing(vsklog::kAuditPersistent)) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById,
                  "CSKStoreReader:getCSK - Could not load CSK with ID '" + idText(id) + "' from local CSK keystore");
            for (const auto& item : m_keys.map) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader:getCSK knows about " + idText(item.first));
            }
        }
        if (!reloadFailed)
            setLastErrorMessage(CCryptoMessage(vsk::msg::kCskIdNotInStore).add(idText(id)).add(m_file.getFileName()));
        if (!_refreshFromRemote(id, kNameGetCSKById,
                                "CSKStoreReader:getCSK - Could not load CSK with ID '" + idText(id) +
                                    "' locally and failed when trying to get it from the remote CM.",
                                kStoreFailedText)) {
            return _failure();
        }
        // The request filed the key under `id`, so it is found unless the obtained entry was null.
        found = m_keys.map.find(id);
        if (found == m_keys.map.end() || !found->second) return _failure();
        return found->second;
    } catch (...) {
        return _failure();
    }
}

// Reads the snapshot without the lock; `out` is left as it is when there is no current key.
void CSKStoreReader::getCSKDigest(std::string& out) {
    const CskKeySet& keys = _snapshot();
    if (keys.current) out = keys.current->identifier();
}

// No expiry check: an expired current key still gives its cipher.
vsk::Result<const EVP_CIPHER*> CSKStoreReader::getCSKCipher() {
    try {
        if (const auto& known = _snapshot().current) return known->cipher();
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (m_keys.current) return m_keys.current->cipher();
        if (!_refreshFromRemote(std::string_view(), kNameGetCipher, kCurrentFailedText, kStoreFailedText)) {
            return _failure();
        }
        // A key without a cipher is also answered with the last cause.
        if (!m_keys.current || !m_keys.current->cipher()) return _failure();
        return m_keys.current->cipher();
    } catch (...) {
        return _failure();
    }
}

// Unlike getCSK(id), this never reloads the file; an unknown id or a null entry goes straight to
// the content manager.
vsk::Result<const EVP_CIPHER*> CSKStoreReader::getCSKCipher(std::string_view id) {
    try {
        const CskKeySet& keys = _snapshot();
        auto known = keys.map.find(id);
        // Only the cipher pointer is returned, with no thread owner for the entry.
        if (known != keys.map.end() && known->second) return known->second->cipher();
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        auto found = m_keys.map.find(id);
        if (found != m_keys.map.end() && found->second) return found->second->cipher();
        if (!_refreshFromRemote(id, kNameGetCipher,
                                "Could not load CSK with ID '" + idText(id) +
                                    "' locally and failed when trying to get it from the remote CM.",
                                kStoreFailedText)) {
            return _failure();
        }
        found = m_keys.map.find(id);
        if (found == m_keys.map.end() || !found->second || !found->second->cipher()) return _failure();
        return found->second->cipher();
    } catch (...) {
        return _failure();
    }
}
