/*
 * Serves each connection to the loopback CA through handle, which reads the request and optionally
 * waits. It then checks the HMAC over the base64 PKCS#10 text and the request's own signature. A
 * request that fails is refused, as is every request when the ErrorText fault is set. Otherwise
 * issue builds the certificate, whose key or signer changes under the OtherKey and NotSignedByCA
 * faults. The answer is a SOAP envelope sent as HTTP 200. Counters are atomic; the list of
 * answered certificates is only read and written under m_lock.
 */
#include "AutoCaPeer.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "TokenBytes.h"

namespace vsktest {

namespace {

// Returns the text after the first open up to the next close, or "" if either is missing;
// between("a<x>1</x>", "<x>", "</x>") gives "1", so an absent element and an empty one look the
// same.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    size_t begin = text.find(open);
    if (begin == std::string::npos) return "";
    begin += open.size();
    size_t end = text.find(close, begin);
    return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

std::string der(X509* cert) {
    unsigned char* out = nullptr;
    // i2d_X509 allocates the output buffer; a negative length gives an empty string.
    int n = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return s;
}

std::string envelope(const std::string& bodyContent) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" +
           bodyContent + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

}  // namespace

AutoCaPeer::AutoCaPeer(X509* caCert, EVP_PKEY* caKey, std::string password, int lifetimeSeconds)
    : m_password(std::move(password)),
      m_server([this](ScriptedServer::Connection& c) { handle(c); }, false, lifetimeSeconds) {
    // Each shared_ptr below frees one reference, so taking a reference first leaves the caller's
    // own references untouched.
    X509_up_ref(caCert);
    EVP_PKEY_up_ref(caKey);
    m_caCert.reset(caCert, X509_free);
    m_caKey.reset(caKey, EVP_PKEY_free);
}

// Stops the server in the body, before any member is destroyed, so no handler runs against a
// half-destroyed peer.
AutoCaPeer::~AutoCaPeer() { m_server.stop(); }

std::vector<std::string> AutoCaPeer::answeredCertificates() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_answered;
}

std::string AutoCaPeer::issue(X509_REQ* request) {
    // A request with the OtherKey fault gets a certificate for a fresh key instead of its own.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> requested(X509_REQ_get_pubkey(request), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(nullptr, EVP_PKEY_free);
    EVP_PKEY* subjectKey = requested.get();
    EVP_PKEY* signingKey = m_caKey.get();
    if (m_fault == Fault::OtherKey) {
        other.reset(EVP_RSA_gen(2048));
        subjectKey = other.get();
    } else if (m_fault == Fault::NotSignedByCA) {
        // The NotSignedByCA fault keeps the CA as issuer name but signs with an unrelated fresh
        // key.
        other.reset(EVP_RSA_gen(2048));
        signingKey = other.get();
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // Version field 2 means an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    // Serials start above 5000, so the first certificate gets 5001.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++m_serial);
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(m_caCert.get()));
    // Backdated five minutes so that a checker whose clock is slightly behind still sees it as
    // valid; valid for one year.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
    X509_set_pubkey(cert.get(), subjectKey);
    if (!X509_sign(cert.get(), signingKey, EVP_sha256())) return "";
    return der(cert.get());
}

void AutoCaPeer::handle(ScriptedServer::Connection& connection) {
    const std::string request = connection.readRequest();
    if (m_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs.load()));
    const std::string requestText = between(request, "<pkcs10data>", "</pkcs10data>");
    const std::string hmac = unbase64(between(request, "sha1HMAC=\"", "\""));
    // The digest is picked by the HMAC's length: 20 bytes means SHA-1, 32 means SHA-256, anything
    // else fails the check.
    const EVP_MD* md = hmac.size() == 20 ? EVP_sha1() : hmac.size() == 32 ? EVP_sha256() : nullptr;
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expectedLength = 0;
    // The HMAC covers the base64 text exactly as sent, not the decoded DER; CRYPTO_memcmp compares
    // in constant time.
    bool valid = md && HMAC(md, m_password.data(), static_cast<int>(m_password.size()),
                            reinterpret_cast<const unsigned char*>(requestText.data()), requestText.size(), expected,
                            &expectedLength) &&
                 expectedLength == hmac.size() && CRYPTO_memcmp(expected, hmac.data(), hmac.size()) == 0;
    const std::string requestDer = unbase64(requestText);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(requestDer.data());
    // The request is decoded only when the HMAC matched; d2i advances p past what it reads.
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        valid ? d2i_X509_REQ(nullptr, &p, static_cast<long>(requestDer.size())) : nullptr, X509_REQ_free);
    // Verifying with the request's own key checks that the requester holds the matching private
    // key.
    valid = req && X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) == 1;

    std::string body;
    // Checked before the fault, so a bad request is refused the same way whatever fault is set.
    if (!valid) {
        ++m_refused;
        body = envelope("<error><text>the request's HMAC or signature does not verify</text></error>");
    } else if (m_fault == Fault::ErrorText) {
        ++m_refused;
        body = envelope(std::string("<error><text>") + kErrorText + "</text></error>");
    } else {
        const std::string issuedDer = issue(req.get());
        ++m_issued;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_answered.push_back(issuedDer);
        }
        body = envelope("<caResponse xmlns=\"http://www.vskprovider.example/schemas/autoCAService/1/\"><certResponse>"
                        "<requestedCert><x509data>" +
                        base64(issuedDer) + "</x509data></requestedCert><caCert><x509data>" +
                        base64(der(m_caCert.get())) + "</x509data></caCert></certResponse></caResponse>");
    }
    // Errors are also sent as 200 with the error in the body; Connection: close ends each exchange
    // after one answer.
    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace vsktest
