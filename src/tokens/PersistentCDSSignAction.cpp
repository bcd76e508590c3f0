/*
 * Computes a fixed-size keyed digest over the caller's data for the content store, keyed by a
 * password that the settings hold in encrypted form. protectData checks the arguments and decrypts
 * the configured password through the certificate manager. It then hashes the data, the password
 * and a constant suffix in that order, with SHA-1 or, when FIPS mode is on, SHA-256. The first 20
 * digest bytes go into a version-and-length token, which is returned as base64. Secrets are held
 * in strings that are cleansed when they go out of scope, and one digest context is reused across
 * calls of the same action.
 */
#include "tokens/PersistentCDSSignAction.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "core/ProviderConfiguration.h"
#include "codec/TokenFields.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "codec/TokenWriter.h"

namespace {

// Hashed after the password, so the same data and password under another suffix give a different
// digest. sizeof minus one leaves out the terminating NUL.
const char kSuffix[] = "CDSSign";

// Fetched once; other sessions may still use them while the process exits.
const EVP_MD* signatureDigest() {
    // Both digests are fetched on the first call, whichever mode is on, and kept as statics. A
    // failed fetch leaves a null that protectData reports as an error.
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The mode is asked on every call, so a change of FIPS mode switches the digest for every
    // token made after it.
    return ProviderConfiguration::isFipsEnabled() ? sha256 : sha1;
}

// Holds a secret string and cleanses its characters on every return path of protectData, including
// the early error returns.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

}  // namespace

// Built once on first use as a function-local static. Only the 'memory' location is accepted, and
// no selector is offered.
const vsk::ActionDescription& PersistentCDSSignAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "CDSSign";
        d.meaning = "keyed digests for the content store";
        d.construct = &PersistentCDSSignAction::create;
        d.steps = vsk::kConfiguration;
        d.selectors = vsk::kNoSelector;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("PasswordCDS", "password", &Settings::password, "the key of the digest"),
        };
        return d;
    }();
    return d;
}

// The digest context is created once and reused by each protectData. If the allocation fails it
// stays null, and protectData then reports an unexpected error instead of dereferencing it.
PersistentCDSSignAction::PersistentCDSSignAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()), m_digest(EVP_MD_CTX_new()) {
    useSettings(m_settings);
}

PersistentCDSSignAction::~PersistentCDSSignAction() = default;

std::unique_ptr<IOpenSSLProviderImpl> PersistentCDSSignAction::create(void* hostContext,
                                                                      ProviderAllocFunction allocator) {
    return std::make_unique<PersistentCDSSignAction>(hostContext, allocator);
}

// Clears the output and the error document before refusing, so the host never reads stale pointers
// from a call that is not offered.
int32_t PersistentCDSSignAction::unprotectData(ProviderBuffer*, ProviderBuffer* output, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    if (output) {
        output->data = nullptr;
        output->length = 0;
    }
    return VSK_E_NOT_IMPLEMENTED;
}

// The output is cleared before any check, so every failure below leaves it empty.
int32_t PersistentCDSSignAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    if (output) {
        output->data = nullptr;
        output->length = 0;
    }
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentCDSSignAction::protectData: unprotect data invalid",
                                               kOutputPresent, "PersistentCDSSignAction::protectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    logDebug(vsklog::kAuditPersistent, "PersistentCDSSignAction::protectData: validated input");

    // The secret setting is copied into a wiped string. An empty value means no password was
    // configured.
    Wiped configured{m_settings.password.get()};
    if (configured.text.empty()) {
        logFatal(vsklog::kAuditPersistent, "Error getting password property from document. No password given.");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    }
    Wiped password;
    // A negative result is a failure. It is reported with the same no-password message as a
    // missing setting.
    if (OpenSSLCertManager::getInstance().decryptSystemPassword(configured.text, password.text) < 0) {
        logFatal(vsklog::kAuditPersistent, "Could not decrypt the CDS signature password.");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    }

    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const EVP_MD* md = signatureDigest();
    EVP_MD_CTX* context = m_digest.get();
    // A missing digest or context, any OpenSSL failure, or a digest shorter than 20 bytes ends in
    // an unexpected-error report. SHA-1 yields exactly 20 bytes; SHA-256 yields 32, of which only
    // the first 20 go into the token.
    if (!md || !context || EVP_DigestInit_ex2(context, md, nullptr) != 1 ||
        EVP_DigestUpdate(context, input->data, static_cast<size_t>(input->length)) != 1 ||
        EVP_DigestUpdate(context, password.text.data(), password.text.size()) != 1 ||
        EVP_DigestUpdate(context, kSuffix, sizeof kSuffix - 1) != 1 ||
        EVP_DigestFinal_ex(context, digest, &digestLength) != 1 || digestLength < kDigestLength) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnexpectedError), errorDocument);
    }

    // Always 20 digest bytes under a length of 20, also from SHA-256.
    uint8_t token[kTokenLength];
    // One version byte plus a 4-byte length plus 20 digest bytes fills the 25-byte buffer exactly.
    TokenWriter writer(token, sizeof token);
    writer.writeByte(1);
    writer.writeLengthPrefixed(digest, kDigestLength);
    const std::string text = VSKBase64::encode(token, sizeof token);
    return returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
}
