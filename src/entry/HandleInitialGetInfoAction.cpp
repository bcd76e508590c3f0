/*
 * Implements the action a session holds before set-info chooses one. Get-info goes to the shared
 * answerGetInfo; set-info, protect and unprotect return not-implemented with no error document.
 */
#include "entry/HandleInitialGetInfoAction.h"
#include "core/MessageIds.h"

int32_t HandleInitialGetInfoAction::setInfoDocument(const char*, char** errorDocument) {
    // Leaving the document null lets the session's ensureReported write the message saying no
    // action is chosen yet.
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}

// No null pre-check here: a null query or result is reported as -13 with vsk::msg::kMissingArgument.
int32_t HandleInitialGetInfoAction::getInfoDocument(const char* query, char** result, char** errorDocument) {
    return answerGetInfo(query, result, errorDocument);
}

int32_t HandleInitialGetInfoAction::protectData(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}

int32_t HandleInitialGetInfoAction::unprotectData(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
