/*
 * Maps the action name from a setInfoDocument to the function that builds that action, and builds
 * the action that answers before any name is chosen. kEntries is only ever read, by a linear
 * search. An entry with a null constructor is still found, and the session tells that case apart
 * from a name that is not listed.
 */
#include "provider/ActionFactory.h"

#include <cstring>

#include "provider/HandleInitialGetInfoAction.h"
#include "tokens/PersistentCSKEncryptAction.h"
#include "tokens/PersistentHMACAction.h"
#include "tokens/PersistentTMPEncryptAction.h"
#include "tokens/PersistentUserSessionIDAction.h"

namespace {

// Compared in this order, whole and case-sensitive. Actions not yet available
// in this build answer like refused names.
const ActionFactoryEntry kEntries[] = {
    {"XMLSign", nullptr},
    {"XMLEncrypt", nullptr},
    {"Sign", nullptr},
    {"Encrypt", nullptr},
    {"SignAndEncrypt", nullptr},
    {"BasicEncrypt", nullptr},
    {"BasicDigest", nullptr},
    {"CSKHMAC", &PersistentHMACAction::create},
    {"CSKEncrypt", &PersistentCSKEncryptAction::create},
    {"TMPEncrypt", &PersistentTMPEncryptAction::create},
    {"BrevondTrustedRequest", nullptr},
    {"DSServiceAccess", nullptr},
    {"Hash", nullptr},
    {"PasswordHMAC", nullptr},
    {"ReportSpecSign", nullptr},
    {"SecureStateSign", nullptr},
    {"CDSSign", nullptr},
    {"PDFEncrypt2", nullptr},
    {"UserSessionID", &PersistentUserSessionIDAction::create},
    {"GenericTrusted", nullptr},
    {"ValidateURL", nullptr},
    {"FileSignature", nullptr},
    {"CipherStream", nullptr},
    {"PasswordEncrypt", nullptr},
};

}  // namespace

// Returns the first entry whose name equals the argument exactly, so "sign" or "Sign " match
// nothing. A name not in kEntries gives nullptr.
const ActionFactoryEntry* findActionFactoryEntry(const std::string& name) {
    for (const auto& entry : kEntries) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

// This is the action a session uses until setInfoDocument has chosen one.
std::unique_ptr<IOpenSSLProviderImpl> createInitialGetInfoAction(void* hostContext, ProviderAllocFunction allocator) {
    return std::make_unique<HandleInitialGetInfoAction>(hostContext, allocator);
}
