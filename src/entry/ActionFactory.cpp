#include "entry/ActionFactory.h"

#include <cstring>

#include "tokens/PersistentCDSSignAction.h"
#include "tokens/PersistentCipherStreamAction.h"
#include "pki/PersistentEncryptAction.h"
#include "documents/PersistentFileSignatureAction.h"
#include "documents/PersistentPDFEncrypt2Action.h"
#include "documents/PersistentPDFEncryptAction.h"
#include "pki/PersistentSignAction.h"
#include "pki/PersistentSignAndEncryptAction.h"
#include "documents/PersistentValidateURLAction.h"
#include "entry/HandleInitialGetInfoAction.h"
#include "tokens/PersistentCSKEncryptAction.h"
#include "tokens/PersistentDSServiceAccessTokenAction.h"
#include "tokens/PersistentGenericTrustedAction.h"
#include "tokens/PersistentHMACAction.h"
#include "tokens/PersistentHashAction.h"
#include "tokens/PersistentPasswordEncryptAction.h"
#include "tokens/PersistentPasswordHMACAction.h"
#include "tokens/PersistentReportSpecSignAction.h"
#include "tokens/PersistentSecureStateSignAction.h"
#include "tokens/PersistentTMPEncryptAction.h"
#include "tokens/PersistentUserSessionIDAction.h"

namespace {

// Compared in this order, whole and case-sensitive. Actions not yet available
// in this build answer like refused names.
const ActionFactoryEntry kEntries[] = {
    {"XMLSign", nullptr},
    {"XMLEncrypt", nullptr},
    {"Sign", &PersistentSignAction::create},
    {"Encrypt", &PersistentEncryptAction::create},
    {"SignAndEncrypt", &PersistentSignAndEncryptAction::create},
    {"BasicEncrypt", nullptr},
    {"BasicDigest", nullptr},
    {"CSKHMAC", &PersistentHMACAction::create},
    {"CSKEncrypt", &PersistentCSKEncryptAction::create},
    {"TMPEncrypt", &PersistentTMPEncryptAction::create},
    {"BrevondTrustedRequest", nullptr},
    {"DSServiceAccess", &PersistentDSServiceAccessTokenAction::create},
    {"Hash", &PersistentHashAction::create},
    {"PasswordHMAC", &PersistentPasswordHMACAction::create},
    {"ReportSpecSign", &PersistentReportSpecSignAction::create},
    {"SecureStateSign", &PersistentSecureStateSignAction::create},
    {"CDSSign", &PersistentCDSSignAction::create},
    {"PDFEncrypt2", &PersistentPDFEncrypt2Action::create},
    // Advertised in the action list, so it builds the first-generation PDF action.
    {"PDFEncrypt", &PersistentPDFEncryptAction::create},
    {"UserSessionID", &PersistentUserSessionIDAction::create},
    {"GenericTrusted", &PersistentGenericTrustedAction::create},
    {"ValidateURL", &PersistentValidateURLAction::create},
    {"FileSignature", &PersistentFileSignatureAction::create},
    {"CipherStream", &PersistentCipherStreamAction::create},
    {"PasswordEncrypt", &PersistentPasswordEncryptAction::create},
};

}  // namespace

const ActionFactoryEntry* findActionFactoryEntry(const std::string& name) {
    for (const auto& entry : kEntries) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

std::unique_ptr<IOpenSSLProviderImpl> createInitialGetInfoAction(void* hostContext, ProviderAllocFunction allocator) {
    return std::make_unique<HandleInitialGetInfoAction>(hostContext, allocator);
}
