// A content manager on loopback for the CSK request tests: answers the
// provider's SOAP query for the common symmetric key as the real service
// does. It checks the request's PKCS#7 signature (against the installation's
// CA when one is given) and its record, then encrypts the asked-for entry to
// the certificate the record carries. It can be told to misbehave in the
// ways a real server or network can.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedServer.h"

namespace vsktest {

class ContentManagerPeer {
public:
    enum class Fault {
        None,
        Silent,            // reads the request and never answers
        CloseMidAnswer,    // sends half of the answer, then closes
        Http500,           // an HTTP error status
        NotXml,            // a 200 whose body is no XML
        NoValue,           // SOAP without the value element
        NotBase64,         // a value that is not base64
        ServerError,       // the server's own error report (second byte 9)
        OtherCertificate,  // the entry encrypted to a certificate that is not the requester's
        UndecodableEntry,  // decrypts, but is no CSK entry
        Oversized,         // a good answer padded past 256 KiB
        Hold,              // answers only after release()
    };

    // What one request carried.
    struct Request {
        bool signatureVerified = false;  // signature good (and chain to the CA when one was given)
        bool recordParsed = false;       // the record's layout was exact
        std::string path;                // from the request line
        std::string id;                  // asked-for identifier, empty for the current CSK
        std::string names;               // "locale|installation id"
        uint32_t address = 0;            // network order
        std::string rawHttp;             // the whole request as received
    };

    // `caPem` (may be empty): the CA the requester's signing certificate
    // must chain to. With `tls` (a server context, e.g. TlsServerContext's)
    // it answers over TLS at an "https://" URI.
    explicit ContentManagerPeer(const std::string& caPem = "", int lifetimeSeconds = 120, SSL_CTX* tls = nullptr);
    ~ContentManagerPeer();
    ContentManagerPeer(const ContentManagerPeer&) = delete;
    ContentManagerPeer& operator=(const ContentManagerPeer&) = delete;

    bool ok() const { return m_server && m_server->ok(); }
    // "http://127.0.0.1:PORT/p2pd/servlet/dispatch" ("https://" over TLS)
    std::string uri() const;
    // Connections whose TLS handshake the client refused.
    int failedHandshakes() const { return m_server->failedHandshakes(); }

    // A key it can hand out; the first added is the current one unless
    // another is made current. Returns its identifier (SHA-1 of the key).
    std::string addKey(const std::string& cipherName, const std::string& keyBytes, bool current = false);
    void setFault(Fault fault) { m_fault = fault; }
    void release();

    std::vector<Request> requests() const;
    size_t requestCount() const;

private:
    void serve(ScriptedServer::Connection& connection);
    std::string answerFor(const Request& request, X509* requester);

    struct Key {
        int nid;
        std::string key;
    };
    std::shared_ptr<EVP_PKEY> m_otherKey;  // for Fault::OtherCertificate
    std::string m_caPem;
    bool m_tls = false;
    std::atomic<Fault> m_fault{Fault::None};
    std::atomic<bool> m_released{false};
    mutable std::mutex m_lock;
    std::map<std::string, Key> m_keys;
    std::string m_currentId;
    std::vector<Request> m_requests;
    std::unique_ptr<ScriptedServer> m_server;
};

// A loopback port with nothing listening on it (connections are refused).
uint16_t refusingLoopbackPort();

// The encoded CSK entry (0x01, then SEQUENCE { cipher OID, UTCTime, key }).
std::string encodeCskEntry(int cipherNid, const std::string& keyBytes, time_t created);

// The CSK answer's SOAP body carrying `value`, or without a value element.
std::string cskAnswerBody(const std::string& value, bool withValue = true);

}  // namespace vsktest
