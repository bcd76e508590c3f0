// The common symmetric keys of one process: the keys read from the shared
// store file, the current key, and the refresh from the content manager when
// a key is missing or the current one has expired.
//
// Keys are handed out as std::shared_ptr<const CskEntry>: the map and every
// caller share the entry, so a reload of the file by another thread never
// frees a key a caller is still using. The store lock is held only while the
// map is searched or refreshed; callers do their key work outside it.
//
// Between processes the file is guarded by a file lock on the file itself:
// shared while reading, exclusive while rewriting. A rewrite first merges
// what other processes wrote since this process read the file, and keeps a
// copy of the previous content ("<file>.bak") until the new content is on
// disk; a copy found by a later reader or writer means a rewrite was
// interrupted, and its keys are read too.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/CskEntry.h"
#include "platform/DUXThread.h"
#include "provider/CCryptoMessage.h"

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
    // The copy kept while the file is rewritten.
    std::string getBackupFileName() const { return m_fileName + ".bak"; }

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

    // One block: 0 with `entry`, 4 at the end of the file before a BEGIN
    // line, -13 (last error set, except for an entry that does not decode).
    int32_t _readNextBlock(VSKCryptoCskFmFile& file, std::unique_ptr<CskEntry>& entry);
    // Adds `entry` unless its identifier is known; returns the map's entry.
    std::shared_ptr<const CskEntry> _insertLoaded(std::unique_ptr<CskEntry> entry);
    // Replaces the map with the file's blocks, then adds those of an
    // interrupted rewrite's copy. The caller holds a file lock.
    int32_t _readStoreLocked(VSKCryptoCskFmFile& file);
    // Adds the blocks of the file (and of the copy) that the map lacks; the
    // caller holds the exclusive file lock. -13 only when the file cannot be
    // read.
    int32_t _mergeStoreLocked(VSKCryptoCskFmFile& file);
    // Truncates and writes the current CSK, then the others in map order; the
    // caller holds the exclusive file lock.
    int32_t _rewriteStoreLocked(VSKCryptoCskFmFile& file);
    bool _isExpired(const CskEntry& entry) const;
};
