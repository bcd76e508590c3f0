#include "tokens/PersistentCDSSignAction.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "infodoc/XMLSchemaFactory.h"
#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "core/ProviderConfiguration.h"
#include "codec/TokenFields.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "codec/TokenWriter.h"

namespace {

const char kSuffix[] = "CDSSign";

// Fetched once; other sessions may still use them while the process exits.
const EVP_MD* signatureDigest() {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return ProviderConfiguration::isFipsEnabled() ? sha256 : sha1;
}

struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

}  // namespace

PersistentCDSSignAction::PersistentCDSSignAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator), m_digest(EVP_MD_CTX_new()) {
    XMLSchemaProperty* location = newProperty("dataLocation", "location");
    addAllowedValue(location, "memory");
    addToBothRoots(location);
    addToBothRoots(newProperty("PasswordCDS", "password"));
    getHandler().addSecretId("password");
}

PersistentCDSSignAction::~PersistentCDSSignAction() = default;

std::unique_ptr<IOpenSSLProviderImpl> PersistentCDSSignAction::create(void* hostContext,
                                                                      ProviderAllocFunction allocator) {
    return std::make_unique<PersistentCDSSignAction>(hostContext, allocator);
}

int32_t PersistentCDSSignAction::setInfoDocument(const char* document, char** errorDocument) {
    return handleSetInfo(document, errorDocument, kConfiguration);
}

int32_t PersistentCDSSignAction::getInfoDocument(const char* query, char** result, char** errorDocument) {
    return handleGetInfo(query, result, errorDocument);
}

int32_t PersistentCDSSignAction::unprotectData(ProviderBuffer*, ProviderBuffer* output, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    if (output) {
        output->data = nullptr;
        output->length = 0;
    }
    return VSK_E_NOT_IMPLEMENTED;
}

int32_t PersistentCDSSignAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    if (output) {
        output->data = nullptr;
        output->length = 0;
    }
    if (!input || !input->data || input->length == 0) {
        logDebug(vsklog::kAuditPersistent, "PersistentCDSSignAction::protectData: unprotect data invalid");
        return VSK_E_CRYPTO;
    }
    if (!output) {
        logDebug(vsklog::kAuditPersistent, "PersistentCDSSignAction::protectData: protectedText invalid");
        return VSK_E_CRYPTO;
    }
    logDebug(vsklog::kAuditPersistent, "PersistentCDSSignAction::protectData: validated input");

    Wiped configured{getHandler().value("password")};
    if (configured.text.empty()) {
        logFatal(vsklog::kAuditPersistent, "Error getting password property from document. No password given.");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    }
    Wiped password;
    if (OpenSSLCertManager::getInstance().decryptSystemPassword(configured.text, password.text) < 0) {
        logFatal(vsklog::kAuditPersistent, "Could not decrypt the CDS signature password.");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    }

    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const EVP_MD* md = signatureDigest();
    EVP_MD_CTX* context = m_digest.get();
    if (!md || !context || EVP_DigestInit_ex2(context, md, nullptr) != 1 ||
        EVP_DigestUpdate(context, input->data, static_cast<size_t>(input->length)) != 1 ||
        EVP_DigestUpdate(context, password.text.data(), password.text.size()) != 1 ||
        EVP_DigestUpdate(context, kSuffix, sizeof kSuffix - 1) != 1 ||
        EVP_DigestFinal_ex(context, digest, &digestLength) != 1 || digestLength < kDigestLength) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnexpectedError), errorDocument);
    }

    // Always 20 digest bytes under a length of 20, also from SHA-256.
    uint8_t token[kTokenLength];
    TokenWriter writer(token, sizeof token);
    writer.writeByte(1);
    writer.writeLengthPrefixed(digest, kDigestLength);
    const std::string text = VSKBase64::encode(token, sizeof token);
    return returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
}
