/*
 * Implements the process-wide certificate manager. Four setters install the CA identity keystore,
 * a client trust directory, the automatic CA client and the CSK store, plus the settings snapshot.
 * Three of them do slow loading outside the recursive manager lock and then re-check under it, so
 * the first installation is kept. The identity accessors all read the keystore's encryption alias.
 * That keystore is reloaded when another process changes its file. Every change to trusted
 * certificates is republished to the transport as trust anchors. Trust checks try the local CA
 * store first and may fall back to a CA sync with the content manager.
 */
#include "keys/OpenSSLCertManager.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "keys/CSKStoreReader.h"
#include "keys/OpenSSLCSKEncodingImpl.h"
#include "keys/CertificateRollover.h"
#include "keys/SystemPasswordProtection.h"
#include "logging/VSKLog.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXFmDir.h"
#include "transport/AutoCAClient.h"
#include "transport/DUXCrypto.h"
#include "vsk/provider.h"
#include "core/FailureCause.h"
#include "core/MessageIds.h"

namespace {

void trace(const char* text) { logDebug(vsklog::kAuditPersistent, text); }

// True when `s` ends with `suffix`. The length test comes first, so the compare offset cannot
// underflow: for "a.pem" and ".pem", n=4 and the compare starts at offset 1.
bool endsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Strips only spaces and tabs from both ends, so "  CN\t" gives "CN". A string made only of blanks
// gives an empty string rather than a substr with a bad range.
std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Returns only the first PEM certificate in the file. It gives null both when the file cannot be
// opened and when no certificate parses. The BIO is freed when the function returns either way.
vsk::UniquePtr<X509> readFirstPemCert(const std::string& path) {
    vsk::UniquePtr<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return vsk::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `cert` against `store` with no untrusted extras; the chain on success.
X509StackPtr verifyAgainst(X509_STORE* store, X509* cert) {
    vsk::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, cert, nullptr)) return nullptr;
    // Any result other than 1 gives null, so a verification failure (0) and an internal error
    // (negative) look the same to callers.
    if (X509_verify_cert(ctx.get()) != 1) return nullptr;
    // get1_chain returns a new stack holding its own references, starting with `cert` itself. It
    // stays valid after the context is freed.
    return X509StackPtr(X509_STORE_CTX_get1_chain(ctx.get()));
}

}  // namespace

OpenSSLCertManager& OpenSSLCertManager::getInstance() {
    // Lives until the process ends: sessions of other threads may still use it at exit.
    static OpenSSLCertManager* instance = new OpenSSLCertManager();
    return *instance;
}

OpenSSLCertManager::OpenSSLCertManager() = default;
OpenSSLCertManager::~OpenSSLCertManager() = default;

// On return `clear` holds the plaintext password whenever the status is ok, whether or not it was
// encrypted, so every caller must cleanse it. On a decryption failure `clear` is wiped and
// emptied, the failure is logged as fatal or as debug per `fatal`, and the status names
// `fileName`.
vsk::Status OpenSSLCertManager::openPassword(const std::string& password, bool passwordIsEncrypted, const char* what,
                                             bool fatal, const std::string& fileName, std::string& clear) {
    clear = password;
    if (!passwordIsEncrypted) return vsk::Status::ok();
    int32_t status = decryptSystemPassword(password, clear);
    if (status >= 0) return vsk::Status::ok();
    OPENSSL_cleanse(clear.data(), clear.size());
    clear.clear();
    if (fatal) logFatal(vsklog::kAuditPersistent, what);
    else trace(what);
    return vsk::Status(status, CCryptoMessage(vsk::msg::kKeystorePassword).add(fileName));
}

