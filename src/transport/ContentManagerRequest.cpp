/*
 * Sends one XML body as an HTTP POST to an endpoint parsed from a URL and hands back the body of a
 * 2xx reply. The constructor parses the URL once. The caller then adds header lines and a body,
 * and calls send. Before any socket is opened, send checks that the declared length equals the
 * body's size and that the path, host and every header line pass soapHeaderTextIsSafe. It then
 * builds the header with buildHeader and runs one write-and-read exchange. The static helpers
 * supply the SOAPAction line and a directory-query envelope for callers to use as header and body.
 */
#include "transport/ContentManagerRequest.h"

#include "transport/RVTKSocket.h"
#include "transport/SoapNamespaces.h"
#include "core/MessageIds.h"

namespace {
constexpr const char kDocument[] =
    "<sessionConfigDocument>\n<serviceID>VSKCRYPTO</serviceID>\n"
    "<ForceSSLStatus>ON</ForceSSLStatus></sessionConfigDocument>";
}  // namespace

ContentManagerRequest::ContentManagerRequest(const std::string& url) : m_endpoint(SoapEndpoint::parse(url)) {
    if (!m_endpoint.valid) {
        // An invalid URL only records this message, with the URL as its parameter; send then
        // returns kSoapClientFailed without opening anything.
        m_lastError = DUXMessage("VSK_Crypto", vsk::msg::kUrlWithoutHostPort);
        m_lastError.addParm(url);
    }
}

void ContentManagerRequest::setBody(const std::string& body, int32_t length) {
    m_bodyLength = length;
    // The body is cut to the first `length` characters: "abcdef" with 3 keeps "abc". A negative
    // length, or one past the end (10 for "abcdef"), keeps the whole body but stores the bad
    // length, so send refuses it.
    m_body = length >= 0 && static_cast<size_t>(length) <= body.size() ? body.substr(0, static_cast<size_t>(length))
                                                                        : body;
}

std::string ContentManagerRequest::serviceSoapActionHeader() {
    return std::string("SOAPAction: \"") + soapns::kContentManagerServiceAction + "\"";
}

const char* ContentManagerRequest::sessionDocument() { return kDocument; }

std::string ContentManagerRequest::buildHeader() const {
    std::string h;
    h += "POST " + m_endpoint.path + " HTTP/1.1\r\n";
    h += "host: " + soapHostHeaderText(m_endpoint.host) + "\r\n";
    h += "Content-Type: text/xml\r\n";
    // This uses the declared length rather than m_body.size(); send only reaches this point when
    // the two are equal.
    h += "Content-Length: " + std::to_string(m_bodyLength) + "\r\n";
    for (const auto& line : m_headers) h += line + "\r\n";
    h += "\r\n";
    return h;
}

int32_t ContentManagerRequest::send(std::string& response) {
    response.clear();
    // A URL that failed to parse stops here, before any check, socket or exception handler.
    if (!m_endpoint.valid) return kSoapClientFailed;
    try {
        // A declared length that is not the body's, or a line break smuggled
        // into a header, would let the body speak HTTP of its own.
        if (m_bodyLength < 0 || static_cast<size_t>(m_bodyLength) != m_body.size()) return kSoapClientFailed;
        if (!soapHeaderTextIsSafe(m_endpoint.path) || !soapHeaderTextIsSafe(m_endpoint.host))
            return kSoapClientFailed;
        for (const auto& line : m_headers)
            if (!soapHeaderTextIsSafe(line)) return kSoapClientFailed;

        SoapSocketPtr socket = soapMakeSocket(m_endpoint.secure, m_timeoutSeconds);
        if (m_endpoint.secure) {
            // The static_cast is only valid when the socket made for a secure endpoint is an
            // RVTKSocket; its open takes the session document along with the URL.
            static_cast<RVTKSocket&>(*socket).open(m_endpoint.url.c_str(), kDocument);
        } else {
            socket->prepare(m_endpoint.url.c_str());
            socket->open();
        }
        HTTPMessage message;
        soapWriteAndRead(*socket, buildHeader(), m_body, message);
        // Any status outside 200..299 counts as failure, and `response` stays empty because it was
        // cleared on entry.
        if (message.getStatusCode() < 200 || message.getStatusCode() > 299) return kSoapClientFailed;
        response.assign(reinterpret_cast<const char*>(message.contentBytes()), message.contentSize());
        return 0;
    } catch (...) {
        // Exceptions from socket setup or the exchange all become the same code, so callers never
        // see one.
        return kSoapClientFailed;
    }
}

std::string ContentManagerRequest::queryEnvelope(const std::string& trustedValue, const char* property) {
    std::string b;
    b += std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + soapns::kSoapEnvelope + "\" xmlns:SOAP-ENC=\"" +
         soapns::kSoapEncoding + "\" xmlns:xsd=\"" + soapns::kXmlSchema + "\" xmlns:xsi=\"" +
         soapns::kXmlSchemaInstance + "\" xmlns:bus=\"" + soapns::kBus + "\">\n";
    b += "  <SOAP-ENV:Header>\n";
    b += "    <bus:ravbusHeader xsi:type=\"bus:ravbusHeader\">\n";
    b += "      <VSK xsi:nil=\"true\"/>\n";
    b += "      <VSKProtect xsi:type=\"bus:VSKProtect\">\n";
    // trustedValue is inserted without XML escaping, so it must already be base64 text.
    b += "        <trustedValue xsi:type=\"xsd:base64Binary\">" + trustedValue + "</trustedValue >\n";
    b += "        <serviceId xsi:type=\"xsd:string\">VSKconfig</serviceId>\n";
    b += "      </VSKProtect>\n";
    b += "    </bus:ravbusHeader>\n";
    b += "  </SOAP-ENV:Header>\n";
    b += "  <SOAP-ENV:Body>\n";
    b += std::string("    <cm:query xmlns:cm=\"") + soapns::kBus + "\">\n";
    b += "      <search xsi:type=\"xsd:string\">/directory</search>\n";
    b += "      <properties xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cm:propEnum[1]\">\n";
    // property is also inserted as is and must be plain element text.
    b += std::string("        <item xsi:type=\"cm:propEnum\">") + property + "</item>\n";
    b += "      </properties>\n";
    b += "    </cm:query>\n";
    b += "  </SOAP-ENV:Body>\n";
    b += "</SOAP-ENV:Envelope>\n";
    return b;
}
