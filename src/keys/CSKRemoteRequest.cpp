/*
 * Fetches a CSK from content managers over HTTP or HTTPS. request tries each URI in turn.
 * requestFromURI parses the URI into an Endpoint and has the encoder build the request blob,
 * holding the optional lock. It wraps the base64 blob in a SOAP query, posts it with an HTTP/1.0
 * header on a raw socket, and reads the answer under a time-out that throws. parseAnswer takes the
 * commonSymmetricKey value out of the SOAP answer and decodes it twice into a record. openAnswer
 * checks the record's second byte for a server error, has the encoder decrypt the rest, decodes
 * the entry and checks its identifier. Failures are returned as a Status holding -13 or the
 * time-out code and a message naming the URI.
 */
#include "keys/CSKRemoteRequest.h"

#include <openssl/err.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <xercesc/dom/DOM.hpp>

#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "keys/CskRecordCodec.h"
#include "logging/VSKLog.h"
#include "platform/DUXException.h"
#include "transport/ContentManagerRequest.h"
#include "transport/DUXCrypto.h"
#include "transport/HTTPMessageReader.h"
#include "transport/RVTKSocket.h"
#include "transport/RVTKSocketNonSSL.h"
#include "transport/SoapEndpoint.h"
#include "transport/SoapExchange.h"
#include "transport/SoapNamespaces.h"
#include "xml/XMLUtils.h"

using xercesc::DOMElement;
using xercesc::DOMNode;

namespace {

constexpr int32_t kCrypto = -13;
// The value of a record's second byte that marks a server error; the bytes after it are the
// server's text.
constexpr uint8_t kServerError = 9;
constexpr size_t kMaxServerErrorText = 512;

const char kName[] = "CSKStoreReader::_requestRemoteCSKFromURI";
const char kSessionDocument[] =
    "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n</sessionConfigDocument>";

void trace(int index, const std::string& text) { logDebugNamed(index, text.c_str(), kName); }

vsk::Status failure(uint32_t id, const std::string& uri) {
    return vsk::Status(kCrypto, CCryptoMessage(id).add(uri));
}

bool startsWithNoCase(const std::string& text, size_t at, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (at + i >= text.size()) return false;
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

// Text from the server goes into the trace: bounded, one line, printable.
std::string printable(const uint8_t* bytes, size_t length) {
    std::string out;
    const size_t n = length < kMaxServerErrorText ? length : kMaxServerErrorText;
    for (size_t i = 0; i < n; ++i) out += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '?';
    if (n < length) out += "...";
    return out;
}

// The read time-out handler's context: the URI, for the trace.
struct TimeoutContext {
    std::string uri;
};

class CSKReadTimeout : public DUXException {
public:
    using DUXException::DUXException;
};

// Runs from inside the socket's read wait and leaves it by throwing. requestFromURI catches the
// exception by its type and turns it into the time-out status. The context is a local of
// requestFromURI that outlives the socket.
void readTimedOut(void* argument) {
    const auto* context = static_cast<const TimeoutContext*>(argument);
    trace(vsklog::kAuditPersistent, "A socket read timed out while attempting to request the CSK from the remote CM at '" +
                                        context->uri + "'.");
    throw CSKReadTimeout("CSKStoreReader::_requestRemoteCSKFromURI: read timed out");
}

// A null parent gives null, so parseAnswer can chain calls and check only the last result.
const DOMElement* childElement(const DOMNode* parent, const std::string& name) {
    DOMNode* child = nullptr;
    if (!parent || !VSK_FindChildByName(parent, name, DOMNode::ELEMENT_NODE, &child)) return nullptr;
    return static_cast<const DOMElement*>(child);
}

}  // namespace

vsk::Status CSKRemoteRequest::parseURI(const std::string& uri, Endpoint& out) {
    out = Endpoint();
    size_t start = 0;
    while (start < uri.size() && std::isspace(static_cast<unsigned char>(uri[start]))) ++start;
    const size_t slashes = uri.find("//", start);
    if (slashes == std::string::npos) return failure(vsk::msg::kUrlWithoutHostPort, uri);
    out.secure = startsWithNoCase(uri, start, "https://");
    const bool plain = startsWithNoCase(uri, start, "http://");

    const size_t hostStart = slashes + 2;
    size_t hostEnd;
    size_t after;  // where ":" or "/" may follow the host
    // A bracketed IPv6 host loses its brackets: "[::1]:9/x" gives host "::1" and port 9.
    if (hostStart < uri.size() && uri[hostStart] == '[') {
        const size_t close = uri.find(']', hostStart);
        if (close == std::string::npos) return failure(vsk::msg::kUrlWithoutHostPort, uri);
        out.host = uri.substr(hostStart + 1, close - hostStart - 1);
        hostEnd = close + 1;
        after = hostEnd;
    } else {
        hostEnd = uri.find_first_of(":/", hostStart);
        if (hostEnd == std::string::npos) return failure(vsk::msg::kUrlWithoutHostPort, uri);
        out.host = uri.substr(hostStart, hostEnd - hostStart);
        after = hostEnd;
    }
    const size_t slash = uri.find('/', after);
    if (slash == std::string::npos || out.host.empty()) return failure(vsk::msg::kUrlWithoutHostPort, uri);
    out.path = uri.substr(slash);

    if (after < uri.size() && uri[after] == ':') {
        // The port is the text between ':' and the path. The end check refuses trailing characters
        // such as "80x", and values outside 1..65535 are refused too.
        const std::string digits = uri.substr(after + 1, slash - after - 1);
        char* end = nullptr;
        const long port = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || port < 1 || port > 65535)
            return failure(vsk::msg::kUrlWithoutHostPort, uri);
        out.port = static_cast<int32_t>(port);
    } else if (after != slash) {
        return failure(vsk::msg::kUrlWithoutHostPort, uri);  // "[::1]x/": no port, no path
    } else if (out.secure) {
        out.port = 443;
    } else if (plain) {
        out.port = 80;
    } else {
        trace(vsklog::kAuditPersistent, "The URL '" + uri + "' was bad when attempting to make a CSK request.");
        return failure(vsk::msg::kUrlWithoutHostPort, uri);
    }
    // Neither may carry a line break into the request line or a header.
    if (!soapHeaderTextIsSafe(out.host) || !soapHeaderTextIsSafe(out.path) ||
        out.path.find_first_of(" \t") != std::string::npos)
        return failure(vsk::msg::kUrlWithoutHostPort, uri);
    return vsk::Status::ok();
}

