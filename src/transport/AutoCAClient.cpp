/*
 * Client for the automatic CA over SOAP. The high-level requestCertificate builds and signs a DER
 * PKCS#10 request. The byte overload base64-encodes it, HMACs that text with the CA password and
 * wraps both in the envelope. exchange resolves the host, opens a plain or TLS socket and posts
 * the header and body. parseResponse then pulls the issued and CA certificates out of the SOAP
 * Body. Every failure sets m_lastError (or the passed error) and returns kSoapClientFailed.
 * Exceptions are caught inside each network step.
 */
#include "transport/AutoCAClient.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <mutex>
#include <sstream>

#include "transport/DUXCrypto.h"
#include "transport/RVTKSocket.h"
#include "transport/SoapNamespaces.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "logging/VSKLog.h"
#include "xml/XMLUtils.h"

namespace {

// The catalog name of every message this client raises.
constexpr const char* kMessageFile = "VSK_Crypto";

// The two documents differ only in ForceSSLStatus. sessionDocument picks one, but only the secure
// branch of exchange passes it to Open.
constexpr const char kSecureDocument[] =
    "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n"
    "<ForceSSLStatus>ON</ForceSSLStatus></sessionConfigDocument>";
constexpr const char kPlainDocument[] =
    "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n"
    "<ForceSSLStatus>OFF</ForceSSLStatus></sessionConfigDocument>";

// Hex and base64 texts never need it; anything else stays well-formed.
std::string escapeXml(const std::string& text) {
    // Each character is replaced on its own, so nothing is escaped twice: "a<b&c" becomes
    // "a&lt;b&amp;c". The apostrophe passes through unchanged.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// A bad URL cannot be reported as a return value here, so the message is stored, and each call
// checks valid again and fails.
AutoCAClient::AutoCAClient(const std::string& url, const std::string& caPassword)
    : m_endpoint(SoapEndpoint::parse(url)), m_password(caPassword) {
    if (!m_endpoint.valid) fail(vsk::msg::kUrlWithoutHostPort);
}

// The configured password is wiped when the client goes away.
AutoCAClient::~AutoCAClient() { OPENSSL_cleanse(m_password.data(), m_password.size()); }

// The message always carries the endpoint URL as its parameter. It returns kSoapClientFailed so
// that callers can write `return fail(...)`.
int32_t AutoCAClient::fail(uint32_t id) {
    m_lastError = DUXMessage(kMessageFile, id);
    m_lastError.addParm(m_endpoint.url);
    return kSoapClientFailed;
}

// Lines end in CRLF. The HMAC goes in a double-quoted attribute and the base64 request in element
// text, both escaped.
std::string AutoCAClient::buildEnvelope(const std::string& hmacText, const std::string& requestText) {
    std::string e;
    e += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    e += soapns::kSoapEnvelope;
    e += "\" xmlns:SOAP-ENC=\"";
    e += soapns::kSoapEncoding;
    e += "\" xmlns:xsd=\"";
    e += soapns::kXmlSchema;
    e += "\" xmlns:xsi=\"";
    e += soapns::kXmlSchemaInstance;
    e += "\" xmlns:bus=\"";
    e += soapns::kBus;
    e += "\">\r\n";
    e += "<SOAP-ENV:Header>\r\n";
    e += "<bus:ravbusHeader xsi:type=\"bus:ravbusHeader\">\r\n";
    e += "</bus:ravbusHeader>\r\n";
    e += "</SOAP-ENV:Header>\r\n";
    e += "<SOAP-ENV:Body>\r\n";
    e += "<caRequest xmlns=\"";
    e += soapns::kAutoCAService;
    e += "\"><certRequest sha1HMAC=\"" + escapeXml(hmacText) + "\"><pkcs10data>" + escapeXml(requestText) +
         "</pkcs10data></certRequest></caRequest></SOAP-ENV:Body>\r\n";
    e += "</SOAP-ENV:Envelope>\r\n";
    return e;
}

const char* AutoCAClient::soapActionUri() const {
    // Only the path is searched for "dispatch", so a host containing it still gets the service
    // action.
    return m_endpoint.path.find("dispatch") != std::string::npos ? soapns::kAutoCAFinderAction
                                                                  : soapns::kAutoCAServiceAction;
}

const char* AutoCAClient::sessionDocument() const { return m_endpoint.secure ? kSecureDocument : kPlainDocument; }

// Content-Length is taken from bodyLength, so the caller must pass the byte size of the exact body
// that is sent.
std::string AutoCAClient::buildHeader(size_t bodyLength) const {
    std::string h;
    h += "POST " + m_endpoint.path + " HTTP/1.1\r\n";
    h += std::string("SOAPAction: \"") + soapActionUri() + "\"\r\n";
    h += "host: " + soapHostHeaderText(m_endpoint.host) + "\r\n";
    h += "Content-Type: text/xml\r\n";
    h += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    h += "\r\n";
    return h;
}

int32_t AutoCAClient::requestCertificate(const std::vector<uint8_t>& derRequest, const char* digestName,
                                         std::string& response) {
    // The response is cleared first, so every failure leaves it empty.
    response.clear();
    if (!m_endpoint.valid) return fail(vsk::msg::kUrlWithoutHostPort);
    try {
        const std::string requestText = VSKBase64::encode(derRequest.data(), derRequest.size());
        unsigned char mac[EVP_MAX_MD_SIZE];
        size_t macLength = 0;
        std::string key = passwordOrDefault(m_password);
        // A null digest name makes `made` false without calling EVP_Q_mac, which returns null on
        // failure.
        const bool made = digestName && EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, key.data(), key.size(),
                                                  reinterpret_cast<const unsigned char*>(requestText.data()),
                                                  requestText.size(), mac, sizeof mac, &macLength);
        // The local copy of the password is wiped whether or not the HMAC succeeded.
        OPENSSL_cleanse(key.data(), key.size());
        if (!made) return fail(vsk::msg::kRequestFailed);
        // The HMAC covers the base64 request text, not the DER bytes, and is itself base64 in the
        // envelope.
        const std::string body = buildEnvelope(VSKBase64::encode(mac, macLength), requestText);
        OPENSSL_cleanse(mac, sizeof mac);
        return exchange(buildHeader(body.size()), body, response);
    } catch (...) {
        return fail(vsk::msg::kRequestFailed);
    }
}

int32_t AutoCAClient::exchange(const std::string& header, const std::string& body, std::string& response) {
    response.clear();
    if (!m_endpoint.valid) return fail(vsk::msg::kUrlWithoutHostPort);
    try {
        // Path and host go into the request line and host header, so they are checked before any
        // connection is made.
        if (!soapHeaderTextIsSafe(m_endpoint.path) || !soapHeaderTextIsSafe(m_endpoint.host))
            return fail(vsk::msg::kRequestFailed);
        RVTKSocketAddress address;
        if (!DUXCrypto::VSK_ResolveAddress(m_endpoint.host.c_str(), static_cast<uint32_t>(m_endpoint.port), &address))
            return fail(vsk::msg::kRequestFailed);
        // The secure flag picks a plain or TLS socket, which carries the configured timeout.
        SoapSocketPtr socket = soapMakeSocket(m_endpoint.secure, m_timeoutSeconds);
        const uint32_t port = static_cast<uint32_t>(m_endpoint.port);
        if (m_endpoint.secure) {
            // The certificate must carry the host the URL names.
            socket->SetServerHostInfo(m_endpoint.host.c_str());
            // The Open that takes a session document is reached through RVTKSocket.
            static_cast<RVTKSocket&>(*socket).Open(port, address, sessionDocument());
        } else {
            socket->Open(port, address);
        }
        HTTPMessage message;
        soapWriteAndRead(*socket, header, body, message);
        // Any status other than 200 fails and discards the body.
        if (message.getStatusCode() != 200) return fail(vsk::msg::kRequestFailed);
        socket.reset();
        response.assign(reinterpret_cast<const char*>(message.contentBytes()), message.contentSize());
        return 0;
    } catch (...) {
        return fail(vsk::msg::kRequestFailed);
    }
}

std::string AutoCAClient::passwordOrDefault(const std::string& configured) {
    if (!configured.empty()) return configured;
    // call_once logs the warning once per process, however many threads use the default.
    static std::once_flag warned;
    std::call_once(warned, [] {
        logTrace(vsklog::kAuditPersistent,
                 "AutoCAClient: no automatic-CA password is configured; the built-in default password is used. "
                 "Configure a password of the installation's own for the automatic CA.");
    });
    return kDefaultPassword;
}

namespace {

// The first element child of `parent` with this local name, in any namespace.
const xercesc::DOMElement* child(const xercesc::DOMNode* parent, const char* localName) {
    // A null parent yields null, so lookups can be chained without checks.
    if (!parent) return nullptr;
    for (const xercesc::DOMNode* n = parent->getFirstChild(); n; n = n->getNextSibling()) {
        if (n->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) continue;
        // A node parsed without namespaces has no local name, so its node name is matched instead.
        const XMLCh* local = n->getLocalName() ? n->getLocalName() : n->getNodeName();
        if (VSK_ToUTF8(local) == localName) return static_cast<const xercesc::DOMElement*>(n);
    }
    return nullptr;
}

vsk::UniquePtr<X509> certificateFrom(const xercesc::DOMElement* holder) {
    std::string text;
    if (!VSK_GetText(child(holder, "x509data"), text)) return nullptr;
    // Base64 with or without line breaks; anything else fails, and the
    // certificate must take every decoded byte.
    std::vector<uint8_t> der;
    // The text is capped at 1 << 24 characters (16777216) before decoding, and an empty decode
    // fails.
    if (text.size() > (1u << 24) || !VSKBase64::decode(text, der) || der.empty()) return nullptr;
    const unsigned char* p = der.data();
    vsk::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 advances p; stopping short of the end means trailing bytes, which are rejected.
    if (!cert || p != der.data() + der.size()) return nullptr;
    return cert;
}

// The CA's text as a message parameter: one line of printable characters, bounded.
std::string serverText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 512) break;
        // Control characters and DEL become spaces. Bytes at 0x80 and above are kept because the
        // check casts to unsigned, and the result stops at 512 characters.
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    return out;
}

}  // namespace

