// One small PKI per test process for the PKCS#7 host tests: the
// installation's CA, the server identity after one rollover (the earlier
// pair kept with its key), two peers issued by the CA and a stranger issued
// by a CA nobody trusts. The provider configures its identity keystore once
// per process, so every test of the binary shares this one.
//
// The keystore is written with OpenSSL's PKCS#12 functions in the layout the
// provider saves: "ca" and "encryption" bags, and the earlier identity under
// its issuer-and-serial alias. Everything is also written as PEM for the
// openssl command line.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ErrorDocuments.h"
#include "HostFixture.h"
#include "SetInfoXml.h"
#include "TestSupport.h"
#include "TokenBytes.h"

namespace vsktest {

namespace pkcs7fixture {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using Message = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using P12 = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

// Password for the keystore's encrypted certificate safe, for each shrouded key bag and for the
// file's MAC. pkcs7ConfigurationXml sends the same value so the provider can open the keystore.
constexpr const char* kPassword = "ks-pass";

// Subjects as the provider prints them (getExternalSubjectDnForCert).
constexpr const char* kCADN = "C=CA, O=Example Test, CN=Installation CA";
constexpr const char* kIdentityDN = "C=CA, O=Example Test, CN=Server Identity";
constexpr const char* kPeerDN = "C=CA, O=Example Test, CN=Peer One";
constexpr const char* kPeer2DN = "C=CA, O=Example Test, CN=Peer Two";
constexpr const char* kForeignCADN = "C=CA, O=Elsewhere, CN=Foreign CA";
constexpr const char* kStrangerDN = "C=CA, O=Elsewhere, CN=Stranger";
// Serials of the two identity certificates: the history alias of the earlier one.
constexpr long kOldIdentitySerial = 1001;
constexpr long kIdentitySerial = 1002;
// Issuer DN written with no spaces after the commas, then a semicolon and the earlier serial. It
// has to agree with kCADN and kOldIdentitySerial, because writeKeystore stores the earlier
// identity under this exact name.
constexpr const char* kOldIdentityAlias = "C=CA,O=Example Test,CN=Installation CA;1001";

// Turns "K=V, K=V" text into an X509_NAME. It splits on each comma, drops leading spaces, and uses
// the text before the first '=' as the field name and the rest as the value, adding entries in
// order. For example, kPeerDN yields C, O and CN entries. Values must not contain commas.
inline Name name(const std::string& dn) {
    Name n(X509_NAME_new());
    size_t start = 0;
    while (start < dn.size()) {
        size_t end = dn.find(',', start);
        if (end == std::string::npos) end = dn.size();
        std::string part = dn.substr(start, end - start);
        while (!part.empty() && part[0] == ' ') part.erase(0, 1);
        size_t eq = part.find('=');
        X509_NAME_add_entry_by_txt(n.get(), part.substr(0, eq).c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0);
        // Steps past the comma. For the last part, end is dn.size(), so start becomes dn.size() +
        // 1 and the loop stops.
        start = end + 1;
    }
    return n;
}

// Builds one extension from config-style text. The context names both the issuer and the subject
// so that values referring to either can be resolved. Returns false when OpenSSL rejects the value
// or the add fails; the built extension is freed here because X509_add_ext stores its own copy.
inline bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No config database is attached, so extension values cannot refer to config sections.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// `issuer` null: self-signed. `days` negative: already expired.
inline Cert makeCert(const std::string& subject, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                     bool ca, long days = 365) {
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_set_subject_name(cert.get(), name(subject).get());
    // A self-signed certificate's issuer name is its own subject.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name(subject).get());
    // notBefore is normally 300 seconds in the past. For negative days it is set one day before
    // notAfter. Example with days = -1: notBefore = now - 2 days and notAfter = now - 1 day, so
    // the certificate is already expired but its dates stay in order.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), days < 0 ? 86400L * (days - 1) : -300);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days);
    X509_set_pubkey(cert.get(), key);
    // For a self-signed certificate the certificate itself stands as issuer in the extension
    // context.
    X509* signer = issuer ? issuer : cert.get();
    // CA certificates get critical CA:TRUE with certificate and CRL signing. End-entity
    // certificates get CA:FALSE with signature, key and data encipherment usages, the usages
    // PKCS#7 signing and enveloping draw on.
    bool ok = ca ? addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                       addExtension(cert.get(), signer, NID_key_usage,
                                    "digitalSignature,keyEncipherment,dataEncipherment");
    // Signed with the issuer's key, or with the certificate's own key when self-signed. Any
    // failure returns null, which pki() checks for.
    if (!ok || !X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) return nullptr;
    return cert;
}

// Writes into a memory BIO and copies the bytes out before the BIO is freed, since
// BIO_get_mem_data only points into the BIO's buffer.
inline std::string pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

inline std::string pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so the openssl command line reads it without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Given a null output pointer, i2d_X509 allocates the buffer itself. A negative length on failure
// yields an empty string.
inline std::string der(X509* cert) {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return s;
}

using vsktest::base64;

// One keystore bag pair: certificate and key under `alias`, tied by the
// certificate's SHA-1 as local key id. A null key writes the certificate only.
inline bool addPair(STACK_OF(PKCS12_SAFEBAG) * *certBags, STACK_OF(PKCS12_SAFEBAG) * *keyBags, X509* cert,
                    EVP_PKEY* key, const std::string& alias, const char* password) {
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int idLength = 0;
    // The SHA-1 of the certificate serves as local key id. The same bytes go on both the
    // certificate bag and the key bag, which is how PKCS#12 readers pair a key with its
    // certificate.
    if (!X509_digest(cert, EVP_sha1(), id, &idLength)) return false;
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(certBags, cert);
    if (!bag || !PKCS12_add_friendlyname(bag, alias.c_str(), -1)) return false;
    // Certificate-only entries carry a friendly name but no local key id.
    if (!key) return true;
    if (!PKCS12_add_localkeyid(bag, id, static_cast<int>(idLength))) return false;
    // The key bag is shrouded individually with AES-256-CBC and 2048 iterations under the
    // password.
    PKCS12_SAFEBAG* keyBag = PKCS12_add_key(keyBags, key, 0, 2048, NID_aes_256_cbc, password);
    return keyBag && PKCS12_add_friendlyname(keyBag, alias.c_str(), -1) &&
           PKCS12_add_localkeyid(keyBag, id, static_cast<int>(idLength));
}

// One keystore entry; the certificate and key are borrowed, not owned.
struct Pair {
    X509* cert;
    EVP_PKEY* key;  // may be null
    std::string alias;
};

// Gathers every entry's bags, then places the certificate bags in a password-encrypted safe and
// the key bags in a second safe. It assembles the PKCS#12 and sets its MAC. The bag stacks are
// freed on every path, and the file is written only when every step succeeded.
inline bool writeKeystore(const std::string& path, const std::vector<Pair>& pairs, const char* password) {
    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    bool ok = true;
    for (const Pair& p : pairs) ok = ok && addPair(&certBags, &keyBags, p.cert, p.key, p.alias, password);
    ok = ok && PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, 2048, password);
    // NID -1 leaves this safe unencrypted because each key bag is already shrouded. The safe is
    // skipped when no entry had a key.
    if (ok && keyBags) ok = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    P12 p12(ok ? PKCS12_add_safes(safes, 0) : nullptr);
    // MAC with the same password, 2048 iterations and the default digest.
    ok = p12 && PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 2048, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!ok) return false;
    Bio out(BIO_new_file(path.c_str(), "wb"));
    return out && i2d_PKCS12_bio(out.get(), p12.get()) == 1;
}

