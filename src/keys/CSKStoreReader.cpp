#include "keys/CSKStoreReader.h"
#include "core/MessageIds.h"

#include <openssl/err.h>

#include <ctime>
#include <thread>

#include "codec/VSKBase64.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "logging/VSKLog.h"

namespace {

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

void trace(int index, const char* name, const std::string& text) { logDebugNamed(index, text.c_str(), name); }

bool tracing(int index) { return vsklog::isLogging(index, vsklog::kLevelDebug); }

std::string idText(std::string_view id) {
    return VSKBase64::encode(reinterpret_cast<const uint8_t*>(id.data()), id.size());
}

}  // namespace

CSKStoreReader::CSKStoreReader(const std::string& fileName, const std::string& password, int32_t lifetime,
                               bool cached, const std::vector<std::string>& cmURIs)
    : m_file(CskStoreFile::resolve(fileName), password), m_cmURIs(cmURIs), m_cached(cached), m_lifetime(lifetime) {}

CSKStoreReader::~CSKStoreReader() = default;

CCryptoMessage CSKStoreReader::getLastErrorMessage() const {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_errorLock);
    return m_lastError;
}

void CSKStoreReader::setLastErrorMessage(const CCryptoMessage& message) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_errorLock);
    m_lastError = message;
}

void CSKStoreReader::_noteFailure(const vsk::Status& status) {
    if (!status && status.message().isSet()) setLastErrorMessage(status.message());
}

vsk::Status CSKStoreReader::_failure() const { return vsk::Status(kCrypto, getLastErrorMessage()); }

bool CSKStoreReader::isExpired(time_t creation, int32_t lifetimeDays, time_t now) {
    // The product wraps like the 32-bit arithmetic it has always used.
    int32_t span = static_cast<int32_t>(static_cast<uint32_t>(lifetimeDays) * 86400u);
    return creation < now - static_cast<time_t>(span);
}

// --- The file ---------------------------------------------------------------

int32_t CSKStoreReader::_readNextCSKFromFile(VSKCryptoCskFmFile& file) {
    try {
        std::unique_ptr<CskEntry> entry;
        vsk::Status status = m_file.readBlock(file, entry);
        if (status.code() == kEndOfFile) {
            if (!m_keys.map.empty()) return kEndOfFile;
            setLastErrorMessage(CCryptoMessage(vsk::msg::kNoUsableCsk));
            return kCrypto;
        }
        if (!status) {
            _noteFailure(status);
            return status.code();
        }
        CskStoreFile::insertLoaded(m_keys, std::move(entry));
        return kOk;
    } catch (...) {
        return kCrypto;
    }
}

int32_t CSKStoreReader::_loadCSK() {
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    CskStoreFile::Contents read;
    vsk::Status opened = m_file.load(read);
    if (!opened) {
        _noteFailure(opened);
        return opened.code();
    }
    if (read.status == kEndOfFile) {
        m_keys = std::move(read.keys);
        return kEndOfFile;
    }
    // A damaged or half-read file does not take away the keys this process
    // holds: every protect and verify would fail until the file is mended.
    for (auto& item : read.keys.map) m_keys.map.emplace(item.first, item.second);
    if (!m_keys.current) m_keys.current = read.keys.current;
    setLastErrorMessage(read.error);
    return read.status;
}

int32_t CSKStoreReader::_reloadIfChanged() {
    if (!m_file.changedSinceLoad()) return 0;
    auto wait = m_nextReload - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(wait);
    m_nextReload = std::chrono::steady_clock::now() + kReloadInterval;  // until it proves useful
    return _loadCSK() < 0 ? kCrypto : 1;
}

vsk::Status CSKStoreReader::_storeCSK() {
    if (!m_cached) {
        trace(vsklog::kAuditPersistent, kNameStore, "NOT storing newly obtained CSK.");
        return vsk::Status::ok();
    }
    vsk::Status saved = m_file.save(m_keys);
    _noteFailure(saved);
    return saved;
}