int32_t AutoCAClient::parseResponse(const std::string& body, const std::string& url, vsk::UniquePtr<X509>& cert,
                                    vsk::UniquePtr<X509>& caCert, DUXMessage& error) {
    // Xerces is initialised before the buffer is parsed.
    VSK_InitXerces();
    vsk::DOMDocumentPtr doc;
    std::ostringstream errors;
    auto failWith = [&](uint32_t id, const std::string& parameter) {
        error = DUXMessage(kMessageFile, id);
        error.addParm(parameter);
        // The OpenSSL error queue is cleared so that errors left by a failed d2i do not outlive
        // this call.
        ERR_clear_error();
        return kSoapClientFailed;
    };
    if (VSK_LoadXMLFromBuffer(body.data(), body.size(), &doc, errors) != 0 || !doc)
        return failWith(vsk::msg::kRequestFailed, url);
    // The Envelope matches in any namespace, but the Body must be in the SOAP envelope namespace.
    const xercesc::DOMElement* envelope = child(doc.get(), "Envelope");
    const xercesc::DOMElement* soapBody = nullptr;
    for (const xercesc::DOMNode* n = envelope ? envelope->getFirstChild() : nullptr; n; n = n->getNextSibling()) {
        if (n->getNodeType() == xercesc::DOMNode::ELEMENT_NODE &&
            VSK_ToUTF8(n->getLocalName() ? n->getLocalName() : n->getNodeName()) == "Body" &&
            VSK_ToUTF8(n->getNamespaceURI()) == soapns::kSoapEnvelope) {
            soapBody = static_cast<const xercesc::DOMElement*>(n);
            break;
        }
    }
    const xercesc::DOMElement* response = child(soapBody, "caResponse");
    // With no caResponse, the CA's own error/text becomes the message parameter; without that
    // text, the URL is used.
    if (!response) {
        std::string text;
        if (VSK_GetText(child(child(soapBody, "error"), "text"), text))
            return failWith(vsk::msg::kAutoCAServerError, serverText(text));
        return failWith(vsk::msg::kRequestFailed, url);
    }
    const xercesc::DOMElement* certResponse = child(response, "certResponse");
    vsk::UniquePtr<X509> issued = certificateFrom(child(certResponse, "requestedCert"));
    vsk::UniquePtr<X509> issuer = certificateFrom(child(certResponse, "caCert"));
    // Both certificates must parse before either output is assigned, which is why outputs change
    // only on success.
    if (!issued || !issuer) return failWith(vsk::msg::kRequestFailed, url);
    cert = std::move(issued);
    caCert = std::move(issuer);
    return 0;
}

