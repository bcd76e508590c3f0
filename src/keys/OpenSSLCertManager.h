// Process-wide owner of the key material: identity keystore, client trust
// store, automatic-CA settings and the CSK store. Created on first use and
// kept until the process ends. Actions configure it from their documents;
// a component already configured stays as it is.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keys/CATrustStoreSync.h"
#include "keys/CSKRequestGate.h"
#include "keys/CskEntry.h"
#include "keys/PKCS12Keystore.h"
#include "platform/VSKUniquePtr.h"
#include "core/CCryptoMessage.h"
#include "core/Result.h"
#include "core/Status.h"

class AutoCAClient;
class CSKStoreReader;

class OpenSSLCertManager {
public:
    // The instance every action uses.
    static OpenSSLCertManager& getInstance();

    // A separate manager (tests); the process's own is getInstance().
    OpenSSLCertManager();
    ~OpenSSLCertManager();
    OpenSSLCertManager(const OpenSSLCertManager&) = delete;
    OpenSSLCertManager& operator=(const OpenSSLCertManager&) = delete;

    // Configuration: ok, or the failure with its message. Relative file and
    // directory names are resolved against the installation.
    vsk::Status setCAKeystore(const std::string& keystoreFilename, const std::string& password,
                              bool passwordIsEncrypted);
    vsk::Status setClientTrustKeystore(const std::string& directory, const std::string& password,
                                       bool passwordIsEncrypted);
    vsk::Status setAutoCaInfo(const std::string& remoteRequestURI, bool passwordIsEncrypted,
                              const std::string& password, bool usingThirdPartyCA);
    vsk::Status setCSKInfo(const std::string& cskFilename, const std::string& password, bool passwordIsEncrypted,
                       const std::string& remoteRequestURI, int32_t cskLifetime, bool isCached,
                       const std::string& productLocale, const std::string& installationId,
                       const std::vector<std::string>& peerUris);

    // Identities: the pair under "encryption" serves both purposes. None
    // without an identity keystore; a keystore that does not load gives
    // its failure. Callers own what they get.
    vsk::Result<vsk::UniquePtr<X509>> getEncryptionIdentityCert();
    vsk::Result<vsk::UniquePtr<X509>> getSigningIdentityCert();
    vsk::Result<vsk::UniquePtr<EVP_PKEY>> getEncryptionIdentityPrivateKey();
    vsk::Result<vsk::UniquePtr<EVP_PKEY>> getSigningIdentityPrivateKey();
    vsk::Result<X509StackPtr> getEncryptionIdentityCertChain();
    // The current or an earlier pair whose certificate has this issuer and
    // serial: ok, or -13 with the keystore's message when it has one.
    vsk::Status getEncryptionIdentityKeyPair(const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial,
                                             vsk::UniquePtr<X509>* outCert, vsk::UniquePtr<EVP_PKEY>* outKey);
    // Ok while the identity certificate is valid (or there is none). An
    // expired one is renewed through the automatic CA; with an outside CA in
    // use, or no automatic CA configured: -13 with 0x9579DAB6 (signing) or
    // 0x95726467 (encryption).
    vsk::Status checkForSigningCertExpiry();
    vsk::Status checkForEncryptionCertExpiry();

    // Takes in the content manager's cached CA certificates when it is
    // fresher than what this process took last; 0 or -13.
    int32_t _refreshCAStoreFromCM();
    // Reads of the automatic CA's and the content manager's answers (the CSK
    // store's requests too, for a store made after this) give up after this
    // many seconds of silence.
    void setRemoteTimeout(int seconds);

    // Trust questions never fail: any failure answers not trusted.
    bool isCertificateTrusted(X509* cert);
    bool isCACertificateTrusted(X509* cert);
    bool isSelfSignedCertificateTrusted(X509* cert);
    // A new store with the verified chain of `cert`, or none.
    vsk::UniquePtr<X509_STORE> getTrustedCAStoreForCert(X509* cert);
    static bool isExpired(const X509* cert);

