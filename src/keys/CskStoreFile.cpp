#include "keys/CskStoreFile.h"
#include "core/MessageIds.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/VSKBase64.h"
#include "core/ProviderConfiguration.h"
#include "keys/CskRecordCodec.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "logging/VSKLog.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXFmDir.h"
#include "platform/DUXLockFile.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kCrypto = -13;

constexpr size_t kLineBuffer = 1024;  // a line is at most 1023 bytes

const char kNameStore[] = "CSKStoreReader::_storeCSK";

void trace(int index, const std::string& text) { logDebugNamed(index, text.c_str(), kNameStore); }

// A line ends after "\n" (kept) or after 1023 bytes. Returns its length; 0 at
// the end of the file or on a read error.
size_t readLine(VSKCryptoCskFmFile& file, char (&line)[kLineBuffer]) {
    size_t n = 0;
    char c;
    while (n < kLineBuffer - 1) {
        if (file.readByte(c) <= 0) break;
        line[n++] = c;
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

vsk::Status damaged(const VSKCryptoCskFmFile& file) {
    return vsk::Status(kCrypto, file.hadReadError() ? CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(file.path())
                                                    : CCryptoMessage(vsk::msg::kNoUsableCsk));
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

CskStoreFile::CskStoreFile(std::string fileName, std::string password)
    : m_fileName(std::move(fileName)), m_password(std::move(password)) {}

std::string CskStoreFile::resolve(const std::string& fileName) {
    return fileName.empty() ? fileName : DUXConfigurationUtils::resolveEffectivePath(fileName);
}

CskStoreFile::~CskStoreFile() {
    if (!m_password.empty()) OPENSSL_cleanse(&m_password[0], m_password.size());
}

// --- Blocks -----------------------------------------------------------------

int32_t CskStoreFile::writeBlock(VSKCryptoCskFmFile& file, const CskEntry* entry) const {
    if (m_convertTo != 0) return writeBlock(file, entry, m_convertTo);
    return writeBlock(file, entry, ProviderConfiguration::isFipsEnabled() ? 4 : 3);
}

int32_t CskStoreFile::writeBlock(VSKCryptoCskFmFile& file, const CskEntry* entry, int version) const {
    try {
        std::string body;
        if (!entry || !CskRecordCodec::sealRecord(*entry, version, m_password, body)) return kCrypto;
        const char* begin = CskRecordCodec::beginLine(version);
        const char* end = CskRecordCodec::endLine(version);
        const struct {
            const char* data;
            size_t length;
            const char* failure;
        } writes[] = {
            {begin, std::strlen(begin),
             "CSKStoreReader::_writeCSKToFile - Error! 1. No permission to write the C CSK file"},
            {"\n", 1, "CSKStoreReader::_writeCSKToFile - Error! 2. No permission to write the C CSK file"},
            {body.data(), body.size(),
             "CSKStoreReader::_writeCSKToFile - Error! 3. No permission to write the C CSK file"},
            {"\n", 1, "CSKStoreReader::_writeCSKToFile - Error! 4. No permission to write the C CSK file"},
            {end, std::strlen(end), "CSKStoreReader::_writeCSKToFile - Error! 5. No permission to write the C CSK file"},
            {"\n", 1, "CSKStoreReader::_writeCSKToFile - Error! 6. No permission to write the C CSK file"},
        };
        for (const auto& w : writes) {
            if (!file.write(w.data, w.length)) {
                logDebug(vsklog::kAudit, w.failure);
                return kCrypto;
            }
        }
        return kOk;
    } catch (...) {
        return kCrypto;
    }
}

vsk::Status CskStoreFile::readBlock(VSKCryptoCskFmFile& file, std::unique_ptr<CskEntry>& entry) const {
    entry.reset();
    char line[kLineBuffer];
    int version = 0;
    while (version == 0) {
        size_t n = readLine(file, line);
        if (n == 0) {
            if (file.hadReadError()) return damaged(file);
            return vsk::Status(kEndOfFile, CCryptoMessage());
        }
        version = CskRecordCodec::beginVersion(line, n);
    }

    size_t n = readLine(file, line);
    if (n == 0 || (version == 3 && m_convertTo == 0 && ProviderConfiguration::isFipsEnabled())) return damaged(file);
    // The last character is the line's "\n" (or, for an overlong line, a
    // character of the text: such a record then fails to open).
    vsk::Status opened = CskRecordCodec::openRecord(line, n - 1, version, m_password, file.path(), entry);
    if (!opened) return opened;

    // The block counts only when it is complete, so a half-read block adds
    // nothing to the map.
    for (;;) {
        n = readLine(file, line);
        if (n == 0) {
            entry.reset();
            return damaged(file);
        }
        if (CskRecordCodec::isEndLine(line, n, version)) return vsk::Status::ok();
    }
}

std::shared_ptr<const CskEntry> CskStoreFile::insertLoaded(CskKeySet& keys, std::unique_ptr<CskEntry> entry) {
    const std::string& id = entry->identifier();
    auto found = keys.map.find(id);
    std::shared_ptr<const CskEntry> kept;
    if (found != keys.map.end() && found->second) {
        kept = found->second;  // the first one read stays
    } else {
        if (vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug)) {
            logDebug(vsklog::kAuditPersistent, "loading CSK with ID '" + VSKBase64::encode(id) + "' from local CSK keystore");
        }
        kept = std::shared_ptr<const CskEntry>(std::move(entry));
        keys.map[kept->identifier()] = kept;
    }
    if (!keys.current) keys.current = kept;
    return kept;
}

// --- Whole file -------------------------------------------------------------

CskStoreFile::FileIdentity CskStoreFile::identityOf(const struct stat* st) {
    FileIdentity id;
    if (st) {
        id.exists = true;
        id.device = st->st_dev;
        id.inode = st->st_ino;
        id.size = st->st_size;
        id.mtimeNs = nanoseconds(st->st_mtim);
        id.ctimeNs = nanoseconds(st->st_ctim);
    }
    return id;
}

CskStoreFile::FileIdentity CskStoreFile::identityOf(int fd) {
    struct stat st {};
    return identityOf(fd >= 0 && ::fstat(fd, &st) == 0 ? &st : nullptr);
}

CskStoreFile::FileIdentity CskStoreFile::identityOf(const std::string& path) {
    struct stat st {};
    return identityOf(::stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

void CskStoreFile::readKeys(VSKCryptoCskFmFile& file, Contents& out) const {
    for (;;) {
        std::unique_ptr<CskEntry> entry;
        vsk::Status status = readBlock(file, entry);
        if (status.code() == kEndOfFile) {
            const bool none = out.keys.map.empty();
            out.status = none ? kCrypto : kEndOfFile;
            out.noBlocks = none && !file.hadReadError();
            if (none) out.error = CCryptoMessage(vsk::msg::kNoUsableCsk);
            return;
        }
        if (!status) {
            out.status = kCrypto;
            out.error = status.message();
            char c;
            out.cutShort = !file.hadReadError() && file.readByte(c) == 0;
            return;
        }
        insertLoaded(out.keys, std::move(entry));
    }
}

void CskStoreFile::readLocked(VSKCryptoCskFmFile& file, Contents& out, Backup& backup) const {
    out = Contents();
    backup = Backup();
    if (file.isOpen()) {
        readKeys(file, out);
    } else {
        out.status = kCrypto;
        out.noBlocks = true;
        out.error = CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(m_fileName);
    }

    VSKCryptoCskFmFile copy;
    if (!copy.open(getBackupFileName(), DUXFmFile::OpenExisting, DUXFmFile::Read)) return;
    Contents old;
    readKeys(copy, old);
    backup.present = true;
    backup.complete = old.status == kEndOfFile || old.cutShort;
    for (const auto& item : old.keys.map) backup.ids.push_back(item.first);

    // An older build kept the previous content there while it rewrote the
    // store in place, new current key first. Its keys are taken only where
    // the copy is that previous content: it holds every key of a readable
    // store but the store's current one, or the store cannot be read and the
    // copy reads cleanly to its end. A copy cut short or out of step with the
    // store is left alone.
    bool adds = false;
    for (const auto& item : old.keys.map) adds = adds || out.keys.map.count(item.first) == 0;
    if (!adds) return;
    bool usable = false;
    if (out.status == kEndOfFile) {
        usable = old.status == kEndOfFile || old.cutShort;
        for (const auto& item : out.keys.map) {
            if (item.second == out.keys.current) continue;
            if (old.keys.map.count(item.first) == 0) usable = false;
        }
    } else {
        usable = old.status == kEndOfFile;
    }
    if (!usable) {
        trace(vsklog::kAuditPersistent, "CSKStoreReader: the copy '" + getBackupFileName() +
                                            "' left by an interrupted save does not match the CSK store; it is not used.");
        return;
    }
    for (auto& item : old.keys.map) out.keys.map.emplace(item.first, item.second);
    if (out.status != kEndOfFile) {
        // The store's own first block may be the new current key of the
        // interrupted save; otherwise the copy's is.
        if (!out.keys.current) out.keys.current = old.keys.current;
        out.status = kEndOfFile;
        out.noBlocks = false;
        out.error = CCryptoMessage();
    }
}

vsk::Status CskStoreFile::mergeLocked(VSKCryptoCskFmFile& file, CskKeySet& keys, Backup& backup) const {
    Contents read;
    readLocked(file, read, backup);
    if (read.status != kEndOfFile && !read.noBlocks) return vsk::Status(kCrypto, read.error);
    const std::shared_ptr<const CskEntry>& fileCurrent = read.keys.current;
    bool fileCurrentIsNew = fileCurrent && keys.map.count(fileCurrent->identifier()) == 0;
    for (auto& item : read.keys.map) keys.map.emplace(item.first, item.second);
    // Another process made this key current after our last load: it stays
    // current unless ours is newer, so a rotation elsewhere is not undone.
    if (fileCurrent && fileCurrentIsNew &&
        (!keys.current || fileCurrent->creationTimeT() >= keys.current->creationTimeT())) {
        keys.current = fileCurrent;
    }
    return vsk::Status::ok();
}

void CskStoreFile::removeStaleTemporaries() const {
    const std::string prefix = getTemporaryPrefix();
    size_t slash = prefix.rfind('/');
    const std::string directory = directoryOf(prefix);
    const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    for (const std::string& name : DUXFmDir::readDir(directory)) {
        if (name.size() != namePrefix.size() + 6 || name.compare(0, namePrefix.size(), namePrefix) != 0) continue;
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
}

int32_t CskStoreFile::rewriteLocked(const CskKeySet& keys, const Backup& backup, bool createOnly) {
    auto failed = [&](int step) {
        const int error = errno;  // for the caller's message, past the logging below
        const std::string text = std::to_string(step) + ". An error occurred when attempting to save the C++ CSK store.";
        if (step == 1) logFailure(vsklog::kAudit, text.c_str(), kNameStore, "CSKStoreReader");
        else trace(vsklog::kAuditPersistent, text);
        internalLog(step == 1 ? vsklog::kAudit : vsklog::kAuditPersistent,
                    ("Called by CSKStoreReader::_storeCSK - " + text).c_str());
        errno = error;
        return kCrypto;
    };
    // Without a current CSK there is nothing to put first: the file is left
    // as it is rather than emptied.
    if (!keys.current) return failed(1);

    VSKCryptoCskFmFile temp;
    if (!temp.createTemporary(getTemporaryPrefix())) return failed(1);
    struct Cleanup {
        VSKCryptoCskFmFile& file;
        bool keep = false;
        ~Cleanup() {
            if (keep) return;
            std::string name = file.path();
            file.close();
            ::unlink(name.c_str());
        }
    } cleanup{temp};

    // The new file takes over the store's owner and mode where it may.
    struct stat old {};
    if (::stat(m_fileName.c_str(), &old) == 0) {
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
            // another account's store: it stays ours, as the old file was
        }
        ::fchmod(temp.fd(), old.st_mode & 07777);
    }

    if (writeBlock(temp, keys.current.get()) != kOk) return failed(1);
    for (const auto& item : keys.map) {
        if (!item.second || item.second == keys.current) continue;
        if (writeBlock(temp, item.second.get()) != kOk) return failed(2);
    }
    if (!temp.flush()) return failed(2);
    FileIdentity written = identityOf(temp.fd());
    const std::string tempName = temp.path();
    temp.close();

    if (createOnly) {
        // A store that appeared meanwhile (a process of an older build does
        // not take our lock) is never replaced.
        if (::link(tempName.c_str(), m_fileName.c_str()) != 0) {
            if (errno == EEXIST) return kCrypto;
            struct stat st {};
            if (::lstat(m_fileName.c_str(), &st) == 0 || ::rename(tempName.c_str(), m_fileName.c_str()) != 0) {
                return kCrypto;
            }
        } else {
            ::unlink(tempName.c_str());
        }
    } else if (::rename(tempName.c_str(), m_fileName.c_str()) != 0) {
        return failed(2);
    }
    cleanup.keep = true;
    DUXFmFile::syncDirectory(directoryOf(m_fileName));
    m_loadedIdentity = written;
    m_haveLoadedIdentity = true;

    // The copy of an interrupted save of an older build goes once the store
    // holds every key it held.
    if (backup.present && backup.complete) {
        bool covered = true;
        for (const auto& id : backup.ids) covered = covered && keys.map.count(id) != 0;
        if (covered) ::unlink(getBackupFileName().c_str());
    }
    return kOk;
}

vsk::Status CskStoreFile::load(Contents& out) {
    out = Contents();
    // The store is replaced by rename, so every open sees a complete file;
    // the shared lock also keeps a leftover copy from being removed while
    // it is read. Without a lock file (a folder this process cannot write)
    // the store is read all the same. A store without a name has no file,
    // and its lock would land in the process's working folder.
    auto notReadable = [this] {
        m_loadedIdentity = identityOf(m_fileName);
        m_haveLoadedIdentity = true;
        return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotReadable).add(m_fileName));
    };
    if (m_fileName.empty()) return notReadable();
    DUXLockFile lock(getLockFileName());
    lock.readLock();
    VSKCryptoCskFmFile file;
    if (!file.open(m_fileName, DUXFmFile::OpenExisting, DUXFmFile::Read)) return notReadable();
    m_loadedIdentity = identityOf(file.fd());
    m_haveLoadedIdentity = true;
    Backup backup;
    readLocked(file, out, backup);
    return vsk::Status::ok();
}

vsk::Status CskStoreFile::save(CskKeySet& keys) {
    auto failed = [this](const char* reason) {
        return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskStoreNotWritten).add(m_fileName).add(reason));
    };
    size_t slash = m_fileName.rfind('/');
    if (slash == std::string::npos) {
        trace(vsklog::kAudit, "CSK store filename was invalid when attempting to store a new CSK.");
        return failed("the name is not a path");
    }
    if (slash > 0) ::mkdir(m_fileName.substr(0, slash).c_str(), 0700);

    const char cannotOpen[] = "Unable to open CSK store filename when attempting to store a new CSK.";
    DUXLockFile lock(getLockFileName());
    if (!lock.lock()) {
        const int error = errno;
        trace(vsklog::kAudit, cannotOpen);
        return failed(std::strerror(error));
    }
    removeStaleTemporaries();
    VSKCryptoCskFmFile file;
    if (!file.open(m_fileName, DUXFmFile::OpenExisting, DUXFmFile::Read) && file.getLastErrorNumber() != ENOENT) {
        trace(vsklog::kAudit, cannotOpen);
        return failed(std::strerror(file.getLastErrorNumber()));
    }
    // Keys other processes added since our last load are kept; a file that
    // holds something unreadable is left as it is.
    Backup backup;
    vsk::Status merged = mergeLocked(file, keys, backup);
    file.close();
    if (!merged) {
        trace(vsklog::kAudit, cannotOpen);
        return merged;
    }
    errno = 0;
    if (rewriteLocked(keys, backup) == kOk) return vsk::Status::ok();
    return failed(errno ? std::strerror(errno) : "the new file could not be written");
}

bool CskStoreFile::changedSinceLoad() const {
    return !(m_haveLoadedIdentity && identityOf(m_fileName) == m_loadedIdentity);
}