int32_t AutoCAClient::requestCertificate(const X509_NAME* subject, EVP_PKEY* key, const EVP_MD* digest,
                                         vsk::UniquePtr<X509>& cert, vsk::UniquePtr<X509>& caCert) {
    std::vector<uint8_t> der;
    {
        vsk::UniquePtr<X509_REQ> request(X509_REQ_new());
        // No extensions: the CA decides what the certificate may do.
        const bool built = request && subject && key && digest && X509_REQ_set_version(request.get(), 2) &&
                           X509_REQ_set_subject_name(request.get(), subject) &&
                           X509_REQ_set_pubkey(request.get(), key) && X509_REQ_sign(request.get(), key, digest) > 0;
        unsigned char* out = nullptr;
        // With a null output pointer, i2d_X509_REQ allocates the buffer and returns its length.
        const int n = built ? i2d_X509_REQ(request.get(), &out) : -1;
        if (n <= 0) {
            ERR_clear_error();
            return fail(vsk::msg::kCertificateRequestNotBuilt);
        }
        der.assign(out, out + n);
        // The bytes are copied and OpenSSL's buffer is freed; the request itself is freed when the
        // block ends.
        OPENSSL_free(out);
    }
    std::string response;
    // The HMAC uses the digest named here, the same digest that signed the request.
    const int32_t sent = requestCertificate(der, EVP_MD_get0_name(digest), response);
    if (sent != 0) return sent;
    // Parse errors land in m_lastError with the endpoint URL as their parameter.
    return parseResponse(response, m_endpoint.url, cert, caCert, m_lastError);
}
