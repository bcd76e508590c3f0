// The common symmetric keys of one process: the keys read from the shared
// store file, the current key, and the refresh from the content manager when
// a key is missing or the current one has expired.
//
// Keys are handed out as std::shared_ptr<const CskEntry>: the map and every
// caller share the entry, so a reload of the file by another thread never
// frees a key a caller is still using. The store lock is held only while the
// map is searched or refreshed; callers do their key work outside it.
//
// Between processes the file is guarded by a lock file beside it
// ("<file>.lock"): shared while reading, exclusive while rewriting. A rewrite
// merges what other processes wrote since this process read the file, writes
// the whole store to a new file in the same folder, makes it durable and
// renames it over the store, so the store on disk is always complete: either
// the old content or the new. A "<file>.bak" left by an interrupted in-place
// rewrite of an older build is read only where it can be trusted (see
// _readStoreLocked), and removed once the store holds all of its keys.
#pragma once

#include <openssl/evp.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/CskEntry.h"
#include "platform/DUXThread.h"
#include "core/CCryptoMessage.h"

class CSKEncodingImpl;
class CSKStoreAdmin;
class VSKCryptoCskFmFile;

class CSKStoreReader {
public:
    // The encoder is owned; its deleter travels with it because the encoder's
    // class is not known here. Null until the content-manager request exists.
    using EncoderPtr = std::unique_ptr<CSKEncodingImpl, void (*)(CSKEncodingImpl*)>;
    static EncoderPtr noEncoder() { return EncoderPtr(nullptr, nullptr); }

    // A relative file name is taken relative to the installation's bin
    // directory, like the module's other relative paths.
    CSKStoreReader(const std::string& fileName, const std::string& password, const std::string& dispatcherURI,
                   EncoderPtr encoder, int32_t lifetime, bool cached, const std::string& productLocale,
                   const std::string& installationId, const std::vector<std::string>& cmURIs);
    virtual ~CSKStoreReader();
    CSKStoreReader(const CSKStoreReader&) = delete;
    CSKStoreReader& operator=(const CSKStoreReader&) = delete;

    // Makes sure there is a current CSK: 0, or a negative status.
    int32_t init();
    // The current CSK, refreshed when it has expired; null when none.
    std::shared_ptr<const CskEntry> getCSK();
    // The CSK with this 20-byte identifier; reloads the file and then asks
    // the content manager when it is unknown. Null when none.
    std::shared_ptr<const CskEntry> getCSK(std::string_view id);
    // The current CSK's identifier (20 raw bytes); `out` unchanged when none.
    void getCSKDigest(std::string& out);
    // The current CSK's cipher, without expiry check; null when none.
    const EVP_CIPHER* getCSKCipher();
    // The cipher of the CSK with this identifier; asks the content manager
    // (no file reload) when it is unknown. Null when none.
    const EVP_CIPHER* getCSKCipher(std::string_view id);

    CCryptoMessage getLastErrorMessage() const;
    void setLastErrorMessage(const CCryptoMessage& message);

    const std::string& getFileName() const { return m_fileName; }
    // The copy older builds kept while rewriting the file in place.
    std::string getBackupFileName() const { return m_fileName + ".bak"; }
    // The lock file every process takes before reading or writing the store.
    std::string getLockFileName() const { return m_fileName + ".lock"; }
    // New content is written to "<file>.tmp" plus six random characters.
    std::string getTemporaryPrefix() const { return m_fileName + ".tmp"; }

    // A reload for an unknown identifier that did not find it is followed
    // by no other for this long.
    static constexpr std::chrono::milliseconds kReloadInterval{250};

    static constexpr int32_t kEndOfFile = 4;

protected:
    // Raw identifier bytes, compared bytewise; lookups take a string_view.
    using CskMap = std::map<std::string, std::shared_ptr<const CskEntry>, std::less<>>;

    // The encoded entry (format byte 0x01 and the DER sequence): 0, -1 for a
    // missing argument, -13 when encoding fails.
    int32_t _encodeCSK20(CskSecretBytes* out, const CskEntry* entry);
    // 0 with `entry` set, or -13.
    int32_t _decodeCSK20(const uint8_t* bytes, size_t length, std::unique_ptr<CskEntry>& entry);
    // Appends one block at the file's position: V4 under the FIPS policy, V3
    // otherwise. 0 or -13.
    int32_t _writeCSKToFile(VSKCryptoCskFmFile& file, const CskEntry* entry);
    // The same with the block version chosen by the caller (3 or 4).
    int32_t _writeCSKToFile(VSKCryptoCskFmFile& file, const CskEntry* entry, int version);
    // Reads the next block into the map: 0, 4 at a clean end, -13.
    int32_t _readNextCSKFromFile(VSKCryptoCskFmFile& file);

