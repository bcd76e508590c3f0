/*
 * Renews an expired identity certificate held in a PKCS#12 keystore by asking the automatic CA for
 * a new one. _rolloverCert takes the keystore lock, checks expiry again, saves, and then calls
 * _makeNewCert. That call makes a key through newKeyLike, sends the request through the
 * AutoCAClient, and accepts the answer only after checking it against the old certificate and the
 * trusted store. The new pair is then rolled into the keystore under the alias, the CA certificate
 * is added, and the keystore is saved again. Every path releases the lock, and a failure after the
 * keystore was changed reloads it from its file.
 */
#include "keys/CertificateRollover.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "core/MessageIds.h"
#include "core/ProviderConfiguration.h"
#include "keys/PKCS12Keystore.h"
#include "logging/VSKLog.h"
#include "transport/AutoCAClient.h"
#include "vsk/provider.h"

namespace {

void trace(const char* text) { logDebug(vsklog::kAuditPersistent, text); }

// True only when a certificate is given and its notAfter lies before the current time; a null
// certificate counts as not expired, which _rolloverCert handles like one already renewed.
bool expired(const X509* cert) {
    time_t now = std::time(nullptr);
    return cert && X509_cmp_time(X509_get0_notAfter(cert), &now) < 0;
}

// Drops whatever OpenSSL queued so it does not surface in a later error check, and names the CA
// endpoint in the returned message.
vsk::Status failure(const std::string& url) {
    ERR_clear_error();
    return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kRequestFailed).add(url));
}

// Rebuilds the client's message with the same id and its parameters in order, so the returned
// status carries the client's own reason.
CCryptoMessage fromClient(const DUXMessage& message) {
    CCryptoMessage copy(message.getId());
    for (const auto& parameter : message.getParameters()) copy.add(parameter);
    return copy;
}

// Verification uses the store alone, with no untrusted intermediates passed, so `cert` passes only
// when it chains to a certificate the store already holds. A null store or a failed context
// allocation gives false, and the error queue is cleared either way.
bool trustedBy(X509_STORE* store, X509* cert) {
    vsk::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    const bool ok = store && ctx && X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) &&
                    X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

vsk::UniquePtr<EVP_PKEY> CertificateRollover::newKeyLike(EVP_PKEY* old) {
    if (!old) return nullptr;
    // The new key takes the old key's size, so a 2048-bit RSA key is replaced by a 2048-bit one.
    const int bits = EVP_PKEY_get_bits(old);
    vsk::UniquePtr<EVP_PKEY> key;
    if (EVP_PKEY_get_base_id(old) == EVP_PKEY_RSA) {
        vsk::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        vsk::UniquePtr<BIGNUM> exponent(BN_new());
        EVP_PKEY* made = nullptr;
        // Each step runs only if the one before it succeeded; any failure leaves `key` empty.
        if (ctx && exponent && BN_set_word(exponent.get(), RSA_F4) && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) > 0 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &made) > 0)
            key.reset(made);
        if (!key) trace("An error occurred when attempting to generate a new RSA keypair.");
    } else if (EVP_PKEY_get_base_id(old) == EVP_PKEY_DSA) {
        // DSA needs domain parameters first: fresh ones of the old size are generated, then the
        // key is made from them, and the parameter object is freed when the block ends.
        vsk::UniquePtr<EVP_PKEY_CTX> paramCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
        EVP_PKEY* params = nullptr;
        if (paramCtx && EVP_PKEY_paramgen_init(paramCtx.get()) > 0 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), bits) > 0 &&
            EVP_PKEY_paramgen(paramCtx.get(), &params) > 0) {
            vsk::UniquePtr<EVP_PKEY> parameters(params);
            vsk::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(parameters.get(), nullptr));
            EVP_PKEY* made = nullptr;
            if (ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &made) > 0) key.reset(made);
        }
        if (!key) trace("An error occurred when attempting to generate a new DSA signing keypair.");
    } else {
        trace("CertificateRollover::newKeyLike: the identity's key is neither RSA nor DSA");
    }
    // Cleared on success as well, so nothing queued during generation is left for a later caller's
    // error check.
    ERR_clear_error();
    return key;
}

