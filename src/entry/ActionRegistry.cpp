/*
 * Holds one ordered table of action names, each with its description and a flag for whether
 * get-info lists it. Names with no class in this build get a description made here, holding only
 * the name and the meaning. The list of listed names is derived from the table and, when the
 * library loads, handed to vsk::installActionNames, so the layer below knows the names before any
 * session runs.
 */
#include "entry/ActionRegistry.h"

#include <deque>

#include "action/ActionCatalogue.h"
#include "documents/PersistentFileSignatureAction.h"
#include "documents/PersistentPDFEncrypt2Action.h"
#include "documents/PersistentPDFEncryptAction.h"
#include "documents/PersistentValidateURLAction.h"
#include "pki/PersistentEncryptAction.h"
#include "pki/PersistentSignAction.h"
#include "pki/PersistentSignAndEncryptAction.h"
#include "tokens/PersistentCDSSignAction.h"
#include "tokens/PersistentCSKEncryptAction.h"
#include "tokens/PersistentCipherStreamAction.h"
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

// A name the session recognises but this build does not construct.
const vsk::ActionDescription* notBuilt(const char* name) {
    // Called only while the registry's list is first built.
    static std::deque<vsk::ActionDescription> descriptions;
    // A deque, not a vector: emplace_back on a deque leaves earlier elements in place, so pointers
    // already returned and stored in the registry stay valid as more names are added.
    descriptions.emplace_back();
    descriptions.back().name = name;
    descriptions.back().meaning = "recognised, not available in this build";
    return &descriptions.back();
}

}  // namespace

const std::vector<ActionRegistryEntry>& actionRegistry() {
    // This order is the order get-info answers in. Entries marked false are still recognised, so
    // the session refuses them instead of calling them unknown. notBuilt entries marked true, such
    // as BasicEncrypt, are listed by get-info although this build has no class for them.
    static const std::vector<ActionRegistryEntry> entries = {
        {notBuilt("XMLSign"), false},
        {notBuilt("XMLEncrypt"), false},
        {&PersistentSignAction::description(), true},
        {&PersistentEncryptAction::description(), true},
        {&PersistentSignAndEncryptAction::description(), true},
        {notBuilt("BasicEncrypt"), true},
        {notBuilt("BasicDigest"), true},
        {&PersistentHMACAction::description(), true},
        {&PersistentCSKEncryptAction::description(), true},
        {&PersistentTMPEncryptAction::description(), true},
        {notBuilt("BrevondTrustedRequest"), false},
        {&PersistentDSServiceAccessTokenAction::description(), true},
        {&PersistentHashAction::description(), true},
        {&PersistentPasswordHMACAction::description(), true},
        {&PersistentReportSpecSignAction::description(), true},
        {&PersistentSecureStateSignAction::description(), true},
        {&PersistentCDSSignAction::description(), true},
        {&PersistentPDFEncryptAction::description(), true},
        {&PersistentPDFEncrypt2Action::description(), true},
        {&PersistentUserSessionIDAction::description(), true},
        {&PersistentGenericTrustedAction::description(), true},
        {&PersistentValidateURLAction::description(), true},
        {&PersistentFileSignatureAction::description(), true},
        {&PersistentCipherStreamAction::description(), true},
        {&PersistentPasswordEncryptAction::description(), true},
    };
    return entries;
}

const std::vector<std::string>& answeredActionNames() {
    // Built once, on the first call, from the registry: it keeps the registry order and skips
    // entries marked false. For the table above that is every name except the three marked false.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const ActionRegistryEntry& entry : actionRegistry())
            if (entry.answered) out.push_back(entry.description->name);
        return out;
    }();
    return names;
}

namespace {

// Every action reads the names from the layer below; they are known once
// this library is loaded.
const bool kNamesInstalled = (vsk::installActionNames(&answeredActionNames()), true);

}  // namespace