vsk::Status OpenSSLCertManager::setCAKeystore(const std::string& keystoreFilename, const std::string& password,
                                              bool passwordIsEncrypted) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        ERR_clear_error();
        logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setCAKeystore: file %s, password %s",
                       keystoreFilename.c_str(), passwordIsEncrypted ? "encrypted" : "plain");
        // Once a keystore is installed, later calls return ok without reading any of their
        // arguments, so the keystore cannot be reconfigured.
        if (m_identityKeystore) return vsk::Status::ok();
    }
    // The empty name is rejected before any password decryption is attempted.
    if (keystoreFilename.empty()) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoKeystoreFile).add("ca"));
    std::string clear;
    vsk::Status opened = openPassword(password, passwordIsEncrypted, "Could not decrypt the CA keystore password.",
                                      true, keystoreFilename, clear);
    if (!opened) return opened;
    // Loaded outside the manager lock (a keystore at the iteration cap takes
    // about a second); when two sessions configure it at once, the first to
    // finish is kept.
    std::string path = DUXConfigurationUtils::resolveEffectivePath(keystoreFilename);
    auto keystore = std::make_unique<PKCS12Keystore>(path, clear);
    // The local plaintext copy is wiped as soon as the keystore has been constructed, before the
    // slow load.
    OPENSSL_cleanse(clear.data(), clear.size());
    const bool loaded = static_cast<bool>(keystore->loadKeystore());
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Re-checked under the lock: if a concurrent call installed its keystore while this one
    // loaded, this keystore is dropped and ok is returned.
    if (m_identityKeystore) return vsk::Status::ok();
    // A keystore that failed to load is still installed and the settings are marked configured.
    // Later accessors go through this object.
    m_identityKeystore = std::move(keystore);
    if (!loaded) {
        // Not fatal here: each accessor tries again, failing at once while
        // the file is the one that failed.
        trace("Could not decrypt the CA keystore password.");
    }
    m_settings.caKeystoreFile = keystoreFilename;
    m_settings.caKeystoreConfigured = true;
    // Published after the settings are set. publishTransportTrustAnchors skips a keystore whose
    // file stamp shows no successful load.
    publishTransportTrustAnchors();
    return vsk::Status::ok();
}

vsk::Status OpenSSLCertManager::setClientTrustKeystore(const std::string& directory, const std::string& password,
                                                       bool passwordIsEncrypted) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setClientTrustKeystore: directory %s",
                   directory.c_str());
    // The whole method runs under the manager lock, so the first successful call wins.
    if (m_clientTrustStore) return vsk::Status::ok();
    std::string clear;
    vsk::Status opened = openPassword(password, passwordIsEncrypted,
                                      "Could not decrypt the CA keystore password of client trust keystore.", false,
                                      directory, clear);
    // The decrypted password is wiped before it is ever used. The PEM files below are read without
    // it, and openPassword here only reports a password that cannot be decrypted.
    OPENSSL_cleanse(clear.data(), clear.size());
    if (!opened) return opened;

    vsk::UniquePtr<X509_STORE> store(X509_STORE_new());
    if (!store) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage());
    std::string resolved = DUXConfigurationUtils::resolveEffectivePath(directory);
    // Only names ending in ".cer" or ".pem" are read, in the order readDir returns them. With
    // a.pem (valid), b.cer (no certificate), c.pem (valid), only a.pem is added.
    for (const auto& name : DUXFmDir::readDir(resolved)) {
        if (!endsWith(name, ".cer") && !endsWith(name, ".pem")) continue;
        vsk::UniquePtr<X509> cert = readFirstPemCert(resolved + "/" + name);
        if (!cert) break;  // the scan ends at the first file without a certificate
        logDebugNamed(vsklog::kAuditPersistent,
                      ("OpenSSLCertManager::setClientTrustKeystore - load selfSigned certificate: " + name).c_str(),
                      "Client SelfSigned certifiate");
        // X509_STORE_add_cert takes its own reference, so the UniquePtr still frees ours at the
        // end of the iteration.
        X509_STORE_add_cert(store.get(), cert.get());
    }
    // Installed even when no file matched, which leaves an empty store. Later calls then return
    // early at the check above.
    m_clientTrustStore = std::move(store);
    m_settings.clientTrustDirectory = directory;
    publishTransportTrustAnchors();
    return vsk::Status::ok();
}

