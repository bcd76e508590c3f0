/*
 * Runs the CA cache synchronisation. It takes the sync file lock, asks the content manager for its
 * freshness and, when that is above the value last taken in, fetches the certificate list and
 * hands it to the caller's updater. Each exchange builds a message with CACacheMessage,
 * base64-encodes it into a SOAP query, posts it, takes the value text out of the answer and
 * decodes it once. The CACacheMessage parser then decodes it a second time. The static
 * syncing-thread id is set once the lock is held and reset on both the normal and the exception
 * path.
 */
#include "keys/CATrustStoreSync.h"

#include <sys/stat.h>

#include <sstream>

#include "codec/VSKBase64.h"
#include "core/ProviderConfiguration.h"
#include "keys/CACacheMessage.h"
#include "logging/VSKLog.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXException.h"
#include "platform/DUXFileLockRW.h"
#include "platform/DUXFmFile.h"
#include "transport/ContentManagerRequest.h"
#include "transport/SoapNamespaces.h"
#include "vsk/provider.h"
#include "xml/XMLUtils.h"

// Shared by every instance in the process. The default id means that no thread is synchronising.
std::atomic<std::thread::id> CATrustStoreSync::m_threadDoingCAStoreSync{std::thread::id()};

namespace {

void trace(const std::string& text) { logDebug(vsklog::kAuditPersistent, text); }

// The request digest: the first row of the digest table, SHA-256 under the
// FIPS policy.
std::string requestDigestName() { return ProviderConfiguration::isFipsEnabled() ? "SHA-256" : "SHA1"; }

// The first element child of `parent` with this local name (and namespace, when given).
xercesc::DOMElement* child(const xercesc::DOMNode* parent, const char* namespaceURI, const char* localName) {
    // A null parent gives null, so lookups can be chained and checked once at the end.
    if (!parent) return nullptr;
    for (xercesc::DOMNode* n = parent->getFirstChild(); n; n = n->getNextSibling()) {
        if (n->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) continue;
        // Nodes without a local name are matched by their node name instead.
        const XMLCh* local = n->getLocalName() ? n->getLocalName() : n->getNodeName();
        if (VSK_ToUTF8(local) != localName) continue;
        // The namespace is compared only when one is given.
        if (namespaceURI && VSK_ToUTF8(n->getNamespaceURI()) != namespaceURI) continue;
        return static_cast<xercesc::DOMElement*>(n);
    }
    return nullptr;
}

}  // namespace

std::string CATrustStoreSync::buildEnvelope(const std::string& trustedValue) {
    return ContentManagerRequest::queryEnvelope(trustedValue, kSoapProperty);
}

bool CATrustStoreSync::extractValue(const std::string& soapAnswer, std::string& value) {
    VSK_InitXerces();
    vsk::DOMDocumentPtr doc;
    std::ostringstream errors;
    if (VSK_LoadXMLFromBuffer(soapAnswer.data(), soapAnswer.size(), &doc, errors) != 0 || !doc) return false;
    // The path is Envelope/Body/queryResponse/queryResult/item/cachedCACertificates/value. Only
    // Body and queryResponse have their namespaces checked.
    const xercesc::DOMElement* node = child(doc.get(), nullptr, "Envelope");
    node = child(node, soapns::kSoapEnvelope, "Body");
    node = child(node, soapns::kBus, "queryResponse");
    for (const char* name : {"queryResult", "item", kSoapProperty, "value"}) node = child(node, nullptr, name);
    std::string text;
    // A missing step, unreadable text or empty text all give false, and value is then left
    // unchanged.
    if (!node || !VSK_GetText(node, text) || text.empty()) return false;
    value.swap(text);
    return true;
}

bool CATrustStoreSync::_sendAndRecvCertCacheMsgs(const std::string& url, const std::vector<uint8_t>& request,
                                                 std::string& response) {
    ContentManagerRequest post(url);
    // The timeout is whatever setTimeout last stored, 60 seconds by default.
    post.setTimeout(m_timeoutSeconds);
    post.addHeader(ContentManagerRequest::serviceSoapActionHeader());
    post.setBody(buildEnvelope(VSKBase64::encode(request)));
    std::string answer, value;
    // Any non-zero result from send counts as a failed exchange; nothing is parsed.
    if (post.send(answer) != 0) {
        trace("OpenSSLCertManager:_sendAndRecvCertCacheMsgs - the request to the content manager failed");
        return false;
    }
    std::vector<uint8_t> decoded;
    if (!extractValue(answer, value) || !VSKBase64::decode(value, decoded)) {
        trace("OpenSSLCertManager:_sendAndRecvCertCacheMsgs - the content manager's answer holds no CA cache value");
        return false;
    }
    // The decoded bytes are themselves base64 text, which the parse*Resp functions decode again.
    response.assign(decoded.begin(), decoded.end());
    return true;
}

