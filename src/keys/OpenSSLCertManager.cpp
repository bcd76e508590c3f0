#include "keys/OpenSSLCertManager.h"

#include <openssl/err.h>

#include "keys/CSKStoreReader.h"
#include "keys/SystemPasswordProtection.h"
#include "logging/VSKLog.h"

OpenSSLCertManager& OpenSSLCertManager::getInstance() {
    // Lives until the process ends: sessions of other threads may still use it at exit.
    static OpenSSLCertManager* instance = new OpenSSLCertManager();
    return *instance;
}

OpenSSLCertManager::OpenSSLCertManager() = default;
OpenSSLCertManager::~OpenSSLCertManager() = default;

int32_t OpenSSLCertManager::setCAKeystore(const std::string& keystoreFilename, const std::string& /*password*/,
                                          bool /*passwordIsEncrypted*/) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setCAKeystore: file %s", keystoreFilename.c_str());
    if (m_settings.caKeystoreConfigured) return 0;
    m_settings.caKeystoreFile = keystoreFilename;
    m_settings.caKeystoreConfigured = true;
    return 0;
}

int32_t OpenSSLCertManager::setAutoCaInfo(const std::string& remoteRequestURI, bool /*passwordIsEncrypted*/,
                                          const std::string& /*password*/, bool usingThirdPartyCA) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setAutoCaInfo: uri %s, third-party CA %s",
                   remoteRequestURI.c_str(), usingThirdPartyCA ? "true" : "false");
    m_settings.autoCaUrl = remoteRequestURI;
    m_settings.usingThirdPartyCA = usingThirdPartyCA;
    m_settings.autoCaConfigured = true;
    return 0;
}

int32_t OpenSSLCertManager::setCSKInfo(const std::string& cskFilename, const std::string& password,
                                       bool passwordIsEncrypted, const std::string& remoteRequestURI,
                                       int32_t cskLifetime, bool isCached, const std::string& productLocale,
                                       const std::string& installationId, const std::vector<std::string>& peerUris) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setCSKInfo: file %s, uri %s, lifetime %d, cached %s",
                   cskFilename.c_str(), remoteRequestURI.c_str(), cskLifetime, isCached ? "true" : "false");
    if (m_cskStore) return 0;

    std::string clear = password;
    if (passwordIsEncrypted) {
        int32_t status = decryptSystemPassword(password, clear);
        if (status < 0) {
            OPENSSL_cleanse(clear.data(), clear.size());
            logFatal(vsklog::kAuditPersistent, "Could not decrypt the CSK keystore password.");
            setLastErrorMessage(CCryptoMessage(0x9578156A).add(cskFilename));
            return status;
        }
    }
    auto store = std::make_unique<CSKStoreReader>(cskFilename, clear, remoteRequestURI, CSKStoreReader::noEncoder(),
                                                  cskLifetime, isCached, productLocale, installationId, peerUris);
    OPENSSL_cleanse(clear.data(), clear.size());
    int32_t status = store->init();
    if (status < 0) {
        setLastErrorMessage(store->getLastErrorMessage());
        return status;
    }
    m_settings.cskFile = cskFilename;
    m_settings.cskRemoteURI = remoteRequestURI;
    m_settings.cskLifetime = cskLifetime;
    m_settings.cskCached = isCached;
    m_settings.cskInstallationId = installationId;
    m_settings.cskPeerUris = peerUris;
    m_settings.cskConfigured = true;
    m_cskStore = std::move(store);
    m_cskStoreView.store(m_cskStore.get(), std::memory_order_release);
    return 0;
}

int32_t OpenSSLCertManager::decryptSystemPassword(const std::string& configured, std::string& out) {
    return SystemPasswordProtection::decryptSystemPassword(configured, out);
}

void OpenSSLCertManager::copyStoreError() {
    if (CSKStoreReader* store = cskStore()) setLastErrorMessage(store->getLastErrorMessage());
}

std::shared_ptr<const CskEntry> OpenSSLCertManager::getCSK() {
    CSKStoreReader* store = cskStore();
    if (!store) return nullptr;
    auto entry = store->getCSK();
    if (!entry) copyStoreError();
    return entry;
}

std::shared_ptr<const CskEntry> OpenSSLCertManager::getCSK(std::string_view id) {
    CSKStoreReader* store = cskStore();
    if (!store) return nullptr;
    auto entry = store->getCSK(id);
    if (!entry) copyStoreError();
    return entry;
}

bool OpenSSLCertManager::getCSKDigest(std::string& out) {
    CSKStoreReader* store = cskStore();
    if (!store) return false;
    std::string digest;
    store->getCSKDigest(digest);
    if (digest.empty()) return false;
    out = digest;
    return true;
}

const EVP_CIPHER* OpenSSLCertManager::getCSKCipher() {
    CSKStoreReader* store = cskStore();
    if (!store) return nullptr;
    const EVP_CIPHER* cipher = store->getCSKCipher();
    if (!cipher) copyStoreError();
    return cipher;
}

const EVP_CIPHER* OpenSSLCertManager::getCSKCipher(std::string_view id) {
    CSKStoreReader* store = cskStore();
    if (!store) return nullptr;
    const EVP_CIPHER* cipher = store->getCSKCipher(id);
    if (!cipher) copyStoreError();
    return cipher;
}

CCryptoMessage OpenSSLCertManager::getLastErrorMessage() const {
    std::lock_guard<std::mutex> guard(m_errorLock);
    return m_lastError;
}

void OpenSSLCertManager::setLastErrorMessage(const CCryptoMessage& message) {
    std::lock_guard<std::mutex> guard(m_errorLock);
    m_lastError = message;
}

OpenSSLCertManager::Settings OpenSSLCertManager::getSettings() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_settings;
}