// Unlike the other setters, each call replaces the previous configuration, including the client.
// The new client is built with the timeout current at that moment.
vsk::Status OpenSSLCertManager::setAutoCaInfo(const std::string& remoteRequestURI, bool passwordIsEncrypted,
                                              const std::string& password, bool usingThirdPartyCA) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ERR_clear_error();
    logDebugFormat(vsklog::kAuditPersistent, "OpenSSLCertManager::setAutoCaInfo: uri %s, third-party CA %s",
                   remoteRequestURI.c_str(), usingThirdPartyCA ? "true" : "false");
    std::string clear;
    vsk::Status opened = openPassword(password, passwordIsEncrypted, "Could not decrypt the Auto CA password.", false,
                                      remoteRequestURI, clear);
    if (!opened) return opened;
    // The old password is wiped before the new one overwrites it, so the old plaintext does not
    // linger in a released buffer.
    OPENSSL_cleanse(m_autoCaPassword.data(), m_autoCaPassword.size());
    m_autoCaPassword = clear;
    OPENSSL_cleanse(clear.data(), clear.size());
    m_autoCaUrl = remoteRequestURI;
    m_bUsingThirdPartyCA = usingThirdPartyCA;
    m_autoCaClient = std::make_unique<AutoCAClient>(m_autoCaUrl, m_autoCaPassword);
    m_autoCaClient->setTimeout(m_remoteTimeoutSeconds);
    m_settings.autoCaUrl = remoteRequestURI;
    m_settings.usingThirdPartyCA = usingThirdPartyCA;
    m_settings.autoCaConfigured = true;
    return vsk::Status::ok();
}

vsk::Status OpenSSLCertManager::setCSKInfo(const std::string& cskFilename, const std::string& password,
                                       bool passwordIsEncrypted, const std::string& remoteRequestURI,
                                       int32_t cskLifetime, bool isCached, const std::string& productLocale,
                                       const std::string& installationId, const std::vector<std::string>& peerUris) {
    // The first store's init may ask the content manager, whose request reads
    // the identities: it runs under the setup lock only, not the manager's.
    std::lock_guard<std::mutex> setup(m_cskSetupLock);
    // Captured under the lock so the store gets one consistent timeout. A later setRemoteTimeout
    // does not reach this store.
    int readTimeoutSeconds;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        readTimeoutSeconds = m_remoteTimeoutSeconds;
        ERR_clear_error();
        logDebugFormat(vsklog::kAuditPersistent,
                       "OpenSSLCertManager::setCSKInfo: file %s, uri %s, lifetime %d, cached %s", cskFilename.c_str(),
                       remoteRequestURI.c_str(), cskLifetime, isCached ? "true" : "false");
        if (m_cskStore) return vsk::Status::ok();
    }

    // The store is read outside the manager lock (10,000 keys take a while).
    std::string clear;
    vsk::Status opened = openPassword(password, passwordIsEncrypted, "Could not decrypt the CSK keystore password.",
                                      true, cskFilename, clear);
    if (!opened) return opened;
    // The encoding gets `this` so that requests can read the identities through the manager's own
    // accessors.
    auto store = std::make_unique<CSKStoreReader>(cskFilename, clear, cskLifetime, isCached, peerUris,
                                                  std::make_unique<OpenSSLCSKEncodingImpl>(this), productLocale,
                                                  installationId);
    OPENSSL_cleanse(clear.data(), clear.size());
    store->setRemoteReadTimeout(readTimeoutSeconds);
    vsk::Status initialised = store->init();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Recheck after the slow init: an already installed store wins and this one is discarded.
    if (m_cskStore) return vsk::Status::ok();
    // A failed init installs nothing and leaves the settings untouched, so a later call can try
    // again.
    if (!initialised) return initialised;
    m_settings.cskFile = cskFilename;
    m_settings.cskRemoteURI = remoteRequestURI;
    m_settings.cskLifetime = cskLifetime;
    m_settings.cskCached = isCached;
    m_settings.cskInstallationId = installationId;
    m_settings.cskPeerUris = peerUris;
    m_settings.cskConfigured = true;
    m_cskStore = std::move(store);
    // Published with release ordering after the unique_ptr owns the store. A reader that loads the
    // pointer with acquire sees a fully built store.
    m_cskStoreView.store(m_cskStore.get(), std::memory_order_release);
    return vsk::Status::ok();
}

// --- identities -----------------------------------------------------------

vsk::Result<vsk::UniquePtr<X509>> OpenSSLCertManager::getEncryptionIdentityCert() {
    // With no keystore configured this gives an empty pointer rather than an error status.
    // checkExpiry, for one, then treats the identity as not expired.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_identityKeystore) return vsk::UniquePtr<X509>();
    return m_identityKeystore->getCert(PKCS12Keystore::kEncryptionAlias);
}

// There is no separate signing identity: signing uses the certificate stored under the encryption
// alias.
vsk::Result<vsk::UniquePtr<X509>> OpenSSLCertManager::getSigningIdentityCert() { return getEncryptionIdentityCert(); }