bool CATrustStoreSync::_getRemoteFreshness(const std::string& url, const std::string& password,
                                           uint32_t& freshness) {
    std::vector<uint8_t> request;
    std::string response;
    // The request digest follows requestDigestName. The answer's digest is set by the answer
    // itself: the FIPS flag for version 2, or the name it carries for version 3.
    if (!CACacheMessage::makeMsgReq(password, CACacheMessage::kFreshnessRequest, requestDigestName(), request) ||
        !_sendAndRecvCertCacheMsgs(url, request, response))
        return false;
    return CACacheMessage::parseFreshnessResp(response, password, ProviderConfiguration::isFipsEnabled(),
                                              freshness) == CACacheMessage::Result::Ok;
}

bool CATrustStoreSync::_updateLocalCAKeyStore(const std::string& url, const std::string& password,
                                              const Updater& update) {
    std::vector<uint8_t> request;
    std::string response;
    std::vector<vsk::UniquePtr<X509>> certificates;
    if (!CACacheMessage::makeMsgReq(password, CACacheMessage::kGetRequest, requestDigestName(), request) ||
        !_sendAndRecvCertCacheMsgs(url, request, response) ||
        CACacheMessage::parseGetResp(response, password, ProviderConfiguration::isFipsEnabled(), certificates) !=
            CACacheMessage::Result::Ok) {
        trace("An error occurred while attempting to request the CA cache contents.");
        return false;
    }
    // The updater's own result becomes the result.
    return update(certificates);
}

int32_t CATrustStoreSync::_refreshCAStoreFromCM(const std::string& url, const std::string& password,
                                                const Updater& update) {
    // The lock file's parent directory is created with mode 0700 when it is missing. A mkdir
    // failure is ignored here; the open below reports it.
    const std::string path = DUXConfigurationUtils::resolveEffectivePath(kSyncFile);
    const size_t slash = path.rfind('/');
    // slash > 0 skips creating the root directory for a path such as "/x".
    if (slash != std::string::npos && slash > 0) ::mkdir(path.substr(0, slash).c_str(), 0700);
    DUXFmFile file;
    if (!file.open(path, DUXFmFile::OpenAlways, DUXFmFile::ReadWrite)) {
        trace("OpenSSLCertManager:_refreshCAStoreFromCM - could not open the sync lock file");
        return VSK_E_CRYPTO;
    }
    DUXFileLockRW lock(file);
    // When the lock is taken, a thread that is already recorded as syncing fails at once instead
    // of waiting on a lock it holds itself. Any other thread blocks until the lock is free.
    if (!lock.tryLock()) {
        // A verification inside our own synchronisation must not start another.
        if (m_threadDoingCAStoreSync.load() == std::this_thread::get_id()) return VSK_E_CRYPTO;
        if (!lock.lock()) return VSK_E_CRYPTO;
    }
    // No thread can be recorded at this point, since the lock is held and every exit from the
    // locked region clears the id.
    DUX_ASSERT(m_threadDoingCAStoreSync.load() == std::thread::id());
    m_threadDoingCAStoreSync.store(std::this_thread::get_id());

    int32_t result = VSK_S_OK;
    try {
        uint32_t remote = 0;
        // Failing to get the remote freshness gives -13. When the remote value is not above the
        // local one, nothing is downloaded and the result is 0.
        if (!_getRemoteFreshness(url, password, remote)) {
            result = VSK_E_CRYPTO;
        } else if (_getLocalFreshness() < remote) {
            // The local freshness advances only after the updater succeeds, so a failed update is
            // tried again at the next synchronisation.
            if (_updateLocalCAKeyStore(url, password, update)) {
                // Taken in: the next check downloads only when the CM has moved on.
                m_localFreshness.store(remote);
            } else {
                result = VSK_E_CRYPTO;
            }
        }
    } catch (...) {
        // The id is cleared before rethrowing, so later synchronisations on this thread are not
        // refused as re-entry.
        m_threadDoingCAStoreSync.store(std::thread::id());
        throw;
    }
    m_threadDoingCAStoreSync.store(std::thread::id());
    lock.unlock();
    file.close();
    return result;
}
