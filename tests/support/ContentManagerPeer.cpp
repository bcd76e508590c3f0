/*
 * Runs a loopback SOAP server that hands out common symmetric keys and records every request it
 * receives. `serve` reads the HTTP request and verifies the PKCS#7 blob inside `trustedValue`. It
 * then parses the signed record into a `Request`, stores that under `m_lock`, and picks an answer
 * according to the current fault. `answerFor` looks up the asked-for or current key, encodes it
 * with `encodeCskEntry` and encrypts it to the record's certificate. The result is double base64.
 * `m_keys`, `m_currentId` and `m_requests` are shared with test threads under `m_lock`, while
 * `m_fault` and `m_released` are atomics read by the server thread.
 */
#include "ContentManagerPeer.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace vsktest {

namespace {

const char kEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
// The bus namespace the provider writes its query in.
const char kBusNs[] = "http://www.vskprovider.example/schemas/ravbus/3/";
// The closing marker has a blank before its `>`, and both markers must match the request byte for
// byte.
const char kValueStart[] = "<trustedValue xsi:type=\"xsd:base64Binary\">";
const char kValueEnd[] = "</trustedValue >";

// Adapts an OpenSSL free function into a `unique_ptr` deleter, so every early return releases the
// object.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

std::string base64(const std::string& bytes) {
    // The buffer holds 4 characters per started group of 3 bytes plus the NUL that
    // `EVP_EncodeBlock` writes; 5 bytes need 8 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool unbase64(const std::string& text, std::string& out) {
    // `EVP_DecodeBlock` needs whole 4-character groups, so any other length is rejected up front.
    if (text.size() % 4 != 0) return false;
    out.assign(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t pad = 0;
    // `EVP_DecodeBlock` counts padding as zero bytes, so each trailing `=` is subtracted. For
    // example, "QQ==" reports 3 bytes and keeps 1.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

// Lengths under 0x80 take one byte. Longer ones take 0x80 plus the byte count, then the big-endian
// bytes, so 300 becomes 82 01 2C.
std::string derLength(size_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string bytes;
    while (n) {
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
        n >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

template <class T>
std::string der(T* object, int (*encode)(const T*, unsigned char**)) {
    int n = encode(object, nullptr);
    if (n <= 0) return "";
    std::string out(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    encode(object, &p);
    return out;
}

// The first `EVP_PKEY_encrypt` call only sizes the output; the second fills it. `length` may
// shrink, hence the resize. Any failure yields an empty string.
std::string encryptTo(EVP_PKEY* key, const std::string& plain) {
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) != 1)
        return "";
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &length, in, plain.size()) != 1)
        return "";
    out.resize(length);
    return out;
}

std::string httpAnswer(const std::string& status, const std::string& body) {
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// `OBJ_nid2obj` returns a shared object, which is not freed. The time and octet string are
// allocated here and are freed after encoding.
std::string encodeCskEntry(int cipherNid, const std::string& keyBytes, time_t created) {
    ASN1_OBJECT* oid = OBJ_nid2obj(cipherNid);
    ASN1_UTCTIME* time = ASN1_UTCTIME_set(nullptr, created);
    ASN1_OCTET_STRING* key = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(key, reinterpret_cast<const unsigned char*>(keyBytes.data()), static_cast<int>(keyBytes.size()));
    std::string content = der<ASN1_OBJECT>(oid, i2d_ASN1_OBJECT) + der<ASN1_UTCTIME>(time, i2d_ASN1_UTCTIME) +
                          der<ASN1_OCTET_STRING>(key, i2d_ASN1_OCTET_STRING);
    ASN1_UTCTIME_free(time);
    ASN1_OCTET_STRING_free(key);
    // Prefixes the byte 0x01 and the SEQUENCE tag to the DER length and content.
    return std::string("\x01\x30", 2) + derLength(content.size()) + content;
}

std::string cskAnswerBody(const std::string& value, bool withValue) {
    return std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kEnvelopeNs + "\" xmlns:bus=\"" + kBusNs +
           "\">\n <SOAP-ENV:Body>\n  <bus:queryResponse>\n   <queryResult>\n    <item>\n     <commonSymmetricKey>\n" +
           (withValue ? "      <value>" + value + "</value>\n" : std::string("      <other>x</other>\n")) +
           "     </commonSymmetricKey>\n    </item>\n   </queryResult>\n  </bus:queryResponse>\n </SOAP-ENV:Body>\n"
           "</SOAP-ENV:Envelope>\n";
}

uint16_t refusingLoopbackPort() {
    // Binding to port 0 lets the kernel pick a free port. Returns 0 if the socket, bind or lookup
    // fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);  // bound, never listened: connections to it are refused
    return port;
}

ContentManagerPeer::ContentManagerPeer(const std::string& caPem, int lifetimeSeconds, SSL_CTX* tls)
    : m_caPem(caPem), m_tls(tls != nullptr) {
    // The server is made in the body, after `m_caPem` and `m_tls` are set; its handler captures
    // `this`.
    m_server = std::make_unique<ScriptedServer>([this](ScriptedServer::Connection& c) { serve(c); }, false,
                                                lifetimeSeconds, tls);
}

ContentManagerPeer::~ContentManagerPeer() {
    // Releases first so that a handler waiting under `Fault::Hold` can finish before the server is
    // torn down.
    release();
    m_server.reset();
}

std::string ContentManagerPeer::uri() const {
    return m_server->base(m_tls ? "https" : "http") + "/p2pd/servlet/dispatch";
}

std::string ContentManagerPeer::addKey(const std::string& cipherName, const std::string& keyBytes, bool current) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The identifier is the raw 20-byte SHA-1 of the key bytes, so adding the same bytes again
    // replaces that entry.
    SHA1(reinterpret_cast<const unsigned char*>(keyBytes.data()), keyBytes.size(), digest);
    std::string id(reinterpret_cast<const char*>(digest), sizeof digest);
    std::lock_guard<std::mutex> guard(m_lock);
    // `OBJ_txt2nid` accepts short or long names; an unknown name gives `NID_undef`.
    m_keys[id] = Key{OBJ_txt2nid(cipherName.c_str()), keyBytes};
    if (current || m_currentId.empty()) m_currentId = id;
    return id;
}

void ContentManagerPeer::release() { m_released = true; }

std::vector<ContentManagerPeer::Request> ContentManagerPeer::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

size_t ContentManagerPeer::requestCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.size();
}

void ContentManagerPeer::serve(ScriptedServer::Connection& connection) {
    Request request;
    request.rawHttp = connection.readRequest();
    const std::string& http = request.rawHttp;
    // For "POST /x HTTP/1.1", this takes the text between offset 5 and the next blank, which is
    // "/x". Other methods leave `path` empty.
    if (http.compare(0, 5, "POST ") == 0) request.path = http.substr(5, http.find(' ', 5) - 5);

    Cert requester;
    const size_t start = http.find(kValueStart);
    const size_t end = start == std::string::npos ? start : http.find(kValueEnd, start);
    std::string blob;
    if (end != std::string::npos &&
        unbase64(http.substr(start + sizeof kValueStart - 1, end - start - (sizeof kValueStart - 1)), blob)) {
        const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
        Pkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())));
        Store store(X509_STORE_new());
        // `PKCS7_BINARY` keeps the signed content from MIME canonicalisation. With no CA,
        // `PKCS7_NOVERIFY` checks the signature but not the signer's chain.
        int flags = PKCS7_BINARY;
        if (m_caPem.empty()) {
            flags |= PKCS7_NOVERIFY;
        } else {
            Bio pem(BIO_new_mem_buf(m_caPem.data(), static_cast<int>(m_caPem.size())));
            Cert ca(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
            if (ca) X509_STORE_add_cert(store.get(), ca.get());
            // Any purpose is accepted, so the signing certificate's extended key usage does not
            // fail the chain.
            X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
        }
        Bio content(BIO_new(BIO_s_mem()));
        // On success, `PKCS7_verify` writes the signed content into `content`.
        if (p7 && PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, content.get(), flags) == 1) {
            request.signatureVerified = true;
            char* data = nullptr;
            long n = BIO_get_mem_data(content.get(), &data);
            const std::string record(data, static_cast<size_t>(n));
            // 0x02, address, names, certificate, optional identifier: nothing else.
            const auto* r = reinterpret_cast<const unsigned char*>(record.data());
            size_t at = 0;
            auto left = [&](size_t want) { return record.size() - at >= want; };
            // The fixed 9-byte head is checked by position. Byte 0 is 2, then tag 2, length 4,
            // four address bytes, tag 1, and the names length.
            if (left(9) && r[0] == 2 && r[1] == 2 && r[2] == 4 && r[7] == 1) {
                std::memcpy(&request.address, r + 3, 4);
                size_t names = r[8];
                at = 9;
                // Needs the names plus the certificate tag and its 4 length bytes. With 9 name
                // bytes, the tag is at 18 and the certificate starts at 23.
                if (left(names + 5)) {
                    request.names = record.substr(at, names);
                    at += names;
                    if (r[at] == 4) {
                        const size_t c = r[at + 1] | (r[at + 2] << 8) | (size_t(r[at + 3]) << 16) | (size_t(r[at + 4]) << 24);
                        at += 5;
                        if (left(c)) {
                            const unsigned char* cp = r + at;
                            requester.reset(d2i_X509(nullptr, &cp, static_cast<long>(c)));
                            at += c;
                            // `cp` must stop exactly at the announced length, so the DER fills the
                            // field with no trailing bytes.
                            bool good = requester && cp == r + at;
                            if (good && at < record.size()) {
                                // An optional identifier is tag 3 and a one-byte length, and it
                                // must end the record exactly.
                                good = left(2) && r[at] == 3 && left(2 + r[at + 1]) && at + 2 + r[at + 1] == record.size();
                                if (good) request.id = record.substr(at + 2, r[at + 1]);
                            }
                            // The signer sends its own encryption certificate.
                            STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
                            // The stack only borrows its certificates from `p7`, so `sk_X509_free`
                            // frees just the stack. Exactly one signer, equal to the carried
                            // certificate, is required.
                            good = good && signers && sk_X509_num(signers) == 1 &&
                                   X509_cmp(sk_X509_value(signers, 0), requester.get()) == 0;
                            sk_X509_free(signers);
                            request.recordParsed = good;
                        }
                    }
                }
            }
        }
        // Empties the thread's OpenSSL error queue so failed parses here leave nothing behind for
        // later calls.
        ERR_clear_error();
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Every request is recorded before any fault is applied, so even silent or failed answers
        // show up in `requests()`.
        m_requests.push_back(request);
    }

    // Reads the fault once, so a concurrent `setFault` cannot switch modes halfway through an
    // answer.
    const Fault fault = m_fault;
    if (fault == Fault::Silent) {
        connection.holdUntilClosed();
        return;
    }
    if (fault == Fault::Hold) {
        while (!m_released && !connection.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fault == Fault::Http500) {
        connection.send(httpAnswer("500 Internal Server Error", "<error>busy</error>"));
        return;
    }
    if (fault == Fault::NotXml) {
        connection.send(httpAnswer("200 OK", "this is not XML <<<"));
        return;
    }
    if (fault == Fault::NoValue) {
        connection.send(httpAnswer("200 OK", cskAnswerBody("", false)));
        return;
    }
    if (fault == Fault::NotBase64) {
        connection.send(httpAnswer("200 OK", cskAnswerBody("%%% not base64 %%%")));
        return;
    }
    std::string body = cskAnswerBody(answerFor(request, requester.get()));
    // Adds a 300 KiB XML comment, which puts the body past 256 KiB.
    if (fault == Fault::Oversized) body += "<!--" + std::string(300 * 1024, ' ') + "-->\n";
    const std::string answer = httpAnswer("200 OK", body);
    if (fault == Fault::CloseMidAnswer) {
        // Sends the first half of the bytes; for a 1000-byte answer, that is 500.
        connection.send(answer.substr(0, answer.size() / 2));
        return;
    }
    connection.send(answer);
}