vsk::Result<vsk::UniquePtr<EVP_PKEY>> OpenSSLCertManager::getEncryptionIdentityPrivateKey() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_identityKeystore) return vsk::UniquePtr<EVP_PKEY>();
    return m_identityKeystore->getPrivateKey(PKCS12Keystore::kEncryptionAlias);
}

vsk::Result<vsk::UniquePtr<EVP_PKEY>> OpenSSLCertManager::getSigningIdentityPrivateKey() {
    // Signing uses the same private key as encryption.
    return getEncryptionIdentityPrivateKey();
}

vsk::Result<X509StackPtr> OpenSSLCertManager::getEncryptionIdentityCertChain() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_identityKeystore) return X509StackPtr();
    auto cert = m_identityKeystore->getCert(PKCS12Keystore::kEncryptionAlias);
    // A failure reading the certificate is passed on as its status, without a chain lookup.
    if (!cert) return cert.status();
    return m_identityKeystore->getCertChain(cert.get());
}

vsk::Status OpenSSLCertManager::getEncryptionIdentityKeyPair(const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial,
                                                             vsk::UniquePtr<X509>* outCert,
                                                             vsk::UniquePtr<EVP_PKEY>* outKey) {
    // Data may be encrypted to a certificate another process rolled in.
    refreshIdentityKeystore();
    // The refresh comes before taking m_lock because it takes the lock itself and loads outside
    // it.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_identityKeystore) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage());
    return m_identityKeystore->getKeyPair(PKCS12Keystore::kEncryptionAlias, issuerAndSerial, outCert, outKey);
}

// Another process of the installation may have saved the identity keystore
// (after a rollover): it is read again when its file changed. The load runs
// outside the manager lock, so that other sessions go on meanwhile; reloads
// themselves run one at a time, and the new keystore replaces the old one
// only when it loaded. A failed reload keeps what is loaded and is not tried
// again until the file changes once more.
void OpenSSLCertManager::refreshIdentityKeystore() {
    // Serialises reloads. A second caller waits here and then usually finds the stamp equal to the
    // one just loaded.
    std::lock_guard<std::mutex> reloading(m_reloadLock);
    std::unique_ptr<PKCS12Keystore> fresh;
    PKCS12Keystore::FileStamp seen;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A keystore under a read-modify-write of ours is fresh already.
        if (!m_identityKeystore || m_identityKeystore->isLocked()) return;
        seen = m_identityKeystore->currentFileStamp();
        // Nothing is done when the file is absent, unchanged since the last load, or unchanged
        // since the last failed reload.
        if (!seen.present || seen == m_identityKeystore->loadedFileStamp() || seen == m_failedReloadStamp) return;
        fresh = m_identityKeystore->reopen();
    }
    // Loaded without m_lock, so other sessions keep using the old keystore meanwhile.
    const vsk::Status loaded = fresh->loadKeystore();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!loaded) {
        m_failedReloadStamp = seen;
        logDebugFormat(vsklog::kAuditPersistent,
                       "OpenSSLCertManager::refreshIdentityKeystore: the changed keystore file could not be loaded, "
                       "keeping the keystore loaded before: %s",
                       loaded.message().format().c_str());
        return;
    }
    // Re-checked because a read-modify-write may have locked the keystore during the load. The
    // freshly loaded one is then dropped rather than replacing the writer's keystore.
    if (!m_identityKeystore || m_identityKeystore->isLocked()) return;
    m_identityKeystore = std::move(fresh);
    // Cleared so that any later change of the file is tried again, even back to the stamp that
    // once failed.
    m_failedReloadStamp = PKCS12Keystore::FileStamp();
    trace("OpenSSLCertManager::refreshIdentityKeystore: reloaded the identity keystore, its file changed");
    publishTransportTrustAnchors();
}