std::string CSKRemoteRequest::buildSoapBody(const std::string& trustedValue) {
    return ContentManagerRequest::queryEnvelope(trustedValue, "commonSymmetricKey");
}

// Content-Length counts the bytes of the body that buildSoapBody produced. The header ends with
// the blank line, so the body is sent straight after it.
std::string CSKRemoteRequest::buildHttpHeader(const Endpoint& endpoint, size_t bodyLength) {
    std::string h;
    h += "POST " + endpoint.path + " HTTP/1.0\r\n";
    h += std::string("SOAPAction: \"") + soapns::kContentManagerServiceAction + "\"\r\n";
    h += "Content-Type: text/xml\r\n";
    h += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    h += "Host: " + soapHostHeaderText(endpoint.host) + ":" + std::to_string(endpoint.port) + "\r\n";
    h += "\r\n";
    return h;
}

vsk::Status CSKRemoteRequest::parseAnswer(const std::string& body, const std::string& uri,
                                          std::vector<uint8_t>& record) {
    // The record is emptied first and is cleared again on every failure, so a failed parse never
    // leaves partial bytes.
    record.clear();
    std::ostringstream errors;
    vsk::DOMDocumentPtr document;
    if (VSK_LoadXMLFromBuffer(body.data(), body.size(), &document, errors) != 0 || !document) {
        trace(vsklog::kAudit, "Initial parsing of the response to a CSK request failed.");
        return failure(vsk::msg::kCskRemoteFailed, uri);
    }
    auto unreadable = [&uri]() {
        trace(vsklog::kAudit, "Parsing of the response to a CSK request failed.");
        return failure(vsk::msg::kCskRemoteFailed, uri);
    };
    // The first SOAP Body anywhere in the document is used, and under it the bus-namespace
    // queryResponse.
    xercesc::DOMNodeList* bodies =
        document->getElementsByTagNameNS(VSK_X(soapns::kSoapEnvelope), VSK_X("Body"));
    const DOMNode* soapBody = bodies && bodies->getLength() > 0 ? bodies->item(0) : nullptr;
    DOMNode* response = nullptr;
    if (!soapBody ||
        !VSK_FindChildByNameNS(soapBody, soapns::kBus, "queryResponse", DOMNode::ELEMENT_NODE, &response))
        return unreadable();
    const DOMElement* value = childElement(
        childElement(childElement(childElement(response, "queryResult"), "item"), "commonSymmetricKey"), "value");
    std::string text;
    if (!value || !VSK_GetText(value, text) || text.empty()) return unreadable();

    // Two layers of base64: first the SOAP value text, then the message inside it. At least two
    // bytes must remain, because openAnswer reads the second byte.
    std::vector<uint8_t> once;
    if (!VSKBase64::decode(text, once) ||
        !VSKBase64::decode(reinterpret_cast<const char*>(once.data()), once.size(), record) || record.size() < 2) {
        record.clear();
        return unreadable();
    }
    return vsk::Status::ok();
}