vsk::Status CertificateRollover::_makeNewCert(X509* oldCert, AutoCAClient& client, X509_STORE* trusted,
                                              vsk::UniquePtr<X509>& newCert, vsk::UniquePtr<EVP_PKEY>& newKey,
                                              vsk::UniquePtr<X509>& caCert) {
    const std::string& url = client.getEndpoint().url;
    if (!oldCert) return failure(url);
    vsk::UniquePtr<EVP_PKEY> key = newKeyLike(X509_get0_pubkey(oldCert));
    if (!key) return vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kCertificateRequestNotBuilt));

    vsk::UniquePtr<X509> cert, issuer;
    // The request reuses the old subject and the configured default digest; a nonzero return is a
    // failure, and the client's last error becomes the status.
    if (client.requestCertificate(X509_get_subject_name(oldCert), key.get(), ProviderConfiguration::defaultDigest(),
                                  cert, issuer) != 0) {
        trace("An error occurred when attempting to request a new certificate from the Auto CA.");
        ERR_clear_error();
        return vsk::Status(VSK_E_CRYPTO, fromClient(client.getLastError()));
    }
    // The answer must carry the key generated above (its private half matches) and exactly the old
    // subject; otherwise it is rejected.
    if (X509_check_private_key(cert.get(), key.get()) != 1 ||
        X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_subject_name(oldCert)) != 0) {
        trace("The certificate's public key was incorrect when attempting to request a new certificate from the "
              "Auto CA.");
        return failure(url);
    }
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.get());
    // The returned certificate must be signed by the key of the CA certificate that came with it.
    if (!issuerKey || X509_verify(cert.get(), issuerKey) != 1) {
        trace("The certificate issuer's public key was not that of our parent CA when attempting to request a new "
              "certificate from the Auto CA.");
        return failure(url);
    }
    // The answer is not authenticated: a CA certificate the installation does
    // not trust already must not become trusted through it.
    if (!trustedBy(trusted, issuer.get())) {
        trace("CertificateRollover::_makeNewCert: the Auto CA answered with a CA certificate this installation does "
              "not trust");
        return failure(url);
    }
    // The outputs are set only here, after every check, so on any failure the caller's pointers
    // stay as they were.
    newCert = std::move(cert);
    newKey = std::move(key);
    caCert = std::move(issuer);
    return vsk::Status::ok();
}

vsk::Status CertificateRollover::_rolloverCert(PKCS12Keystore& keystore, const std::string& alias,
                                               bool backupPrivateKey, AutoCAClient& client) {
    // When the exclusive lock cannot be had, its status is returned unchanged and nothing else is
    // touched.
    vsk::Status locked = keystore.ensureLockedAndFresh();
    if (!locked) {
        trace("An error occurred when attempting to get an exclusive lock on the signing/encryption keystore when "
              "rolling over a security certificate.");
        return locked;
    }
    vsk::Status result;
    // Set just before the in-memory keystore is first altered; only after that point does a
    // failure need a reload from the file.
    bool changed = false;
    try {
        vsk::UniquePtr<X509> current = keystore.getCert(alias);
        if (!current || !expired(current.get())) {
            // Another process renewed it while we waited for the lock.
            keystore.unlock();
            return vsk::Status::ok();
        }
        // The keystore is saved once before the CA is contacted; if this save fails, no request is
        // sent.
        result = keystore.saveKeystore2();
        vsk::UniquePtr<X509> newCert, caCert;
        vsk::UniquePtr<EVP_PKEY> newKey;
        if (result) {
            vsk::UniquePtr<X509_STORE> trusted = keystore.getTrustedCertStore();
            result = _makeNewCert(current.get(), client, trusted.get(), newCert, newKey, caCert);
        }
        if (result) {
            changed = true;
            const int32_t rolled = keystore.rolloverCert(alias, newCert.get(), newKey.get(), backupPrivateKey);
            // A nonzero code from the keystore becomes the status code, and the message names the
            // keystore file.
            if (rolled != 0) result = vsk::Status(rolled, CCryptoMessage(vsk::msg::kKeystoreFile).add(keystore.getFileName()));
        }
        // The CA certificate goes in only after the pair was rolled, and the second save runs only
        // while every step so far has succeeded.
        if (result) keystore.addCert(PKCS12Keystore::kCAAlias, caCert.get());
        if (result) result = keystore.saveKeystore2();
    } catch (...) {
        trace("A general error occurred when attempting to roll over a security certificate.");
        // Any exception becomes a crypto error naming the file; the lock is still released below.
        result = vsk::Status(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kKeystoreFile).add(keystore.getFileName()));
    }
    keystore.unlock();
    if (!result) {
        logFatal(vsklog::kAuditPersistent, "A failure occurred when attempting to roll over a security certificate.");
        // What is in memory goes back to what the file holds.
        if (changed) keystore.loadKeystore();
    }
    return result;
}