// The transport's lock is a leaf (the transport never calls back up into
// key code), so calling it under m_lock cannot invert a lock order; holding
// m_lock keeps the published sets in the order the changes happened.
void OpenSSLCertManager::publishTransportTrustAnchors() {
    // Every shown caller holds m_lock here. The anchors are the CA certificates of the identity
    // keystore's trust store plus every certificate of the client trust store.
    X509StackPtr anchors(sk_X509_new_null());
    if (!anchors) return;
    // get1_all_certs hands over a stack of owned references. Each shifted certificate is owned by
    // the UniquePtr and is released into `anchors` only when the push succeeds; otherwise it is
    // freed.
    auto addAll = [&anchors](X509_STORE* store, bool onlyCAs) {
        X509StackPtr certs(store ? X509_STORE_get1_all_certs(store) : nullptr);
        while (certs && sk_X509_num(certs.get()) > 0) {
            vsk::UniquePtr<X509> cert(sk_X509_shift(certs.get()));
            // With onlyCAs, X509_check_ca returning 0 means not a CA, so such certificates are
            // skipped. Client trust certificates are all kept, including self-signed leaves.
            if (!cert || (onlyCAs && X509_check_ca(cert.get()) == 0)) continue;
            if (sk_X509_push(anchors.get(), cert.get()) > 0) cert.release();
        }
    };
    // An identity keystore that never loaded adds nothing (no second load here).
    if (m_identityKeystore && m_identityKeystore->loadedFileStamp().present) {
        vsk::UniquePtr<X509_STORE> trusted = m_identityKeystore->getTrustedCertStore();
        addAll(trusted.get(), true);
    }
    addAll(m_clientTrustStore.get(), false);
    // Errors queued by the scans above are dropped before the transport call.
    ERR_clear_error();
    DUXCryptoSharedFactory::getInstance()->VSK_SetTrustAnchors(anchors.get());
    logDebugFormat(vsklog::kAuditPersistent,
                   "OpenSSLCertManager::publishTransportTrustAnchors: %d trust anchors for secure connections",
                   sk_X509_num(anchors.get()));
}

vsk::Status OpenSSLCertManager::checkExpiry(bool signing) {
    // Refreshed first so that a certificate another process has already rolled over is not
    // reported as expired.
    refreshIdentityKeystore();
    vsk::UniquePtr<X509> cert = getEncryptionIdentityCert();
    // No certificate at all is not an expiry and gives ok.
    if (!cert || !isExpired(cert.get())) return vsk::Status::ok();
    trace(signing ? "Signing certificate has expired." : "Encryption certificate has expired.");
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Certificates of an outside CA are renewed by its operators; without an
    // automatic CA there is no one to ask. Either way the expired identity is
    // reported, never used silently.
    if (m_bUsingThirdPartyCA || !m_autoCaClient || m_autoCaUrl.empty() || !m_identityKeystore)
        return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(signing ? vsk::msg::kSigningCertificateExpired
                                                                : vsk::msg::kEncryptionCertificateExpired));
    // The recursive mutex lets _rolloverCert take m_lock again while this frame holds it.
    trace(signing ? "Rolling over the signing certificate." : "Rolling over the encryption certificate.");
    // The old key stays in the history for encryption, so that data
    // encrypted to the old certificate can still be opened.
    return _rolloverCert(PKCS12Keystore::kEncryptionAlias, !signing);
}

// Requires both a keystore and an automatic CA client. The anchors are republished whatever the
// outcome, since a partial rollover may have changed the keystore.
vsk::Status OpenSSLCertManager::_rolloverCert(const char* alias, bool backupPrivateKey) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_identityKeystore || !m_autoCaClient) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage());
    vsk::Status rolled = CertificateRollover::_rolloverCert(*m_identityKeystore, alias, backupPrivateKey,
                                                            *m_autoCaClient);
    // A failed rollover's message is recorded as the failure cause before the status is returned.
    if (!rolled) vsk::cause::note(rolled.message());
    publishTransportTrustAnchors();
    return rolled;
}

// Stored for clients created later. It is applied now to the current automatic CA client and the
// CA store sync, but not to an existing CSK store, which kept the value it got at setup.
void OpenSSLCertManager::setRemoteTimeout(int seconds) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_remoteTimeoutSeconds = seconds;
    if (m_autoCaClient) m_autoCaClient->setTimeout(seconds);
    m_caStoreSync.setTimeout(seconds);
}

