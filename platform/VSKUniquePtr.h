// Owning pointers for OpenSSL and Xerces objects, in the manner of
// bssl::UniquePtr: vsk::UniquePtr<EVP_MD_CTX> frees with EVP_MD_CTX_free.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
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
VSK_DEFINE_DELETER(ASN1_TYPE, ASN1_TYPE_free)
VSK_DEFINE_DELETER(EVP_KDF_CTX, EVP_KDF_CTX_free)
VSK_DEFINE_DELETER(PKCS12_SAFEBAG, PKCS12_SAFEBAG_free)
// The ASN.1 free of PKCS8_PRIV_KEY_INFO cleanses the key bytes.
VSK_DEFINE_DELETER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
VSK_DEFINE_DELETER(SSL, SSL_free)
VSK_DEFINE_DELETER(SSL_CTX, SSL_CTX_free)

// A stack owns its elements: they are freed with it.
#define VSK_DEFINE_STACK_DELETER(type)                                              \
    template <>                                                                     \
    struct Deleter<STACK_OF(type)> {                                                \
        void operator()(STACK_OF(type) * p) const { sk_##type##_pop_free(p, type##_free); } \
    };

VSK_DEFINE_STACK_DELETER(X509)
VSK_DEFINE_STACK_DELETER(PKCS7)
VSK_DEFINE_STACK_DELETER(PKCS12_SAFEBAG)
VSK_DEFINE_STACK_DELETER(ASN1_TYPE)

#undef VSK_DEFINE_STACK_DELETER

#undef VSK_DEFINE_DELETER

template <class T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

// A stack of certificates that belong to someone else: only the stack is freed.
struct BorrowedX509StackDeleter {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using BorrowedX509Stack = std::unique_ptr<STACK_OF(X509), BorrowedX509StackDeleter>;

// Memory OpenSSL allocated for the caller (i2d output, printed names).
struct OpenSSLFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
template <class T>
using OpenSSLMemory = std::unique_ptr<T, OpenSSLFree>;

// Xerces objects that are released rather than deleted.
struct XercesReleaser {
    template <class T>
    void operator()(T* p) const {
        if (p) p->release();
    }
};
using DOMDocumentPtr = std::unique_ptr<xercesc::DOMDocument, XercesReleaser>;

// A sequence of ASN.1 values that may hold key bytes: its octet strings are
// wiped before the memory goes back.
struct CleansingAsn1SequenceDeleter {
    void operator()(STACK_OF(ASN1_TYPE) * sequence) const {
        for (int i = 0; i < sk_ASN1_TYPE_num(sequence); ++i) {
            ASN1_TYPE* element = sk_ASN1_TYPE_value(sequence, i);
            ASN1_STRING* s = element && element->type == V_ASN1_OCTET_STRING ? element->value.octet_string : nullptr;
            if (s && ASN1_STRING_length(s) > 0) {
                OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
            }
        }
        sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
    }
};
using CleansingAsn1SequencePtr = std::unique_ptr<STACK_OF(ASN1_TYPE), CleansingAsn1SequenceDeleter>;

}  // namespace vsk