    // The caller holds m_storeLock for these.
    int32_t _loadCSK();
    int32_t _storeCSK();
    // Asks the content manager for the CSK with `id` (empty: the current
    // CSK); 0 after _addObtainedCSK, or a negative status with the last error
    // set (-54 when a read timed out).
    virtual int32_t _requestRemoteCSK(std::string_view id);
    // The one way an identifier unknown to this process goes to the content
    // manager (getCSK(id), getCSKCipher(id)). A token with an unknown id
    // costs nothing to make, so this is where the request will be rate
    // limited and its failures cached for a while; today it only forwards.
    int32_t _requestUnknownCSK(std::string_view id);
    // Hands a key obtained from the content manager to the map: under `id`,
    // or for an empty id under its own identifier and as the current CSK.
    void _addObtainedCSK(std::string_view id, std::shared_ptr<const CskEntry> entry);

    std::string m_fileName;
    std::string m_password;
    std::string m_dispatcherURI;
    std::vector<std::string> m_cmURIs;
    bool m_cached;
    EncoderPtr m_encoder;
    int32_t m_lifetime;
    std::string m_productLocale;
    std::string m_installationId;
    std::shared_ptr<const CskEntry> m_current;
    CskMap m_map;
    CCryptoMessage m_lastError;
    DUXThreadCriticalSection m_storeLock;
    mutable DUXThreadCriticalSection m_errorLock;

private:
    friend class CSKStoreAdmin;

    // What identifies one version of the store file on disk.
    struct FileIdentity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        int64_t ctimeNs = 0;
        bool operator==(const FileIdentity& o) const {
            return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
        }
    };
    static FileIdentity identityOf(const struct stat* st);
    static FileIdentity identityOf(int fd);
    static FileIdentity identityOf(const std::string& path);

    // The keys of one file, read without touching the store's map.
    struct FileKeys {
        CskMap map;
        std::shared_ptr<const CskEntry> current;
        int32_t status = kEndOfFile;  // 4: every block read; -13: a block or the file failed
        bool noBlocks = false;        // not one block began in the file
        bool cutShort = false;        // the failing block was the file's unfinished end
        CCryptoMessage error;
    };
    // What the store's last read made of a ".bak" beside it.
    struct BackupState {
        bool present = false;
        std::vector<std::string> ids;  // keys read from it
        bool complete = false;         // nothing in it failed but an unfinished end
    };

    // One block: 0 with `entry`, 4 at the end of the file before a BEGIN
    // line, -13 (last error set, except for an entry that does not decode).
    int32_t _readNextBlock(VSKCryptoCskFmFile& file, std::unique_ptr<CskEntry>& entry);
    // Adds `entry` unless its identifier is known; returns the map's entry.
    std::shared_ptr<const CskEntry> _insertLoaded(std::unique_ptr<CskEntry> entry);
    // Reads blocks until the end or the first failure.
    void _readFileKeys(VSKCryptoCskFmFile& file, FileKeys& out);
    // The store file's keys, with those of a ".bak" where it can be trusted.
    // `file` may be closed (a missing store). The caller holds a file lock.
    void _readStoreLocked(VSKCryptoCskFmFile& file, FileKeys& out, BackupState& backup);
    // Adds the store file's keys to the map; the caller holds the exclusive
    // lock. -13 when the file holds something that cannot be read (it is
    // then not rewritten, which would drop what it holds).
    int32_t _mergeStoreLocked(VSKCryptoCskFmFile& file, BackupState& backup);
    // Writes the current CSK, then the others in map order, to a new file
    // and renames it over the store (or, with `createOnly`, links it there
    // only when no store exists). The caller holds the exclusive lock.
    int32_t _rewriteStoreLocked(const BackupState& backup, bool createOnly = false);
    // Removes temporaries of rewrites that never finished; the caller holds
    // the exclusive lock, so none of them is being written.
    void _removeStaleTemporaries();
    // For an identifier not in the map: reloads when the file changed since
    // the last load. A reload that did not find the identifier it was for
    // holds the next one back until kReloadInterval has passed (waiting
    // under the store lock, as a content-manager round trip would): tokens
    // with made-up ids cannot drive reloads faster than that, while a
    // rollover found by its reload costs no wait. 1 reloaded, 0 unchanged,
    // negative: the reload failed.
    int32_t _reloadIfChanged();
    bool _isExpired(const CskEntry& entry) const;

    FileIdentity m_loadedIdentity;
    bool m_haveLoadedIdentity = false;
    // No reload for an unknown identifier starts before this.
    std::chrono::steady_clock::time_point m_nextReload{};
};