// The URL and password are copied under the lock and the exchange runs without it. The sync hands
// the received certificates to `update`, which takes the lock again to write the keystore.
int32_t OpenSSLCertManager::_refreshCAStoreFromCM() {
    std::string url, password;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Nothing to ask without a content manager's address.
        if (m_autoCaUrl.empty() || !m_identityKeystore) return VSK_E_CRYPTO;
        url = m_autoCaUrl;
        password = AutoCAClient::passwordOrDefault(m_autoCaPassword);
    }
    auto update = [this](std::vector<vsk::UniquePtr<X509>>& certificates) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // ensureLockedAndFresh puts the keystore under read-modify-write, which makes
        // refreshIdentityKeystore skip it until unlock.
        if (!m_identityKeystore || !m_identityKeystore->ensureLockedAndFresh()) return false;
        for (auto& cert : certificates) m_identityKeystore->addCert(PKCS12Keystore::kCAAlias, cert.get());
        const bool saved = static_cast<bool>(m_identityKeystore->saveKeystore2());
        // Unlocked whether or not the save worked, so the keystore never stays locked.
        m_identityKeystore->unlock();
        if (!saved) {
            trace("OpenSSLCertManager:_refreshCAStoreFromCM - failure saving truststore");
            // After a failed save the reload drops the added certificates from memory, keeping
            // memory and file the same.
            m_identityKeystore->loadKeystore();  // back to what the file holds
        }
        publishTransportTrustAnchors();
        return saved;
    };
    const int32_t status = m_caStoreSync._refreshCAStoreFromCM(url, password, update);
    OPENSSL_cleanse(password.data(), password.size());
    return status;
}

vsk::Status OpenSSLCertManager::checkForSigningCertExpiry() { return checkExpiry(true); }
vsk::Status OpenSSLCertManager::checkForEncryptionCertExpiry() { return checkExpiry(false); }

// --- trust ----------------------------------------------------------------

vsk::UniquePtr<X509_STORE> OpenSSLCertManager::getTrustedCAStoreForCert(X509* cert) {
    // The result is a store holding every certificate of `cert`'s verified chain, the certificate
    // itself included, or null when no chain could be verified.
    if (!cert) return nullptr;
    auto verifyLocally = [this, cert]() -> X509StackPtr {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_identityKeystore) return nullptr;
        vsk::UniquePtr<X509_STORE> trusted = m_identityKeystore->getTrustedCertStore();
        if (!trusted) return nullptr;
        X509StackPtr chain = verifyAgainst(trusted.get(), cert);
        // A failed verification leaves errors queued; they are cleared so they do not leak into
        // later OpenSSL calls.
        ERR_clear_error();
        return chain;
    };
    X509StackPtr chain = verifyLocally();
    if (!chain) {
        // An issuer we do not know yet may be one the content manager knows.
        // The exchange runs outside the manager lock.
        std::string question;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            if (!m_identityKeystore || m_autoCaUrl.empty()) return nullptr;
            question = m_autoCaUrl;
        }
        // Inside our own synchronisation the sync answers at once; waiting on
        // the gate here would wait on ourselves.
        if (m_caStoreSync.isSyncingThread()) {
            _refreshCAStoreFromCM();
            chain = verifyLocally();
        } else {
            unsigned char* issuer = nullptr;
            const int length = i2d_X509_NAME(X509_get_issuer_name(cert), &issuer);
            if (length <= 0) return nullptr;
            // The gate key is the content manager URL, a NUL separator, then the DER of the issuer
            // name. The same issuer asked of another URL counts as a different key.
            question.push_back('\0');
            question.append(reinterpret_cast<const char*>(issuer), static_cast<size_t>(length));
            OPENSSL_free(issuer);
            // The exchange goes ahead only when m_unknownIssuers.recentFailure(question) returns
            // true; otherwise no chain is returned.
            if (!m_unknownIssuers.recentFailure(question)) return nullptr;
            bool leader = false;
            // One caller per key becomes leader and runs the exchange; the others wait on the
            // shared flight.
            std::shared_ptr<CSKRequestGate::Flight> flight = m_unknownIssuers.join(question, leader);
            if (leader) {
                vsk::Status outcome(VSK_E_CRYPTO, CCryptoMessage());
                try {
                    _refreshCAStoreFromCM();
                    chain = verifyLocally();
                    if (chain) outcome = vsk::Status::ok();
                } catch (...) {
                    // finish runs before the rethrow so that waiting callers are released even
                    // when the exchange throws.
                    m_unknownIssuers.finish(question, flight, outcome, nullptr);
                    throw;
                }
                m_unknownIssuers.finish(question, flight, outcome, nullptr);
            } else {
                CSKRequestGate::wait(*flight);
                // Waiters verify again only when the leader's outcome was ok, that is when the
                // leader's own verification succeeded.
                if (flight->status) chain = verifyLocally();
            }
        }
    }
    if (!chain) return nullptr;
    vsk::UniquePtr<X509_STORE> store(X509_STORE_new());
    if (!store) return nullptr;
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(chain.get(), i));
    return store;
}