// 2048-bit RSA key; null if generation fails.
inline Key rsaKey() { return Key(EVP_RSA_gen(2048)); }

// Owns all keys and certificates of the shared PKI. Peer Two and the stranger reuse peerKey, so
// there is no key per peer. An empty keystore means the setup failed, and PKCS7HostTest::SetUp
// stops on that.
struct Pki {
    std::string dir;  // also the place for the openssl command line's files
    // Set only after mkdtemp succeeds, so the destructor removes only a directory this process
    // created.
    bool owner = false;
    std::string keystore;
    Key caKey, oldIdentityKey, identityKey, peerKey, foreignKey;
    Cert ca, oldIdentity, identity, peer, peer2, foreignCA, stranger;

    // Runs at process exit, since the Pki lives in a function-local static. Removal errors are
    // swallowed through the error_code.
    ~Pki() {
        if (!owner) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& file) const { return dir + "/" + file; }
};

// Builds the PKI on the first call and returns the same object from then on. On failure it records
// a gtest failure and returns a partly filled Pki whose keystore is empty.
inline Pki& pki() {
    static std::unique_ptr<Pki> made = [] {
        auto owned = std::make_unique<Pki>();
        Pki& k = *owned;
        std::string templ = (std::filesystem::temp_directory_path() / "vsk-pkcs7-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so templ then holds the created directory's path.
        if (!mkdtemp(templ.data())) {
            ADD_FAILURE() << "mkdtemp";
            return owned;
        }
        k.dir = templ;
        k.owner = true;
        k.caKey = rsaKey();
        k.oldIdentityKey = rsaKey();
        k.identityKey = rsaKey();
        k.peerKey = rsaKey();
        k.foreignKey = rsaKey();
        // Both CAs are self-signed for 3650 days; every other certificate takes makeCert's default
        // of 365 days.
        k.ca = makeCert(kCADN, 1, k.caKey.get(), nullptr, nullptr, true, 3650);
        k.oldIdentity = makeCert(kIdentityDN, kOldIdentitySerial, k.oldIdentityKey.get(), k.ca.get(), k.caKey.get(),
                                 false);
        k.identity = makeCert(kIdentityDN, kIdentitySerial, k.identityKey.get(), k.ca.get(), k.caKey.get(), false);
        k.peer = makeCert(kPeerDN, 2001, k.peerKey.get(), k.ca.get(), k.caKey.get(), false);
        // The second peer shares the first one's key: signers are told apart by issuer and serial.
        k.peer2 = makeCert(kPeer2DN, 2002, k.peerKey.get(), k.ca.get(), k.caKey.get(), false);
        k.foreignCA = makeCert(kForeignCADN, 1, k.foreignKey.get(), nullptr, nullptr, true, 3650);
        // The stranger also reuses peerKey, but chains to the foreign CA instead of the
        // installation CA.
        k.stranger = makeCert(kStrangerDN, 3001, k.peerKey.get(), k.foreignCA.get(), k.foreignKey.get(), false);
        if (!k.ca || !k.oldIdentity || !k.identity || !k.peer || !k.peer2 || !k.foreignCA || !k.stranger) {
            ADD_FAILURE() << "could not make the test PKI";
            return owned;
        }
        k.keystore = k.path("identity.p12");
        // The layout the provider saves: the CA pair as "ca", the current identity as
        // "encryption", and the earlier identity under its issuer-and-serial alias.
        if (!writeKeystore(k.keystore,
                           {{k.ca.get(), k.caKey.get(), "ca"},
                            {k.identity.get(), k.identityKey.get(), "encryption"},
                            {k.oldIdentity.get(), k.oldIdentityKey.get(), kOldIdentityAlias}},
                           kPassword)) {
            ADD_FAILURE() << "could not write the identity keystore";
        }
        // PEM copies for the openssl command line, written into the same directory as the
        // keystore.
        writeFileText(k.path("ca.pem"), pem(k.ca.get()));
        writeFileText(k.path("identity.pem"), pem(k.identity.get()));
        writeFileText(k.path("identity.key"), pem(k.identityKey.get()));
        writeFileText(k.path("old-identity.pem"), pem(k.oldIdentity.get()));
        writeFileText(k.path("old-identity.key"), pem(k.oldIdentityKey.get()));
        writeFileText(k.path("peer.pem"), pem(k.peer.get()));
        writeFileText(k.path("peer2.pem"), pem(k.peer2.get()));
        writeFileText(k.path("peer.key"), pem(k.peerKey.get()));
        writeFileText(k.path("stranger.pem"), pem(k.stranger.get()));
        writeFileText(k.path("foreign-ca.pem"), pem(k.foreignCA.get()));
        return owned;
    }();
    return *made;
}

}  // namespace pkcs7fixture

