// The common symmetric keys of one process: every key known by identifier,
// the current key, its expiry, and the refresh from the content manager when
// a key is missing or the current one has expired. The store file itself is
// CskStoreFile's, the record bytes CskRecordCodec's.
//
// Keys are handed out as std::shared_ptr<const CskEntry>: the map and every
// caller share the entry, so a reload of the file by another thread never
// frees a key a caller is still using. Lookups that find their key read an
// immutable snapshot of the keys without taking a lock; the store lock is
// held only while the keys are refreshed (and a miss is looked at again), and
// every change publishes a new snapshot.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/CCryptoMessage.h"
#include "core/Result.h"
#include "core/Status.h"
#include "keys/CSKEncodingImpl.h"
#include "keys/CSKRemoteRequest.h"
#include "keys/CSKRequestGate.h"
#include "keys/CskEntry.h"
#include "keys/CskStoreFile.h"
#include "platform/DUXThread.h"

class VSKCryptoCskFmFile;

class CSKStoreReader {
public:
    // A relative file name is taken relative to the installation's bin
    // directory, like the module's other relative paths. The lifetime is in
    // days; a store that is not cached keeps its keys in memory only.
    CSKStoreReader(const std::string& fileName, const std::string& password, int32_t lifetime, bool cached,
                   const std::vector<std::string>& cmURIs);
    // With the encoder of the content manager's requests (owned) and the
    // names the requests carry.
    CSKStoreReader(const std::string& fileName, const std::string& password, int32_t lifetime, bool cached,
                   const std::vector<std::string>& cmURIs, std::unique_ptr<CSKEncodingImpl> encoder,
                   const std::string& productLocale, const std::string& installationId);
    virtual ~CSKStoreReader();
    CSKStoreReader(const CSKStoreReader&) = delete;
    CSKStoreReader& operator=(const CSKStoreReader&) = delete;

    // Makes sure there is a current CSK: ok, or the failure with its message.
    vsk::Status init();
    // The current CSK, refreshed when it has expired; or why there is none.
    vsk::Result<std::shared_ptr<const CskEntry>> getCSK();
    // The CSK with this 20-byte identifier; reloads the file and then asks
    // the content manager when it is unknown. Or why there is none.
    vsk::Result<std::shared_ptr<const CskEntry>> getCSK(std::string_view id);
    // The current CSK's identifier (20 raw bytes); `out` unchanged when none.
    void getCSKDigest(std::string& out);
    // The current CSK's cipher, without expiry check; or why there is none.
    vsk::Result<const EVP_CIPHER*> getCSKCipher();
    // The cipher of the CSK with this identifier; asks the content manager
    // (no file reload) when it is unknown. Or why there is none.
    vsk::Result<const EVP_CIPHER*> getCSKCipher(std::string_view id);

    const std::string& getFileName() const { return m_file.getFileName(); }
    // The content-manager URIs in the order the next request tries them.
    std::vector<std::string> getCMURIs();
    // How long a content manager may stay silent before a request gives up
    // (60 s unless changed; set before the store is shared between threads).
    void setRemoteReadTimeout(int seconds) { m_remoteReadTimeoutSeconds = seconds; }

    // Whether a key made at `creation` has outlived `lifetimeDays` at `now`
    // (the day count is multiplied in 32-bit arithmetic, as it always was).
    static bool isExpired(time_t creation, int32_t lifetimeDays, time_t now);

    // A reload for an unknown identifier that did not find it is followed
    // by no other for this long.
    static constexpr std::chrono::milliseconds kReloadInterval{250};

    static constexpr int32_t kEndOfFile = CskStoreFile::kEndOfFile;

protected:
    // The cause of the last failure inside the store (a load, a request, a
    // save); the getters hand it out with their answer.
    CCryptoMessage getLastErrorMessage() const;
    void setLastErrorMessage(const CCryptoMessage& message);

    // Reads the next block of `file` into the map: 0, 4 at a clean end, -13
    // with the last error set.
    int32_t _readNextCSKFromFile(VSKCryptoCskFmFile& file);

    // The caller holds m_storeLock for these.
    // Replaces the keys with the file's: 4, or -13 with the last error set
    // (a damaged file does not take away the keys held).
    int32_t _loadCSK();
    // Makes m_keys what lock-free lookups see; after every change of m_keys.
    void _publish();
    // Saves the keys when the store is cached.
    vsk::Status _storeCSK();
    // Asks the content manager for the CSK with `id` (empty: the current
    // CSK); ok after _addObtainedCSK, or the failure (-54 when a read timed
    // out). Called only by _refreshFromRemote. The store lock is let go
    // while the exchange runs: concurrent requests for the same id wait for
    // that one exchange, and an id the content manager could not give is
    // not asked for again within CSKRequestGate::kFailureMemory.
    virtual vsk::Status _requestRemoteCSK(std::string_view id);
    // Hands a key obtained from the content manager to the map: under `id`,
    // or for an empty id under its own identifier and as the current CSK.
    void _addObtainedCSK(std::string_view id, std::shared_ptr<const CskEntry> entry);

    CskStoreFile m_file;
    CskKeySet m_keys;
    DUXThreadCriticalSection m_storeLock;

private:
    // The keys as last published: the calling thread's cached snapshot while
    // its version is current (no shared counter touched), else the published
    // one. Never null.
    const CskKeySet& _snapshot();

    // Written under m_storeLock, read with std::atomic_load.
    std::shared_ptr<const CskKeySet> m_published = std::make_shared<const CskKeySet>();
    // Unique across all stores of the process, so a thread's cached snapshot
    // can never be taken for another store's at the same address.
    std::atomic<uint64_t> m_version{0};

protected:

private:
    // The one way a key comes from the content manager: the request, then
    // the save. A token with an unknown id costs nothing to make, so this is
    // where requests will be rate limited and their failures remembered for
    // a while. Traces `requestFailed` (and `storeFailed` when given) under
    // `name`; a failure's message becomes the last error.
    vsk::Status _refreshFromRemote(std::string_view id, const char* name, const std::string& requestFailed,
                                   const char* storeFailed);
    // For an identifier not in the map: reloads when the file changed since
    // the last load. A reload that did not find the identifier it was for
    // holds the next one back until kReloadInterval has passed (waiting
    // under the store lock, as a content-manager round trip would): tokens
    // with made-up ids cannot drive reloads faster than that, while a
    // rollover found by its reload costs no wait. 1 reloaded, 0 unchanged,
    // negative: the reload failed.
    int32_t _reloadIfChanged();
    void _noteFailure(const vsk::Status& status);
    // What the getters answer for none: the cause noted last.
    vsk::Status _failure() const;

    std::vector<std::string> m_cmURIs;
    std::unique_ptr<CSKEncodingImpl> m_encoder;
    std::mutex m_encoderLock;
    std::string m_productLocale;
    std::string m_installationId;
    int m_remoteReadTimeoutSeconds = CSKRemoteRequest::kReadTimeoutSeconds;
    CSKRequestGate m_requests;
    bool m_cached;
    int32_t m_lifetime;
    CCryptoMessage m_lastError;
    mutable DUXThreadCriticalSection m_errorLock;
    // No reload for an unknown identifier starts before this.
    std::chrono::steady_clock::time_point m_nextReload{};
};