vsk::Status CSKRemoteRequest::openAnswer(std::string_view id, const std::vector<uint8_t>& record,
                                         const std::string& uri, const Context& context,
                                         std::unique_ptr<CskEntry>& entry) {
    entry.reset();
    // Byte 0 is not examined here; byte 1 holds the server-error marker, and the rest is the
    // ciphertext.
    if (record.size() < 2) return failure(vsk::msg::kCskRemoteFailed, uri);
    if (record[1] == kServerError) {
        // The server's text is traced only in bounded, printable form.
        trace(vsklog::kAudit, "Server returned error: " + printable(record.data() + 2, record.size() - 2));
        return failure(vsk::msg::kCskServerError, uri);
    }
    CskSecretBytes plain;
    // Without an encoder, the result stays -13 with an empty message.
    int32_t decrypted = kCrypto;
    CCryptoMessage encoderMessage;
    if (context.encoder) {
        std::unique_lock<std::mutex> guard;
        // The guard owns nothing when no lock was given, so decrypt then runs without locking.
        if (context.encoderLock) guard = std::unique_lock<std::mutex>(*context.encoderLock);
        decrypted = context.encoder->decrypt(record.data() + 2, record.size() - 2, plain);
        encoderMessage = context.encoder->getLastErrorMessage();
    }
    if (decrypted != 0) {
        trace(vsklog::kAudit, "Could not decrypt the CSK response.");
        return vsk::Status(decrypted, encoderMessage);
    }
    vsk::Status decoded = CskRecordCodec::decodeEntry(plain.data(), plain.size(), entry);
    // A key filed under an identifier must be the key the identifier names:
    // anyone holding this server's certificate can encrypt an answer to it.
    if (decoded && !id.empty() && entry->identifier() != id) {
        entry.reset();
        decoded = vsk::Status(kCrypto, CCryptoMessage());
    }
    if (!decoded) {
        entry.reset();
        trace(vsklog::kAudit, "Could not decode the CSK response.");
        // The decoder's message is used when it set one; otherwise the generic remote failure
        // naming the URI.
        return vsk::Status(kCrypto, decoded.message().isSet() ? decoded.message()
                                                              : CCryptoMessage(vsk::msg::kCskRemoteFailed).add(uri));
    }
    return vsk::Status::ok();
}

