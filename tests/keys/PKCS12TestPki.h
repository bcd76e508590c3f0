// Key material made at test time for the keystore tests, and readers of what
// the openssl command line prints about a PKCS#12 file.
#pragma once

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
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
