#include "keys/CSKStoreAdmin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "keys/CSKStoreReader.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "platform/DUXFileLockRW.h"
#include "tokens/VSKBase64.h"

namespace {

constexpr int32_t kCrypto = -13;

struct NamedCipher {
    const char* name;
    const EVP_CIPHER* (*cipher)();
};

const NamedCipher kCiphers[] = {
    {"aes-128-cbc", &EVP_aes_128_cbc}, {"aes-256-cbc", &EVP_aes_256_cbc}, {"des-ede3-cbc", &EVP_des_ede3_cbc},
    {"des-cbc", &EVP_des_cbc},         {"rc4", &EVP_rc4},                 {"rc4-40", &EVP_rc4_40},
    {"rc2-cbc", &EVP_rc2_cbc},         {"rc2-40-cbc", &EVP_rc2_40_cbc},
};

std::string cipherList() {
    std::string names;
    for (const auto& c : kCiphers) {
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    return names;
}

std::string timeText(time_t t) {
    struct tm tm {};
    char text[32] = "";
    if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The admin works on the store's own reading and writing: a cached store
// with no content manager behind it.
class AdminStore : public CSKStoreReader {
public:
    AdminStore(const std::string& file, const std::string& password)
        : CSKStoreReader(file, password, std::string(), noEncoder(), 0, true, std::string(), std::string(), {}) {}
};

std::string messageText(const CSKStoreReader& store) {
    CCryptoMessage message = store.getLastErrorMessage();
    if (!message.isSet()) return "The CSK store file '" + store.getFileName() + "' could not be processed.";
    return message.format();
}

}  // namespace

const EVP_CIPHER* CSKStoreAdmin::cipherByName(const std::string& name) {
    for (const auto& c : kCiphers) {
        if (strcasecmp(name.c_str(), c.name) == 0) return c.cipher();
    }
    return nullptr;
}

const char* CSKStoreAdmin::cipherName(const EVP_CIPHER* cipher) {
    for (const auto& c : kCiphers) {
        if (cipher && cipher == c.cipher()) return c.name;
    }
    return cipher ? EVP_CIPHER_get0_name(cipher) : "(none)";
}

int32_t CSKStoreAdmin::fail(int32_t status, const std::string& text) {
    m_lastError = text;
    return status;
}

int32_t CSKStoreAdmin::create(const std::string& file, const std::string& password, const std::string& cipherName,
                              std::string* newId) {
    try {
        m_lastError.clear();
        const EVP_CIPHER* cipher = cipherByName(cipherName);
        if (!cipher) return fail(kCrypto, "Unknown cipher '" + cipherName + "'. Use one of: " + cipherList() + ".");
        AdminStore store(file, password);
        const std::string& path = store.getFileName();
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) ::mkdir(path.substr(0, slash).c_str(), 0700);

        VSKCryptoCskFmFile f;
        if (!f.open(path, DUXFmFile::CreateNew, DUXFmFile::ReadWrite)) {
            if (f.getLastErrorNumber() == EEXIST) {
                return fail(kCrypto, "The CSK store file '" + path +
                                         "' exists already. Use 'rotate' to add a new key to it.");
            }
            return fail(kCrypto, CCryptoMessage(0x957888F5).add(path).format() + " (" + f.getLastErrorMessage() + ")");
        }
        DUXFileLockRW lock(f);
        std::shared_ptr<const CskEntry> entry(CskEntry::generate(cipher, std::time(nullptr)));
        if (!lock.lock() || !entry) {
            ::unlink(path.c_str());
            return fail(kCrypto, "A new key could not be made for cipher '" + cipherName + "'.");
        }
        store._addObtainedCSK(std::string_view(), entry);
        int32_t status = store._rewriteStoreLocked(f);
        if (status < 0) {
            ::unlink(path.c_str());  // ours, and holds nothing usable
            return fail(status, "The CSK store file '" + path + "' could not be written.");
        }
        if (newId) *newId = VSKBase64::encode(entry->identifier());
        return 0;
    } catch (...) {
        return fail(kCrypto, "An unexpected error occurred while creating the CSK store.");
    }
}

int32_t CSKStoreAdmin::rotate(const std::string& file, const std::string& password, const std::string& cipherName,
                              std::string* newId) {
    try {
        m_lastError.clear();
        const EVP_CIPHER* cipher = cipherByName(cipherName);
        if (!cipher) return fail(kCrypto, "Unknown cipher '" + cipherName + "'. Use one of: " + cipherList() + ".");
        AdminStore store(file, password);
        VSKCryptoCskFmFile f;
        if (!f.open(store.getFileName(), DUXFmFile::OpenExisting, DUXFmFile::ReadWrite)) {
            return fail(kCrypto, CCryptoMessage(0x957888F5).add(store.getFileName()).format());
        }
        DUXFileLockRW lock(f);
        if (!lock.lock()) return fail(kCrypto, CCryptoMessage(0x957888F5).add(store.getFileName()).format());
        int32_t status = store._readStoreLocked(f);
        // Any key that cannot be read would be lost by the rewrite: stop.
        // An empty file is a store without keys yet.
        if (status < 0 && !(store.m_map.empty() && f.getLength() == 0)) return fail(status, messageText(store));

        std::shared_ptr<const CskEntry> entry(CskEntry::generate(cipher, std::time(nullptr)));
        if (!entry) return fail(kCrypto, "A new key could not be made for cipher '" + cipherName + "'.");
        store._addObtainedCSK(std::string_view(), entry);
        status = store._rewriteStoreLocked(f);
        if (status < 0) {
            return fail(status, "The CSK store file '" + store.getFileName() +
                                    "' could not be rewritten; its previous content is kept in '" +
                                    store.getBackupFileName() + "'.");
        }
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
        AdminStore store(file, password);
        VSKCryptoCskFmFile f;
        if (!f.open(store.getFileName(), DUXFmFile::OpenExisting, DUXFmFile::Read)) {
            return fail(kCrypto, CCryptoMessage(0x957888F5).add(store.getFileName()).format());
        }
        DUXFileLockRW lock(f);
        lock.readLock();
        int32_t status = store._readStoreLocked(f);
        lock.unlock();
        if (status < 0) return fail(status, messageText(store));

        store.m_lifetime = lifetimeDays.value_or(0);
        auto describe = [&](const CskEntry& entry, bool current) {
            KeyInfo info;
            info.id = VSKBase64::encode(entry.identifier());
            info.cipher = cipherName(entry.cipher());
            info.creation = entry.creationTimeT();
            info.creationTime = timeText(info.creation);
            info.current = current;
            info.expired = lifetimeDays.has_value() && store._isExpired(entry);
            out.push_back(info);
        };
        if (store.m_current) describe(*store.m_current, true);
        for (const auto& item : store.m_map) {
            if (item.second && item.second != store.m_current) describe(*item.second, false);
        }
        return 0;
    } catch (...) {
        out.clear();
        return fail(kCrypto, "An unexpected error occurred while listing the CSK store.");
    }
}