    // Names.
    static std::string getExternalSubjectDnForCert(const X509* cert);
    bool isThisOurEncryptionIdentityCertSubjectDN(const std::string& fullSubjectDN);
    // The first PEM certificate of the file; with a DN, only when its subject equals it.
    vsk::UniquePtr<X509> lookupCertInFile(const std::string& filename);
    vsk::UniquePtr<X509> lookupCertInFile(const std::string& filename, const std::string& fullSubjectDN);
    // "CN=a, O=b" to an X.509 name (PrintableString values); the failure
    // vsk::msg::kUnknownDNAttribute for an attribute name it does not know.
    vsk::Result<vsk::UniquePtr<X509_NAME>> convertDN(const std::string& fullSubjectDN);

    // CSK requests, forwarded to the store under no lock of the manager's
    // (the store locks itself), with the store's answer. With no store: none.
    vsk::Result<std::shared_ptr<const CskEntry>> getCSK();
    vsk::Result<std::shared_ptr<const CskEntry>> getCSK(std::string_view id);
    // The current CSK's 20-byte identifier; false (out unchanged) when none.
    bool getCSKDigest(std::string& out);
    vsk::Result<const EVP_CIPHER*> getCSKCipher();
    vsk::Result<const EVP_CIPHER*> getCSKCipher(std::string_view id);

    // Opens a configured encrypted password (see SystemPasswordProtection).
    int32_t decryptSystemPassword(const std::string& configured, std::string& out);

    // What the configuration steps handed over (diagnostics and tests; never passwords).
    struct Settings {
        std::string caKeystoreFile;
        bool caKeystoreConfigured = false;
        std::string autoCaUrl;
        bool autoCaConfigured = false;
        bool usingThirdPartyCA = false;
        std::string clientTrustDirectory;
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
    CSKStoreReader* cskStore() const { return m_cskStoreView.load(std::memory_order_acquire); }
    // Opens `password` when it is encrypted; on failure traces `what` (fatal
    // record when `fatal`) and answers 0x9578156A with `fileName`.
    vsk::Status openPassword(const std::string& password, bool passwordIsEncrypted, const char* what, bool fatal,
                             const std::string& fileName, std::string& clear);
    vsk::Status checkExpiry(bool signing);
    vsk::Status _rolloverCert(const char* alias, bool backupPrivateKey);
    // Reloads the identity keystore when its file changed since it was read.
    // Never called with m_lock held (it takes m_reloadLock, then m_lock).
    void refreshIdentityKeystore();
    // Hands the CA certificates trusted now (identity keystore and client
    // trust keystore) to the transport as its TLS trust anchors. Called with
    // m_lock held, after every change of the trusted set.
    void publishTransportTrustAnchors();

    // Configuration and identity access.
    mutable std::recursive_mutex m_lock;
    Settings m_settings;
    std::unique_ptr<PKCS12Keystore> m_identityKeystore;
    // Serialises reloads of the identity keystore, which run outside m_lock.
    std::mutex m_reloadLock;
    PKCS12Keystore::FileStamp m_failedReloadStamp;
    vsk::UniquePtr<X509_STORE> m_clientTrustStore;
    std::string m_autoCaUrl;
    std::string m_autoCaPassword;
    bool m_bUsingThirdPartyCA = false;
    std::unique_ptr<AutoCAClient> m_autoCaClient;
    int m_remoteTimeoutSeconds = 60;
    CATrustStoreSync m_caStoreSync;
    // Synchronisations that left a certificate's issuer unknown, by content
    // manager and issuer: a certificate anyone can make up must not cost an
    // exchange with the content manager each time it is shown. Questions
    // about one issuer that overlap share one synchronisation.
    CSKRequestGate m_unknownIssuers;
    // Created once by setCSKInfo and kept for the life of the manager; read
    // without the manager lock through the atomic view.
    // Serialises the CSK set-up, whose first init may wait on the network.
    std::mutex m_cskSetupLock;
    std::unique_ptr<CSKStoreReader> m_cskStore;
    std::atomic<CSKStoreReader*> m_cskStoreView{nullptr};
};