bool OpenSSLCertManager::isCACertificateTrusted(X509* cert) {
    // The certificate is verified a second time, against a store built only from its own verified
    // chain.
    vsk::UniquePtr<X509_STORE> store = getTrustedCAStoreForCert(cert);
    if (!store) return false;
    bool trusted = verifyAgainst(store.get(), cert) != nullptr;
    ERR_clear_error();
    return trusted;
}

// Trusted when `cert`'s signature verifies under the public key of any certificate in the client
// trust store. Subject and validity dates are not compared here.
bool OpenSSLCertManager::isSelfSignedCertificateTrusted(X509* cert) {
    if (!cert) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_clientTrustStore) return false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(m_clientTrustStore.get());
    bool trusted = false;
    for (int i = 0; !trusted && i < sk_X509_OBJECT_num(objects); ++i) {
        X509* candidate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (!candidate) continue;
        EVP_PKEY* key = X509_get0_pubkey(candidate);
        trusted = key && X509_verify(cert, key) == 1;
    }
    ERR_clear_error();
    return trusted;
}

// The CA path comes first and may contact the content manager. The self-signed check runs only
// when subject and issuer names are equal.
bool OpenSSLCertManager::isCertificateTrusted(X509* cert) {
    if (!cert) return false;
    if (vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug)) {
        char subject[256];
        // Names longer than the buffer are cut short; this affects only the debug log.
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        logDebugNamed(vsklog::kAuditPersistent, subject, "Certificate Subject");
    }
    if (isCACertificateTrusted(cert)) return true;
    if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0)
        return isSelfSignedCertificateTrusted(cert);
    return false;
}

// A null certificate counts as not expired. X509_cmp_time returns 0 on error, which also counts as
// not expired.
bool OpenSSLCertManager::isExpired(const X509* cert) {
    if (!cert) return false;
    time_t now = std::time(nullptr);
    return X509_cmp_time(X509_get0_notAfter(cert), &now) < 0;
}

// --- names ----------------------------------------------------------------

std::string OpenSSLCertManager::getExternalSubjectDnForCert(const X509* cert) {
    if (!cert) return std::string();
    char buffer[1024];
    X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
    std::string oneLine(buffer), out;
    size_t start = oneLine.empty() || oneLine[0] != '/' ? 0 : 1;
    while (start < oneLine.size()) {
        size_t end = oneLine.find('/', start);
        if (end == std::string::npos) end = oneLine.size();
        if (!out.empty()) out += ", ";
        out += oneLine.substr(start, end - start);
        start = end + 1;
    }
    return out;
}

// Parses "attr=value" parts separated by commas, matching the attribute case-insensitively against
// the table. "cn = Alice, o=Ex" gives CN "Alice" and then O "Ex", in input order. The whole DN is
// rejected if any part lacks '=', has an unknown attribute or cannot be added.
vsk::Result<vsk::UniquePtr<X509_NAME>> OpenSSLCertManager::convertDN(const std::string& fullSubjectDN) {
    static const struct {
        const char* name;
        int nid;
    } kAttributes[] = {
        {"C", NID_countryName},          {"COUNTRYNAME", NID_countryName},
        {"ST", NID_stateOrProvinceName}, {"SP", NID_stateOrProvinceName},
        {"STATEORPROVINCENAME", NID_stateOrProvinceName},
        {"L", NID_localityName},         {"LOCALITYNAME", NID_localityName},
        {"O", NID_organizationName},     {"ORGANIZATIONNAME", NID_organizationName},
        {"OU", NID_organizationalUnitName}, {"ORGANIZATIONUNITNAME", NID_organizationalUnitName},
        {"CN", NID_commonName},          {"COMMONNAME", NID_commonName},
        {"EMAIL", NID_pkcs9_emailAddress}, {"E", NID_pkcs9_emailAddress},
    };
    vsk::UniquePtr<X509_NAME> name(X509_NAME_new());
    if (!name) return vsk::UniquePtr<X509_NAME>();
    size_t start = 0;
    // The <= bound plus the break below make the final part run once. An empty string or a
    // trailing comma yields an empty part, which has no '=' and so fails.
    while (start <= fullSubjectDN.size()) {
        size_t end = fullSubjectDN.find(',', start);
        if (end == std::string::npos) end = fullSubjectDN.size();
        std::string component = fullSubjectDN.substr(start, end - start);
        start = end + 1;
        size_t equals = component.find('=');
        std::string attribute = trimBlanks(equals == std::string::npos ? component : component.substr(0, equals));
        std::string value = equals == std::string::npos ? std::string() : trimBlanks(component.substr(equals + 1));
        for (char& c : attribute) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        int nid = NID_undef;
        for (const auto& a : kAttributes) {
            if (attribute == a.name) {
                nid = a.nid;
                break;
            }
        }
        // -1 appends the entry at the end and 0 starts a new RDN, so each part becomes its own
        // RDN.
        if (equals == std::string::npos || nid == NID_undef ||
            !X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(value.c_str()),
                                        static_cast<int>(value.size()), -1, 0)) {
            ERR_clear_error();
            return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnknownDNAttribute).add(fullSubjectDN));
        }
        if (end == fullSubjectDN.size()) break;
    }
    return name;
}

