// Key material made at test time for the keystore tests, and readers of what
// the openssl command line prints about a PKCS#12 file.
#pragma once

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TokenBytes.h"
#include "platform/VSKUniquePtr.h"

namespace p12test {

using NameParts = std::vector<std::pair<std::string, std::string>>;

inline vsk::UniquePtr<EVP_PKEY> makeKey() { return vsk::UniquePtr<EVP_PKEY>(EVP_EC_gen("P-256")); }

// UTF8String values, so that a test may exceed the usual upper bounds.
inline vsk::UniquePtr<X509_NAME> makeName(const NameParts& parts) {
    vsk::UniquePtr<X509_NAME> name(X509_NAME_new());
    for (const auto& part : parts) {
        X509_NAME_add_entry_by_txt(name.get(), part.first.c_str(), V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(part.second.data()),
                                   static_cast<int>(part.second.size()), -1, 0);
    }
    return name;
}

// `serial` in decimal, negative or longer than 64 bits allowed.
inline vsk::UniquePtr<X509> makeCert(const NameParts& subject, const NameParts& issuer, const std::string& serial,
                                     EVP_PKEY* publicKey, EVP_PKEY* signingKey, bool isCA = false) {
    vsk::UniquePtr<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    BIGNUM* bn = nullptr;
    BN_dec2bn(&bn, serial.c_str());
    vsk::UniquePtr<BIGNUM> serialBn(bn);
    vsk::UniquePtr<ASN1_STRING> serialInt(BN_to_ASN1_INTEGER(serialBn.get(), nullptr));
    X509_set_serialNumber(cert.get(), serialInt.get());
    X509_set_subject_name(cert.get(), makeName(subject).get());
    X509_set_issuer_name(cert.get(), makeName(issuer).get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), publicKey);
    if (isCA) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        if (!ext) return nullptr;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert.get(), signingKey, EVP_sha256())) return nullptr;
    return cert;
}

struct IssuerAndSerialFree {
    void operator()(PKCS7_ISSUER_AND_SERIAL* p) const { PKCS7_ISSUER_AND_SERIAL_free(p); }
};
using IssuerAndSerialPtr = std::unique_ptr<PKCS7_ISSUER_AND_SERIAL, IssuerAndSerialFree>;

// What a PKCS#7 recipient info names: the issuer and serial of `cert`, or
// another serial of the same issuer.
inline IssuerAndSerialPtr issuerAndSerial(X509* cert, long otherSerial = -1) {
    IssuerAndSerialPtr ias(PKCS7_ISSUER_AND_SERIAL_new());
    X509_NAME_set(&ias->issuer, X509_get_issuer_name(cert));
    ASN1_INTEGER_free(ias->serial);
    if (otherSerial >= 0) {
        ias->serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(ias->serial, otherSerial);
    } else {
        ias->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    }
    return ias;
}

