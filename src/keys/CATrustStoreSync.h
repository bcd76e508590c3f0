// Keeps the installation's trusted CA certificates in step with the list the
// content manager caches. A synchronisation asks for the content manager's
// freshness and, when it has moved past what this process last took in,
// downloads the list and hands it to the caller, who adds it to the identity
// keystore. Synchronisations of every process and thread of the installation
// run one at a time under the sync lock file; the thread doing one is
// recorded, so a verification it triggers cannot start another.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/VSKUniquePtr.h"

class CATrustStoreSync {
public:
    static constexpr const char* kSyncFile = "../configuration/signkeypair/jCAKeystore.sync";
    static constexpr const char* kSoapProperty = "cachedCACertificates";

    // Adds the downloaded certificates to the trust store; false when it could not.
    using Updater = std::function<bool(std::vector<vsk::UniquePtr<X509>>& certificates)>;

    CATrustStoreSync() = default;
    CATrustStoreSync(const CATrustStoreSync&) = delete;
    CATrustStoreSync& operator=(const CATrustStoreSync&) = delete;

    // The whole synchronisation against the content manager at `url`,
    // authenticated with `password`: 0, or -13 (at once for the thread that is
    // synchronising already).
    int32_t _refreshCAStoreFromCM(const std::string& url, const std::string& password, const Updater& update);

    // The content manager's freshness this process last took the list at (0 at first).
    uint32_t _getLocalFreshness() const { return m_localFreshness.load(); }
    // Whether the calling thread is the one synchronising now.
    static bool isSyncingThread() { return m_threadDoingCAStoreSync.load() == std::this_thread::get_id(); }
    // Reads of the exchanges give up after this many seconds of silence.
    void setTimeout(int seconds) { m_timeoutSeconds = seconds; }

    // The SOAP query that carries one base64 request message.
    static std::string buildEnvelope(const std::string& trustedValue);
    // The `value` text of the cachedCACertificates item of a query answer
    // (the base64 text of the message); false for any other shape.
    static bool extractValue(const std::string& soapAnswer, std::string& value);

private:
    bool _getRemoteFreshness(const std::string& url, const std::string& password, uint32_t& freshness);
    bool _updateLocalCAKeyStore(const std::string& url, const std::string& password, const Updater& update);
    // Posts the base64 request and gives back the answer's message text (the
    // value text decoded once).
    bool _sendAndRecvCertCacheMsgs(const std::string& url, const std::vector<uint8_t>& request,
                                   std::string& response);

    std::atomic<uint32_t> m_localFreshness{0};
    int m_timeoutSeconds = 60;
    // The thread doing a synchronisation in this process (none: default id).
    static std::atomic<std::thread::id> m_threadDoingCAStoreSync;
};
