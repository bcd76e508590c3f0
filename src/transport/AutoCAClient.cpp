#include "transport/AutoCAClient.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

#include "transport/DUXCrypto.h"
#include "transport/RVTKSocket.h"
#include "transport/SoapNamespaces.h"
#include "core/MessageIds.h"

namespace {

constexpr const char* kMessageFile = "VSK_Crypto";

constexpr const char kSecureDocument[] =
    "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n"
    "<ForceSSLStatus>ON</ForceSSLStatus></sessionConfigDocument>";
constexpr const char kPlainDocument[] =
    "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n"
    "<ForceSSLStatus>OFF</ForceSSLStatus></sessionConfigDocument>";

// Hex and base64 texts never need it; anything else stays well-formed.
std::string escapeXml(const std::string& text) {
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

std::string base64(const unsigned char* bytes, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes, static_cast<int>(length));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

}  // namespace

AutoCAClient::AutoCAClient(const std::string& url, const std::string& caPassword)
    : m_endpoint(SoapEndpoint::parse(url)), m_password(caPassword.empty() ? kDefaultPassword : caPassword) {
    if (!m_endpoint.valid) fail(vsk::msg::kUrlWithoutHostPort);
}

int32_t AutoCAClient::fail(uint32_t id) {
    m_lastError = DUXMessage(kMessageFile, id);
    m_lastError.addParm(m_endpoint.url);
    return kSoapClientFailed;
}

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
    return m_endpoint.path.find("dispatch") != std::string::npos ? soapns::kAutoCAFinderAction
                                                                  : soapns::kAutoCAServiceAction;
}

const char* AutoCAClient::sessionDocument() const { return m_endpoint.secure ? kSecureDocument : kPlainDocument; }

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
    response.clear();
    if (!m_endpoint.valid) return fail(vsk::msg::kUrlWithoutHostPort);
    try {
        const std::string requestText = base64(derRequest.data(), derRequest.size());
        unsigned char mac[EVP_MAX_MD_SIZE];
        size_t macLength = 0;
        if (!digestName ||
            !EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, m_password.data(), m_password.size(),
                       reinterpret_cast<const unsigned char*>(requestText.data()), requestText.size(), mac,
                       sizeof mac, &macLength))
            return fail(vsk::msg::kRequestFailed);
        const std::string body = buildEnvelope(base64(mac, macLength), requestText);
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
        if (!soapHeaderTextIsSafe(m_endpoint.path) || !soapHeaderTextIsSafe(m_endpoint.host))
            return fail(vsk::msg::kRequestFailed);
        RVTKSocketAddress address;
        if (!DUXCrypto::VSK_ResolveAddress(m_endpoint.host.c_str(), static_cast<uint32_t>(m_endpoint.port), &address))
            return fail(vsk::msg::kRequestFailed);
        SoapSocketPtr socket = soapMakeSocket(m_endpoint.secure, m_timeoutSeconds);
        const uint32_t port = static_cast<uint32_t>(m_endpoint.port);
        if (m_endpoint.secure) {
            // The certificate must carry the host the URL names.
            socket->SetServerHostInfo(m_endpoint.host.c_str());
            static_cast<RVTKSocket&>(*socket).Open(port, address, sessionDocument());
        } else {
            socket->Open(port, address);
        }
        HTTPMessage message;
        soapWriteAndRead(*socket, header, body, message);
        if (message.getStatusCode() != 200) return fail(vsk::msg::kRequestFailed);
        socket.reset();
        response.assign(reinterpret_cast<const char*>(message.contentBytes()), message.contentSize());
        return 0;
    } catch (...) {
        return fail(vsk::msg::kRequestFailed);
    }
}