inline std::string certPem(X509* cert) {
    vsk::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

inline std::string keyPem(EVP_PKEY* key) {
    vsk::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

inline vsk::UniquePtr<X509> certFromPem(const std::string& pem) {
    vsk::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return vsk::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

inline vsk::UniquePtr<EVP_PKEY> keyFromPem(const std::string& pem) {
    vsk::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return vsk::UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

inline std::string sha1Hex(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    return vsktest::hexOf(std::string(reinterpret_cast<const char*>(digest), length), true);
}

inline vsk::UniquePtr<EVP_PKEY> makeRsaKey() { return vsk::UniquePtr<EVP_PKEY>(EVP_RSA_gen(2048)); }

// A positive random serial of `bytes` bytes (top bit set below the sign bit,
// so that it is always that long), in decimal.
inline std::string randomSerial(int bytes) {
    std::vector<unsigned char> raw(static_cast<size_t>(bytes));
    if (RAND_bytes(raw.data(), bytes) != 1) return "";
    raw[0] = static_cast<unsigned char>((raw[0] & 0x7F) | 0x40);
    vsk::UniquePtr<BIGNUM> bn(BN_bin2bn(raw.data(), bytes, nullptr));
    char* text = BN_bn2dec(bn.get());
    std::string out = text ? text : "";
    OPENSSL_free(text);
    return out;
}

// `data` enveloped to `cert` (PKCS#7, AES-256), DER.
inline std::string envelopeTo(X509* cert, const std::string& data) {
    vsk::UniquePtr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, cert);
    vsk::UniquePtr<PKCS7> p7(PKCS7_encrypt(recipients, in.get(), EVP_aes_256_cbc(), PKCS7_BINARY));
    sk_X509_free(recipients);
    unsigned char* der = nullptr;
    int length = p7 ? i2d_PKCS7(p7.get(), &der) : 0;
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

// The issuer and serial the first recipient info of an enveloped message names.
inline const PKCS7_ISSUER_AND_SERIAL* firstRecipient(PKCS7* p7) {
    if (!p7 || !PKCS7_type_is_enveloped(p7) || !p7->d.enveloped) return nullptr;
    PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    return info ? info->issuer_and_serial : nullptr;
}

inline vsk::UniquePtr<PKCS7> parsePkcs7(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return vsk::UniquePtr<PKCS7>(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// The content of an enveloped message opened with the pair; "" when it does not open.
inline std::string openEnvelope(PKCS7* p7, X509* cert, EVP_PKEY* key) {
    vsk::UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
    if (!p7 || !key || PKCS7_decrypt(p7, key, cert, out.get(), PKCS7_BINARY) != 1) return "";
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// A keystore written with OpenSSL's own PKCS#12 functions, bag by bag, as an
// earlier release or another tool may have left it.
struct Bag {
    X509* cert;     // may be null
    EVP_PKEY* key;  // may be null
    std::string name;
};
inline bool writeP12(const std::string& path, const std::vector<Bag>& bags, const char* password) {
    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    bool ok = true;
    for (const Bag& b : bags) {
        unsigned char id[EVP_MAX_MD_SIZE];
        unsigned int idLength = 0;
        if (b.cert && b.key) ok = ok && X509_digest(b.cert, EVP_sha1(), id, &idLength);
        if (b.cert) {
            PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, b.cert);
            ok = ok && bag && PKCS12_add_friendlyname(bag, b.name.c_str(), -1) &&
                 (!b.key || PKCS12_add_localkeyid(bag, id, static_cast<int>(idLength)));
        }
        if (b.key) {
            PKCS12_SAFEBAG* bag =
                PKCS12_add_key(&keyBags, b.key, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password);
            ok = ok && bag && PKCS12_add_friendlyname(bag, b.name.c_str(), -1) &&
                 (!b.cert || PKCS12_add_localkeyid(bag, id, static_cast<int>(idLength)));
        }
    }
    if (ok && certBags) ok = PKCS12_add_safe(&safes, certBags, NID_pbe_WithSHA1And40BitRC2_CBC, 2048, password);
    if (ok && keyBags) ok = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    vsk::UniquePtr<PKCS12> p12(ok ? PKCS12_add_safes(safes, 0) : nullptr);
    ok = p12 && PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 2048, EVP_sha1());
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!ok) return false;
    vsk::UniquePtr<BIO> out(BIO_new_file(path.c_str(), "wb"));
    return out && i2d_PKCS12_bio(out.get(), p12.get()) == 1;
}

// One PEM block printed by "openssl pkcs12 -nodes" with the attributes of its bag.
struct PrintedBag {
    std::string kind;  // "CERTIFICATE", "PRIVATE KEY"
    std::string friendlyName;
    bool hasFriendlyName = false;
    std::string localKeyId;  // upper-case hex without blanks
    std::string pem;
};

inline std::vector<PrintedBag> parsePrintedBags(const std::string& output) {
    std::vector<PrintedBag> bags;
    PrintedBag current;
    std::istringstream in(output);
    std::string line;
    bool inPem = false;
    while (std::getline(in, line)) {
        if (inPem) {
            current.pem += line + "\n";
            if (line.rfind("-----END ", 0) == 0) {
                bags.push_back(current);
                current = PrintedBag();
                inPem = false;
            }
            continue;
        }
        if (line.rfind("Bag Attributes", 0) == 0) {
            current = PrintedBag();
        } else if (line.rfind("-----BEGIN ", 0) == 0) {
            size_t end = line.find("-----", 11);
            current.kind = line.substr(11, end == std::string::npos ? std::string::npos : end - 11);
            current.pem = line + "\n";
            inPem = true;
        } else {
            size_t at = line.find("friendlyName: ");
            if (at != std::string::npos) {
                current.friendlyName = line.substr(at + 14);
                current.hasFriendlyName = true;
            }
            at = line.find("localKeyID: ");
            if (at != std::string::npos) {
                for (char c : line.substr(at + 12)) {
                    if (c != ' ') current.localKeyId += static_cast<char>(toupper(static_cast<unsigned char>(c)));
                }
            }
        }
    }
    return bags;
}

}  // namespace p12test