// X509_NAME_cmp is order-sensitive: "O=Ex, CN=a" does not match a certificate whose subject is
// CN=a followed by O=Ex. An unparsable DN gives false.
bool OpenSSLCertManager::isThisOurEncryptionIdentityCertSubjectDN(const std::string& fullSubjectDN) {
    vsk::UniquePtr<X509_NAME> name = convertDN(fullSubjectDN);
    if (!name) return false;
    vsk::UniquePtr<X509> cert = getEncryptionIdentityCert();
    return cert && X509_NAME_cmp(name.get(), X509_get_subject_name(cert.get())) == 0;
}

vsk::UniquePtr<X509> OpenSSLCertManager::lookupCertInFile(const std::string& filename) {
    return readFirstPemCert(DUXConfigurationUtils::resolveEffectivePath(filename));
}

vsk::UniquePtr<X509> OpenSSLCertManager::lookupCertInFile(const std::string& filename,
                                                          const std::string& fullSubjectDN) {
    vsk::UniquePtr<X509> cert = lookupCertInFile(filename);
    if (!cert) return nullptr;
    vsk::UniquePtr<X509_NAME> name = convertDN(fullSubjectDN);
    // Null when the file has no certificate, the DN does not parse, or the subject differs.
    if (!name || X509_NAME_cmp(name.get(), X509_get_subject_name(cert.get())) != 0) return nullptr;
    return cert;
}

// --- CSK ------------------------------------------------------------------

int32_t OpenSSLCertManager::decryptSystemPassword(const std::string& configured, std::string& out) {
    return SystemPasswordProtection::decryptSystemPassword(configured, out);
}

vsk::Result<std::shared_ptr<const CskEntry>> OpenSSLCertManager::getCSK() {
    CSKStoreReader* store = cskStore();
    // With no CSK store configured this gives an empty entry rather than an error.
    if (!store) return std::shared_ptr<const CskEntry>();
    return store->getCSK();
}

vsk::Result<std::shared_ptr<const CskEntry>> OpenSSLCertManager::getCSK(std::string_view id) {
    CSKStoreReader* store = cskStore();
    if (!store) return std::shared_ptr<const CskEntry>();
    return store->getCSK(id);
}

// `out` is left untouched when there is no store or the digest is empty. Only a non-empty digest
// is copied out.
bool OpenSSLCertManager::getCSKDigest(std::string& out) {
    CSKStoreReader* store = cskStore();
    if (!store) return false;
    std::string digest;
    store->getCSKDigest(digest);
    if (digest.empty()) return false;
    out = digest;
    return true;
}

vsk::Result<const EVP_CIPHER*> OpenSSLCertManager::getCSKCipher() {
    CSKStoreReader* store = cskStore();
    if (!store) return static_cast<const EVP_CIPHER*>(nullptr);
    return store->getCSKCipher();
}

vsk::Result<const EVP_CIPHER*> OpenSSLCertManager::getCSKCipher(std::string_view id) {
    CSKStoreReader* store = cskStore();
    if (!store) return static_cast<const EVP_CIPHER*>(nullptr);
    return store->getCSKCipher(id);
}

// Returns a copy taken under the lock, so the caller sees one consistent snapshot.
OpenSSLCertManager::Settings OpenSSLCertManager::getSettings() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_settings;
}