std::string ContentManagerPeer::answerFor(const Request& request, X509* requester) {
    std::string r("\x01\x00", 2);
    std::string entry;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An empty identifier asks for the current key, which is the first added unless another
        // was made current.
        auto found = m_keys.find(request.id.empty() ? m_currentId : request.id);
        if (request.signatureVerified && request.recordParsed && found != m_keys.end())
            entry = encodeCskEntry(found->second.nid, found->second.key, std::time(nullptr) - 60);
    }
    const Fault fault = m_fault;
    // The error form sets the second byte to 9 and appends text. The text is "request not
    // verified" only when the signature failed, otherwise "no such key".
    if (fault == Fault::ServerError || entry.empty() || !requester) {
        r[1] = 9;
        r += request.signatureVerified ? "no such key" : "request not verified";
        return base64(base64(r));
    }
    if (fault == Fault::UndecodableEntry) entry = std::string("\x01\x30\x03\x02\x01\x00", 6);
    // The other key is a 2048-bit RSA key, made on first use and kept for later requests.
    if (fault == Fault::OtherCertificate && !m_otherKey) m_otherKey.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    EVP_PKEY* to = fault == Fault::OtherCertificate ? m_otherKey.get() : X509_get0_pubkey(requester);
    r += encryptTo(to, entry);
    // The message is base64-encoded twice before it goes into the SOAP value.
    return base64(base64(r));
}

}  // namespace vsktest
