// The CSK store file shared by the processes of an installation: its blocks,
// its lock and its rewrite. Knows nothing of the current key's expiry or of
// the content manager (CSKStoreReader keeps those).
//
// Between processes the file is guarded by a lock file beside it
// ("<file>.lock"): shared while reading, exclusive while rewriting. A rewrite
// merges what other processes wrote since this process read the file, writes
// the whole store to a new file in the same folder, makes it durable and
// renames it over the store, so the store on disk is always complete: either
// the old content or the new. A "<file>.bak" left by an interrupted in-place
// rewrite of an older build is read only where it can be trusted (see
// readLocked), and removed once the store holds all of its keys.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CCryptoMessage.h"
#include "core/Status.h"
#include "keys/CskEntry.h"

class VSKCryptoCskFmFile;

// Raw identifier bytes, compared bytewise; lookups take a string_view.
using CskMap = std::map<std::string, std::shared_ptr<const CskEntry>, std::less<>>;

// Every key of a store by identifier, and the current one (also in the map).
struct CskKeySet {
    CskMap map;
    std::shared_ptr<const CskEntry> current;
};

class CskStoreFile {
public:
    static constexpr int32_t kEndOfFile = 4;

    // `fileName` as it is opened (see resolve).
    CskStoreFile(std::string fileName, std::string password);
    // A relative store name is taken relative to the installation's bin
    // directory, like the module's other relative paths.
    static std::string resolve(const std::string& fileName);
    ~CskStoreFile();
    CskStoreFile(const CskStoreFile&) = delete;
    CskStoreFile& operator=(const CskStoreFile&) = delete;

    const std::string& getFileName() const { return m_fileName; }
    // The copy older builds kept while rewriting the file in place.
    std::string getBackupFileName() const { return m_fileName + ".bak"; }
    // The lock file every process takes before reading or writing the store.
    std::string getLockFileName() const { return m_fileName + ".lock"; }
    // New content is written to "<file>.tmp" plus six random characters.
    std::string getTemporaryPrefix() const { return m_fileName + ".tmp"; }

    // What one read of the store made of it.
    struct Contents {
        CskKeySet keys;
        int32_t status = kEndOfFile;  // 4: every block read; -13: a block or the file failed
        bool noBlocks = false;        // not one block began in the file
        bool cutShort = false;        // the failing block was the file's unfinished end
        CCryptoMessage error;
    };
    // What a read made of a ".bak" beside the store.
    struct Backup {
        bool present = false;
        std::vector<std::string> ids;  // keys read from it
        bool complete = false;         // nothing in it failed but an unfinished end
    };

    // Appends one block at the file's position: V4 under the FIPS policy, V3
    // otherwise, or the version given (3 or 4). 0 or -13; a failed write is
    // traced.
    int32_t writeBlock(VSKCryptoCskFmFile& file, const CskEntry* entry) const;
    int32_t writeBlock(VSKCryptoCskFmFile& file, const CskEntry* entry, int version) const;
    // One block: 0 with `entry`, 4 at the end of the file before a BEGIN
    // line, -13 with the message.
    vsk::Status readBlock(VSKCryptoCskFmFile& file, std::unique_ptr<CskEntry>& entry) const;
    // Adds `entry` unless its identifier is known (the first one read stays);
    // the first key added becomes current. Returns the set's entry.
    static std::shared_ptr<const CskEntry> insertLoaded(CskKeySet& keys, std::unique_ptr<CskEntry> entry);

    // The caller holds the lock file for these.
    // The store's keys, with those of a ".bak" where it can be trusted.
    // `file` may be closed (a missing store).
    void readLocked(VSKCryptoCskFmFile& file, Contents& out, Backup& backup) const;
    // Adds the file's keys to `keys` (exclusive lock). -13 with the message
    // when the file holds something that cannot be read: it is then not to
    // be rewritten, which would drop what it holds.
    vsk::Status mergeLocked(VSKCryptoCskFmFile& file, CskKeySet& keys, Backup& backup) const;
    // Writes the current key, then the others in map order, to a new file
    // and renames it over the store (or, with `createOnly`, links it there
    // only when no store exists). Exclusive lock. 0 or -13 (traced).
    int32_t rewriteLocked(const CskKeySet& keys, const Backup& backup, bool createOnly = false);
    // Removes temporaries of rewrites that never finished (exclusive lock:
    // none of them is being written).
    void removeStaleTemporaries() const;

    // These take the lock file themselves.
    // Reads the store under the shared lock. Not ok (-13 with the message)
    // when the file cannot be opened; otherwise `out` says what was read.
    vsk::Status load(Contents& out);
    // Merges the file into `keys` and rewrites it. -13, traced, with the
    // message of a file that cannot be merged.
    vsk::Status save(CskKeySet& keys);
    // Whether the file on disk is another than the one last loaded or saved.
    bool changedSinceLoad() const;

    // For rewriting a store in another format: blocks of every version are
    // read whatever the FIPS policy, and new blocks are written as `version`
    // (3 or 4; 0 goes back to the policy's choice).
    void convertTo(int version) { m_convertTo = version; }

private:
    // What identifies one version of the file on disk.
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

    // Reads blocks until the end or the first failure.
    void readKeys(VSKCryptoCskFmFile& file, Contents& out) const;

    std::string m_fileName;
    std::string m_password;
    FileIdentity m_loadedIdentity;
    bool m_haveLoadedIdentity = false;
    int m_convertTo = 0;
};
