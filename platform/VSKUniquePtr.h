// Owning pointers for OpenSSL and Xerces objects, in the manner of
// bssl::UniquePtr: vsk::UniquePtr<EVP_MD_CTX> frees with EVP_MD_CTX_free.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMLSParser.hpp>

namespace vsk {

template <class T>
struct Deleter;

#define VSK_DEFINE_DELETER(type, freeFunction) \
    template <>                                \
    struct Deleter<type> {                     \
        void operator()(type* p) const { freeFunction(p); } \
    };

VSK_DEFINE_DELETER(BIO, BIO_free_all)
VSK_DEFINE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free)
VSK_DEFINE_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
VSK_DEFINE_DELETER(EVP_MAC, EVP_MAC_free)
VSK_DEFINE_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free)
VSK_DEFINE_DELETER(EVP_MD, EVP_MD_free)
VSK_DEFINE_DELETER(EVP_CIPHER, EVP_CIPHER_free)
VSK_DEFINE_DELETER(EVP_PKEY, EVP_PKEY_free)
VSK_DEFINE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
VSK_DEFINE_DELETER(X509, X509_free)
VSK_DEFINE_DELETER(X509_NAME, X509_NAME_free)
VSK_DEFINE_DELETER(X509_STORE, X509_STORE_free)
VSK_DEFINE_DELETER(X509_STORE_CTX, X509_STORE_CTX_free)
VSK_DEFINE_DELETER(X509_REQ, X509_REQ_free)
VSK_DEFINE_DELETER(PKCS7, PKCS7_free)
VSK_DEFINE_DELETER(PKCS12, PKCS12_free)
VSK_DEFINE_DELETER(ASN1_OBJECT, ASN1_OBJECT_free)
// ASN1_INTEGER, ASN1_OCTET_STRING and kin are all ASN1_STRING.
VSK_DEFINE_DELETER(ASN1_STRING, ASN1_STRING_free)
VSK_DEFINE_DELETER(BIGNUM, BN_free)

#undef VSK_DEFINE_DELETER

template <class T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

// Xerces objects that are released rather than deleted.
struct XercesReleaser {
    template <class T>
    void operator()(T* p) const {
        if (p) p->release();
    }
};
using DOMDocumentPtr = std::unique_ptr<xercesc::DOMDocument, XercesReleaser>;

}  // namespace vsk