// The identity and CA-keystore settings every PKCS#7 session sends.
inline std::string pkcs7ConfigurationXml(const std::string& keystore) {
    // The keystore path and the password are inserted without XML escaping, so neither may contain
    // XML special characters.
    return "<identities><identity><signing><subject>" + std::string(pkcs7fixture::kIdentityDN) +
           "</subject></signing></identity></identities><caInfo><ca><file>" + keystore +
           "</file><keyInfo><password><value>" + pkcs7fixture::kPassword + "</value></password></keyInfo></ca></caInfo>";
}

inline std::string recipientXml(const std::string& subject, const std::string& file = "",
                                const std::string& x509Data = "") {
    std::string xml = "<recipient>";
    if (!subject.empty()) xml += "<subject>" + subject + "</subject>";
    if (!file.empty() || !x509Data.empty()) {
        xml += "<certInfo>";
        if (!file.empty()) xml += "<file>" + file + "</file>";
        if (!x509Data.empty()) xml += "<x509Data>" + x509Data + "</x509Data>";
        xml += "</certInfo>";
    }
    return xml + "</recipient>";
}

// A host whose sessions run the PKCS#7 actions with the shared PKI.
class PKCS7HostTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // The first test builds the shared PKI here; an empty keystore stops every test before it
        // starts.
        ASSERT_FALSE(pkcs7fixture::pki().keystore.empty());
    }
    void TearDown() override {
        // Closes every session that session() or rawSession() opened.
        for (ProviderSessionHandle s : m_sessions) close(s);
    }

    const pkcs7fixture::Pki& pki() { return pkcs7fixture::pki(); }

    // A session for `action` with the shared configuration, memory data
    // unless `settings` says otherwise; null when set-info fails.
    ProviderSessionHandle session(const std::string& action, const std::string& settings = "",
                                  const std::string& location = "memory") {
        ProviderSessionHandle s = open();
        // Recorded before setInfo, so the session is closed in TearDown even when this returns
        // null.
        m_sessions.push_back(s);
        std::string error;
        // Order of the document: action, shared configuration, optional data location, then the
        // caller's settings.
        std::string doc = "<setInfoDocument><action>" + action + "</action>" + pkcs7ConfigurationXml(pki().keystore);
        if (!location.empty()) doc += "<dataLocation>" + location + "</dataLocation>";
        int32_t status = setInfo(s, doc + settings + "</setInfoDocument>", &error);
        EXPECT_EQ(status, 0) << error;
        return status == 0 ? s : nullptr;
    }
    // A session sending only `document` (the action name included).
    ProviderSessionHandle rawSession(const std::string& document, int32_t* status, std::string* error) {
        ProviderSessionHandle s = open();
        m_sessions.push_back(s);
        *status = setInfo(s, document, error);
        return s;
    }

    // Protect or unprotect; `out` gets what the provider returned, `error`
    // the error document. Checks that a result and an error document never
    // come together and that a failure hands over nothing but its document.
    int32_t call(bool protect, ProviderSessionHandle s, const std::string& in, std::string* out,
                 std::string* error = nullptr) {
        // Works on a copy so the provider gets a writable pointer. Empty input is passed as a null
        // pointer with length 0.
        std::string copy = in;
        ProviderBuffer input{copy.empty() ? nullptr : reinterpret_cast<uint8_t*>(&copy[0]), copy.size()};
        ProviderBuffer output{nullptr, 0};
        char* errorDocument = nullptr;
        // The allocation count around the call shows how many host buffers the provider handed
        // over.
        size_t before = hostAllocations();
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        int32_t status = fn(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument);
        size_t allocated = hostAllocations() - before;
        if (status == 0) {
            EXPECT_EQ(errorDocument, nullptr);
            EXPECT_NE(output.data, nullptr);
            EXPECT_EQ(allocated, 1u) << "one host buffer for the result";
        } else {
            EXPECT_EQ(output.data, nullptr);
            EXPECT_EQ(output.length, 0u);
            EXPECT_EQ(allocated, errorDocument ? 1u : 0u) << "a failure allocates only its error document";
        }
        // Copied into strings before both provider buffers are freed below, so the caller is left
        // with strings only.
        if (out) *out = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        if (error) *error = errorDocument ? errorDocument : "";
        std::free(output.data);
        std::free(errorDocument);
        return status;
    }
    int32_t protect(ProviderSessionHandle s, const std::string& in, std::string* out, std::string* error = nullptr) {
        return call(true, s, in, out, error);
    }
    int32_t unprotect(ProviderSessionHandle s, const std::string& in, std::string* out,
                      std::string* error = nullptr) {
        return call(false, s, in, out, error);
    }

    // The subjects of the `originators` list as get-info answers them.
    std::vector<std::string> originators(ProviderSessionHandle s) {
        std::string result, error;
        EXPECT_EQ(getInfo(s, "<getInfoDocument><originators/></getInfoDocument>", &result, &error), 0) << error;
        std::vector<std::string> subjects;
        for (size_t at = 0; (at = result.find("<subject>", at)) != std::string::npos;) {
            // 9 is the length of "<subject>", so at moves to the start of the subject text.
            at += 9;
            size_t end = result.find("</subject>", at);
            subjects.push_back(result.substr(at, end - at));
        }
        return subjects;
    }

    // Files for the openssl command line, inside this test's installation.
    std::string file(const std::string& name) { return install.path(name); }
    std::string writeTemp(const std::string& name, const std::string& bytes) {
        writeFileText(file(name), bytes);
        return file(name);
    }
    // Runs an openssl command; its exit status, with stderr in `output`.
    int openssl(const std::string& arguments, std::string* output = nullptr) {
        std::string out;
        // 2>&1 merges stderr into the captured output.
        int rc = runCommand("openssl " + arguments + " 2>&1", &out);
        if (output) *output = out;
        return rc;
    }

private:
    std::vector<ProviderSessionHandle> m_sessions;
};

}  // namespace vsktest