vsk::Status CSKRemoteRequest::requestFromURI(std::string_view id, const std::string& uri, const Context& context,
                                             std::unique_ptr<CskEntry>& entry) {
    entry.reset();
    // Clears the OpenSSL error queue so that errors found after this point belong to this attempt.
    ERR_clear_error();
    if (id.empty()) {
        trace(vsklog::kAuditPersistent, "Requesting the current CSK from " + uri);
    } else {
        // The identifier is raw bytes, so it is traced as base64.
        trace(vsklog::kAuditPersistent,
              "Requesting CSK with ID '" +
                  VSKBase64::encode(reinterpret_cast<const uint8_t*>(id.data()), id.size()) + "' from " + uri);
    }
    Endpoint endpoint;
    vsk::Status parsed = parseURI(uri, endpoint);
    if (!parsed) return parsed;

    std::vector<uint8_t> blob;
    {
        int32_t encoded = kCrypto;
        CCryptoMessage encoderMessage;
        // The encoder is shared, so both the encoding call and the read of its last error happen
        // under the same lock.
        if (context.encoder) {
            std::unique_lock<std::mutex> guard;
            if (context.encoderLock) guard = std::unique_lock<std::mutex>(*context.encoderLock);
            encoded = context.encoder->getEncodedReq(id, blob, context.productLocale, context.installationId);
            encoderMessage = context.encoder->getLastErrorMessage();
        }
        if (encoded != 0) {
            trace(vsklog::kAuditPersistent, "Failed to encode a CSK request.");
            return vsk::Status(encoded, encoderMessage);
        }
    }
    const std::string body = buildSoapBody(VSKBase64::encode(blob));
    const std::string header = buildHttpHeader(endpoint, body.size());

    std::string answer;
    TimeoutContext timeoutContext{uri};
    try {
        // The socket type follows the scheme, and the pointer owns the socket on every path out of
        // the try block, returns and throws included.
        SoapSocketPtr socket(endpoint.secure ? static_cast<RavbusTKSocket*>(new RVTKSocket(false))
                                             : static_cast<RavbusTKSocket*>(new RVTKSocketNonSSL(false)));
        if (socket->echoRequestedInEnvironment()) socket->echo("./soap.log.txt");
        // Each read that stays silent for readTimeoutSeconds calls readTimedOut, which throws.
        socket->setWaitCallback(&readTimedOut, &timeoutContext, context.readTimeoutSeconds);
        RVTKSocketAddress address;
        // A failed address lookup is thrown and ends in the catch-all below as a remote failure.
        if (!DUXCrypto::VSK_ResolveAddress(endpoint.host.c_str(), static_cast<uint32_t>(endpoint.port), &address))
            throw DUXIllegalStateError("CSKStoreReader::_requestRemoteCSKFromURI: no address for the host");
        if (endpoint.secure) {
            auto& secure = static_cast<RVTKSocket&>(*socket);
            // The secure socket is given the host before it opens.
            secure.SetServerHostInfo(endpoint.host.c_str());
            secure.Open(static_cast<uint32_t>(endpoint.port), address, kSessionDocument);
        } else {
            socket->Open(static_cast<uint32_t>(endpoint.port), address);
        }
        // Header, then body, in one write: two small writes would meet
        // Nagle's algorithm and the peer's delayed acknowledgement.
        const std::string request = header + body;
        WZSOutputStream* out = socket->getOutputStream();
        out->write(request.data(), request.size());
        out->flush();

        // The reader's limits bound the header size and the answer body to kMaxAnswerBytes.
        HTTPMessageReader reader(*socket->getInputStream(), HTTPMessageReader::kDefaultBufferSize,
                                 HTTPMessageReader::kMaxHeaderBytes, kMaxAnswerBytes);
        HTTPMessage message;
        int status = 0;
        std::string reason;
        reader.getResponse(message, status, reason);
        // Only one interim 100 response is skipped; a second one counts as a non-200 status and
        // fails.
        if (status == 100) reader.getResponse(message, status, reason);
        if (status != 200) {
            char code[16];
            // For example, 404 is traced as "404" and 5 as "  5".
            std::snprintf(code, sizeof code, "%3d", status);
            trace(vsklog::kAuditPersistent, std::string("HTTP failure response code ") + code +
                                                " was returned from server at '" + uri +
                                                "' when attempting to make a CSK request.");
            // Returning here closes the socket through its owner.
            return failure(vsk::msg::kCskRemoteFailed, uri);
        }
        socket.reset();  // closed before the answer is worked on
        const std::string* type = message.getHeader("Content-Type");
        // A multipart answer is only traced; its content is still parsed as XML.
        if (type && type->size() >= 10 && startsWithNoCase(*type, 0, "multipart/"))
            trace(vsklog::kAudit, "HTTP response was multipart.");
        answer.assign(reinterpret_cast<const char*>(message.contentBytes()), message.contentSize());
    } catch (const CSKReadTimeout&) {
        trace(vsklog::kAuditPersistent,
              "Could not request the CSK from the remote CM at '" + uri + "' due to socket read timeout.");
        return vsk::Status(kReadTimedOut, CCryptoMessage(vsk::msg::kCskReadTimedOut).add(uri));
    } catch (...) {
        ERR_clear_error();
        trace(vsklog::kAuditPersistent, "An error occurred when attempting to make CSK HTTP request to '" + uri + "'");
        return failure(vsk::msg::kCskRemoteFailed, uri);
    }

    std::vector<uint8_t> record;
    vsk::Status parsedAnswer = parseAnswer(answer, uri, record);
    if (!parsedAnswer) return parsedAnswer;
    vsk::Status opened = openAnswer(id, record, uri, context, entry);
    // The decoded record is wiped whether or not opening succeeded.
    OPENSSL_cleanse(record.data(), record.size());
    if (!opened) return opened;
    trace(vsklog::kAuditPersistent, "CSK was successfully obtained.");
    return vsk::Status::ok();
}

vsk::Status CSKRemoteRequest::request(std::string_view id, const std::vector<std::string>& uris,
                                      const Context& context, std::unique_ptr<CskEntry>& entry, size_t& answered) {
    // answered and entry are reset first, so a failure never leaves them holding values from an
    // earlier call.
    answered = 0;
    entry.reset();
    // An empty list fails with -13 and no message.
    if (uris.empty()) return vsk::Status(kCrypto, CCryptoMessage());
    vsk::Status status;
    // URIs are tried in order until one succeeds. answered is that URI's zero-based index: for
    // three URIs where the first fails and the second succeeds, answered is 1.
    for (size_t i = 0; i < uris.size(); ++i) {
        status = requestFromURI(id, uris[i], context, entry);
        if (status) {
            answered = i;
            return status;
        }
        // A read time-out ends the loop, and the remaining URIs are not tried. Otherwise the
        // status of the last URI tried is returned.
        if (status.code() == kReadTimedOut) break;
    }
    return status;
}
