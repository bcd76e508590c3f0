/*
 * Runs a loopback HTTP server that plays the content manager's CA-certificate cache and builds
 * that service's binary messages. The server thread calls `handle` for each connection. `handle`
 * pulls the base64 request message out of the SOAP body and checks its authenticator against
 * `m_options.password`. It then answers with a freshness, certificate-list or error message,
 * wrapped by `soapAnswer`, or refuses with a 500. The static builders are public so tests can
 * produce the same bytes without a connection. The three atomic counters are the state that tests
 * read back while the server thread updates them.
 */
#include "CaSyncPeer.h"

#include <openssl/evp.h>

#include <cstring>

#include "TokenBytes.h"

namespace vsktest {

namespace {

// A one-shot digest whose length follows the algorithm, for example 32 bytes for SHA-256 and 20
// for SHA-1.
std::string digestOf(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// A version 3 answer names its digest; a version 2 one is SHA-1 (the test
// processes run without the FIPS policy).
std::string answerDigest(uint8_t version, const std::string& digestName) {
    return version == 3 ? digestName : "SHA1";
}

// Tag byte, 4-byte little-endian length, then the value; for example, tag 0x08 around a 4-byte
// value makes 9 bytes.
std::string element(uint8_t tag, const std::string& value) {
    return std::string(1, static_cast<char>(tag)) + le32(static_cast<uint32_t>(value.size())) + value;
}

// Returns the text between the first `open` marker and the next `close` after it, or an empty
// string when either marker is missing.
std::string envelopeText(const std::string& request, const char* open, const char* close) {
    size_t begin = request.find(open);
    if (begin == std::string::npos) return "";
    begin += std::strlen(open);
    size_t end = request.find(close, begin);
    return end == std::string::npos ? "" : request.substr(begin, end - begin);
}

}  // namespace

// Returns an empty string when OpenSSL knows no digest of that name, so the element carrying it is
// then empty.
std::string CaSyncPeer::authenticator(const std::string& digestName, const std::string& password,
                                      const std::string& parts) {
    const EVP_MD* md = EVP_get_digestbyname(digestName.c_str());
    if (!md) return "";
    return digestOf(md, password + digestOf(md, password + parts));
}

// For version 3 with SHA-256 the message is 66 bytes: version 1, digest name 12, authenticator 37,
// locale 7 and value 9. Version 2 has no name element and a 20-byte SHA-1 authenticator, making 42
// bytes.
std::string CaSyncPeer::freshnessMessage(uint8_t version, uint32_t freshness, const std::string& password,
                                         const std::string& digestName) {
    const std::string value = le32(freshness);
    std::string m(1, static_cast<char>(version));
    if (version == 3) m += element(0x0C, digestName);
    // The authenticated parts are the version byte, the tag 0x02 and the same four freshness bytes
    // that the 0x08 element carries.
    m += element(0x02, authenticator(answerDigest(version, digestName), password,
                                     std::string(1, static_cast<char>(version)) + "\x02" + value));
    // The locale element has a one-byte length rather than the 4-byte length that `element`
    // writes.
    m += std::string("\x07\x05", 2) + "en_US";
    m += element(0x08, value);
    return m;
}

// `run` prefixes each certificate with its length so the parser can split them, while the
// authenticator covers only the bare concatenation `payload`. Unlike the freshness form, the
// digest name follows the authenticator here.
std::string CaSyncPeer::getMessage(uint8_t version, const std::vector<std::string>& ders, const std::string& password,
                                   const std::string& digestName) {
    std::string run, payload;
    for (const auto& der : ders) {
        run += le32(static_cast<uint32_t>(der.size())) + der;
        payload += der;
    }
    std::string m(1, static_cast<char>(version));
    m += element(0x04, authenticator(answerDigest(version, digestName), password,
                                     std::string(1, static_cast<char>(version)) + "\x04" + payload));
    if (version == 3) m += element(0x0C, digestName);
    m += element(0x08, run);
    return m;
}

// The error form carries no authenticator, only the version, tag 0x09 and the length-prefixed
// text.
std::string CaSyncPeer::errorMessage(uint8_t version, const std::string& text) {
    return std::string(1, static_cast<char>(version)) + "\x09" + le32(static_cast<uint32_t>(text.size())) + text;
}

std::string CaSyncPeer::soapAnswer(const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><bus:queryResponse xmlns:bus=\"http://www.vskprovider.example/schemas/ravbus/3/\">"
           "<queryResult><item><cachedCACertificates><value>" +
           base64(base64(message)) +
           "</value></cachedCACertificates></item></queryResult></bus:queryResponse></SOAP-ENV:Body>"
           "</SOAP-ENV:Envelope>\n";
}

// `m_options` is initialised before `m_server`, so `m_options.tls` and `m_options.freshness` are
// already set when those members are built.
CaSyncPeer::CaSyncPeer(Options options, const std::vector<X509*>& certificates)
    : m_options(std::move(options)),
      m_ders(),
      m_currentFreshness(m_options.freshness),
      m_server([this](ScriptedServer::Connection& c) { handle(c); }, false, 60, m_options.tls) {
    // With a null output pointer, `i2d_X509` allocates the buffer, which is freed right after
    // copying. A certificate that fails to encode is left out of the list.
    for (X509* cert : certificates) {
        unsigned char* out = nullptr;
        int n = i2d_X509(cert, &out);
        if (n > 0) m_ders.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        OPENSSL_free(out);
    }
}

// Stops the server explicitly, before any member is destroyed.
CaSyncPeer::~CaSyncPeer() { m_server.stop(); }

// Requests are always parsed in the version 2 layout, whatever version the answers use.
void CaSyncPeer::handle(ScriptedServer::Connection& connection) {
    const std::string request = connection.readRequest();
    // The request message: version 2, type, authenticator, digest name, locale.
    const std::string message =
        unbase64(envelopeText(request, "<trustedValue xsi:type=\"xsd:base64Binary\">", "</trustedValue >"));
    bool valid = message.size() > 6 && message[0] == 2 && request.find("<item xsi:type=\"cm:propEnum\">"
                                                                         "cachedCACertificates</item>") !=
                                                              std::string::npos;
    uint8_t type = valid ? static_cast<uint8_t>(message[1]) : 0;
    if (valid) {
        // `d` is the authenticator's length. For SHA-256, `d` is 32, so the name tag sits at 38,
        // its length at 39 to 42, and the name starts at 43.
        const uint32_t d = readLe32(message, 2);
        const size_t nameAt = 6 + d;
        valid = message.size() > nameAt + 5 && message[nameAt] == 0x0C;
        if (valid) {
            const uint32_t m = readLe32(message, nameAt + 1);
            const std::string name = message.substr(nameAt + 5, m);
            // The request is checked with `password`, never with `signingPassword`. Its
            // authenticated parts are only the byte 0x02 and the type byte.
            valid = message.size() >= nameAt + 5 + m &&
                    message.substr(6, d) == authenticator(name, m_options.password,
                                                          std::string("\x02", 1) + static_cast<char>(type));
        }
    }
    std::string body;
    // Answers use `signingPassword` when one is set, so a test can play a peer whose answers fail
    // verification.
    const std::string& password =
        m_options.signingPassword.empty() ? m_options.password : m_options.signingPassword;
    // Under `errorReply`, a valid request of any type other than 1 is counted as a get.
    if (valid && m_options.errorReply) {
        body = soapAnswer(errorMessage(m_options.version, "the CA cache is not available"));
        ++(type == 1 ? m_freshness : m_gets);
    } else if (valid && type == 1) {
        ++m_freshness;
        body = soapAnswer(freshnessMessage(m_options.version, m_currentFreshness.load(), password, m_options.digestName));
    } else if (valid && type == 3) {
        ++m_gets;
        body = soapAnswer(getMessage(m_options.version, m_ders, password, m_options.digestName));
    } else {
        ++m_refused;
        connection.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace vsktest
