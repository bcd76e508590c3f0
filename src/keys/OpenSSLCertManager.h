// Process-wide owner of the key material: identity keystore, client trust
// store, automatic-CA settings and the CSK store. Created on first use and
// kept until the process ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "provider/CCryptoMessage.h"

class OpenSSLCertManager {
public:
    static OpenSSLCertManager& getInstance();

    int32_t setCAKeystore(const std::string& keystoreFilename, const std::string& password, bool passwordIsEncrypted);
    int32_t setAutoCaInfo(const std::string& remoteRequestURI, bool passwordIsEncrypted, const std::string& password,
                          bool usingThirdPartyCA);
    int32_t setCSKInfo(const std::string& cskFilename, const std::string& password, bool passwordIsEncrypted,
                       const std::string& remoteRequestURI, int32_t cskLifetime, bool isCached,
                       const std::string& productLocale, const std::string& installationId,
                       const std::vector<std::string>& peerUris);

    CCryptoMessage getLastErrorMessage() const;

    // What the configuration steps handed over (for diagnostics and tests;
    // never includes passwords).
    struct Settings {
        std::string caKeystoreFile;
        bool caKeystoreConfigured = false;
        std::string autoCaUrl;
        bool autoCaConfigured = false;
        bool usingThirdPartyCA = false;
        std::string cskFile;
        std::string cskRemoteURI;
        int32_t cskLifetime = 0;
        bool cskCached = false;
        bool cskConfigured = false;
        std::string cskInstallationId;
        std::vector<std::string> cskPeerUris;
    };
    Settings getSettings() const;

private:
    OpenSSLCertManager() = default;

    mutable std::recursive_mutex m_lock;  // configuration and identity access
    Settings m_settings;
    CCryptoMessage m_lastError;
};
