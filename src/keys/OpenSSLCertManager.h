// Process-wide owner of the key material: identity keystore, client trust
// store, automatic-CA settings and the CSK store. Created on first use and
// kept until the process ends.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "keys/CskEntry.h"
#include "provider/CCryptoMessage.h"

class CSKStoreReader;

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

    // CSK requests, forwarded to the store under no lock of the manager's
    // (the store locks itself). With no store: none. A store failure's last
    // error is copied into the manager's.
    std::shared_ptr<const CskEntry> getCSK();
    std::shared_ptr<const CskEntry> getCSK(std::string_view id);
    // The current CSK's 20-byte identifier; false (out unchanged) when none.
    bool getCSKDigest(std::string& out);
    const EVP_CIPHER* getCSKCipher();
    const EVP_CIPHER* getCSKCipher(std::string_view id);

    // Opens a configured encrypted password (see SystemPasswordProtection).
    int32_t decryptSystemPassword(const std::string& configured, std::string& out);

    CCryptoMessage getLastErrorMessage() const;
    void setLastErrorMessage(const CCryptoMessage& message);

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
    OpenSSLCertManager();
    ~OpenSSLCertManager();
    CSKStoreReader* cskStore() const { return m_cskStoreView.load(std::memory_order_acquire); }
    void copyStoreError();

    mutable std::recursive_mutex m_lock;  // configuration and identity access
    Settings m_settings;
    // Created once by setCSKInfo and kept for the life of the process; read
    // without the manager lock through the atomic view.
    std::unique_ptr<CSKStoreReader> m_cskStore;
    std::atomic<CSKStoreReader*> m_cskStoreView{nullptr};
    mutable std::mutex m_errorLock;
    CCryptoMessage m_lastError;
};
