/*
 * Turns exceptions caught at the entry table into a failure status, a fatal audit log line and,
 * when the caller gave a slot, a one-entry error document. reportAtBoundary builds and serialises
 * the document. Each report function builds a message from what was caught, logs it, hands it to
 * reportAtBoundary and returns VSK_E_FAIL.
 */
#include "entry/ProviderEntryGuard.h"

#include "logging/VSKLog.h"
#include "action/CCryptoError.h"
#include "core/MessageIds.h"

void reportAtBoundary(char** errorDocument, int32_t status, const CCryptoMessage& message) noexcept {
    // A null slot means the caller wants no document, so nothing is built.
    if (!errorDocument) return;
    try {
        CCryptoError error;
        error.add(status, message);
        error.serialise(errorDocument);
    } catch (...) {
        // Not even a failure to describe a failure may cross the table.
        *errorDocument = nullptr;
    }
}

int32_t reportAssertError(char** errorDocument, const DUXAssertError& e) noexcept {
    try {
        CCryptoMessage message(vsk::msg::kAssertionFailed);
        message.add(e.getText());
        // Only the first back-trace frame goes into the message; an empty trace adds nothing.
        if (!e.getBackTrace().empty()) message.add(e.getBackTrace().front());
        logFatal(vsklog::kAuditPersistent, "ProviderInterface: internal assertion failed: " + e.getText() +
                                                (e.getBackTrace().empty() ? "" : " at " + e.getBackTrace().front()));
        reportAtBoundary(errorDocument, VSK_E_FAIL, message);
    } catch (...) {
    }
    // Returned outside the try, so a throwing log or message still yields the failure status.
    return VSK_E_FAIL;
}

int32_t reportThrowable(char** errorDocument, const DUXThrowable& e) noexcept {
    try {
        CCryptoMessage message(vsk::msg::kInternalError);
        message.add(e.getText());
        logFatal(vsklog::kAuditPersistent, "ProviderInterface: internal error: " + e.getText());
        reportAtBoundary(errorDocument, VSK_E_FAIL, message);
    } catch (...) {
    }
    return VSK_E_FAIL;
}

int32_t reportUnknownException(char** errorDocument) noexcept {
    // Logging has its own try so that a failing log still lets the error document below be
    // written.
    try {
        logFatal(vsklog::kAuditPersistent, "ProviderInterface: unexpected exception caught at the entry table");
    } catch (...) {
    }
    reportAtBoundary(errorDocument, VSK_E_FAIL, CCryptoMessage(vsk::msg::kUnexpectedError));
    return VSK_E_FAIL;
}
