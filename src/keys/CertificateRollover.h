// Renewal of an expired identity through the installation's automatic CA: a
// new key pair of the same kind and size, a certificate for it under the same
// subject, and the old pair kept in the keystore's history. Processes renew
// one at a time under the keystore's lock file and look again once they hold
// it, so an identity another process renewed meanwhile is not renewed twice.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "core/Status.h"
#include "platform/VSKUniquePtr.h"

class AutoCAClient;
class PKCS12Keystore;

class CertificateRollover {
public:
    // The whole rollover of the pair under `alias`; the old key is kept in the
    // history when `backupPrivateKey`. On failure the keystore holds what its
    // file holds.
    static vsk::Status _rolloverCert(PKCS12Keystore& keystore, const std::string& alias, bool backupPrivateKey,
                                     AutoCAClient& client);

    // A new pair for `oldCert`'s subject, issued by the automatic CA. The
    // answer is taken only when its certificate carries the new key and the
    // requested subject, is signed by the returned CA certificate, and that CA
    // certificate is trusted by `trusted` already.
    static vsk::Status _makeNewCert(X509* oldCert, AutoCAClient& client, X509_STORE* trusted,
                                    vsk::UniquePtr<X509>& newCert, vsk::UniquePtr<EVP_PKEY>& newKey,
                                    vsk::UniquePtr<X509>& caCert);

    // A key of the same kind and size as `old`: RSA (exponent 65537) or DSA
    // (new parameters); none for other kinds or when generation fails.
    static vsk::UniquePtr<EVP_PKEY> newKeyLike(EVP_PKEY* old);
};
