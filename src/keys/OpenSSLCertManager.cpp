#include "keys/OpenSSLCertManager.h"

#include <openssl/err.h>

#include "logging/VSKLog.h"

OpenSSLCertManager& OpenSSLCertManager::getInstance() {
    // Lives until the process ends: sessions of other threads may still use it at exit.
    static OpenSSLCertManager* instance = new OpenSSLCertManager();
    return *instance;
}

int32_t OpenSSLCertManager::setCAKeystore(const std::string& keystoreFilename, const std::string& /*password*/,
                                          bool /*passwordIsEncrypted*/) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_lastError = CCryptoMessage();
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
    m_lastError = CCryptoMessage();
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setAutoCaInfo: uri %s, third-party CA %s",
                   remoteRequestURI.c_str(), usingThirdPartyCA ? "true" : "false");
    m_settings.autoCaUrl = remoteRequestURI;
    m_settings.usingThirdPartyCA = usingThirdPartyCA;
    m_settings.autoCaConfigured = true;
    return 0;
}

int32_t OpenSSLCertManager::setCSKInfo(const std::string& cskFilename, const std::string& /*password*/,
                                       bool /*passwordIsEncrypted*/, const std::string& remoteRequestURI,
                                       int32_t cskLifetime, bool isCached, const std::string& /*productLocale*/,
                                       const std::string& installationId, const std::vector<std::string>& peerUris) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_lastError = CCryptoMessage();
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setCSKInfo: file %s, uri %s, lifetime %d, cached %s",
                   cskFilename.c_str(), remoteRequestURI.c_str(), cskLifetime, isCached ? "true" : "false");
    if (m_settings.cskConfigured) return 0;
    m_settings.cskFile = cskFilename;
    m_settings.cskRemoteURI = remoteRequestURI;
    m_settings.cskLifetime = cskLifetime;
    m_settings.cskCached = isCached;
    m_settings.cskInstallationId = installationId;
    m_settings.cskPeerUris = peerUris;
    m_settings.cskConfigured = true;
    return 0;
}

CCryptoMessage OpenSSLCertManager::getLastErrorMessage() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_lastError;
}

OpenSSLCertManager::Settings OpenSSLCertManager::getSettings() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_settings;
}