// --- Content manager ---------------------------------------------------------

vsk::Status CSKStoreReader::_requestRemoteCSK(std::string_view /*id*/) {
    if (m_cmURIs.empty()) return vsk::Status(kCrypto, CCryptoMessage());
    // No transport to the content manager in this build: the first URI is
    // reported as the one that did not answer.
    return vsk::Status(kCrypto, CCryptoMessage(vsk::msg::kCskRemoteFailed).add(m_cmURIs.front()));
}

vsk::Status CSKStoreReader::_refreshFromRemote(std::string_view id, const char* name,
                                               const std::string& requestFailed, const char* storeFailed) {
    vsk::Status requested = _requestRemoteCSK(id);
    if (!requested) {
        _noteFailure(requested);
        trace(vsklog::kAudit, name, requestFailed);
        return requested;
    }
    vsk::Status stored = _storeCSK();
    if (!stored && storeFailed) trace(vsklog::kAudit, name, storeFailed);
    return stored;
}

void CSKStoreReader::_addObtainedCSK(std::string_view id, std::shared_ptr<const CskEntry> entry) {
    if (!entry) return;
    if (id.empty()) {
        m_keys.map.insert_or_assign(entry->identifier(), entry);
        m_keys.current = std::move(entry);
    } else {
        m_keys.map.insert_or_assign(std::string(id), std::move(entry));
    }
}

// --- Key operations -------------------------------------------------------------

vsk::Status CSKStoreReader::init() {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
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
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        const std::shared_ptr<const CskEntry>& current = m_keys.current;
        if (current && !isExpired(current->creationTimeT(), m_lifetime, std::time(nullptr))) return current;
        if (current) {
            trace(vsklog::kAuditPersistent, kNameGetCSK, "The current CSK has expired. Asking CM for a new one.");
        }
        if (!_refreshFromRemote(std::string_view(), kNameGetCSK, kCurrentFailedText, kStoreFailedText)) return _failure();
        if (!m_keys.current) return _failure();
        return m_keys.current;
    } catch (...) {
        return _failure();
    }
}

vsk::Result<std::shared_ptr<const CskEntry>> CSKStoreReader::getCSK(std::string_view id) {
    try {
        const bool detail = tracing(vsklog::kAuditPersistent);
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (detail) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - looking for id " + idText(id));
        }
        auto found = m_keys.map.find(id);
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
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
                trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-error reloading the csk keystore");
            } else {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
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

        if (tracing(vsklog::kAuditPersistent)) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById,
                  "CSKStoreReader:getCSK - Could not load CSK with ID '" + idText(id) + "' from local CSK keystore");
            for (const auto& item : m_keys.map) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader:getCSK knows about " + idText(item.first));
            }
        }
        if (!_refreshFromRemote(id, kNameGetCSKById,
                                "CSKStoreReader:getCSK - Could not load CSK with ID '" + idText(id) +
                                    "' locally and failed when trying to get it from the remote CM.",
                                kStoreFailedText)) {
            return _failure();
        }
        found = m_keys.map.find(id);
        if (found == m_keys.map.end() || !found->second) return _failure();
        return found->second;
    } catch (...) {
        return _failure();
    }
}

void CSKStoreReader::getCSKDigest(std::string& out) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
    if (m_keys.current) out = m_keys.current->identifier();
}

vsk::Result<const EVP_CIPHER*> CSKStoreReader::getCSKCipher() {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (m_keys.current) return m_keys.current->cipher();
        if (!_refreshFromRemote(std::string_view(), kNameGetCipher, kCurrentFailedText, kStoreFailedText)) {
            return _failure();
        }
        if (!m_keys.current || !m_keys.current->cipher()) return _failure();
        return m_keys.current->cipher();
    } catch (...) {
        return _failure();
    }
}

vsk::Result<const EVP_CIPHER*> CSKStoreReader::getCSKCipher(std::string_view id) {
    try {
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
