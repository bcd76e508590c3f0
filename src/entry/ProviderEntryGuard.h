// Exception barrier of the entry table: nothing thrown inside the provider may
// reach the host. Each entry point runs its work through guardEntry().
#pragma once

#include <cstdint>

#include "platform/DUXException.h"
#include "core/CCryptoMessage.h"
#include "vsk/provider.h"

// Writes a one-entry error document (from malloc: no host allocator is
// attached at this level) when errorDocument is non-null. Never throws.
void reportAtBoundary(char** errorDocument, int32_t status, const CCryptoMessage& message) noexcept;

// The three handlers, tried in order: core-library assertion (vsk::msg::kAssertionFailed with
// the text and first back-trace frame), other core-library throwable
// (vsk::msg::kInternalError with the text), anything else (vsk::msg::kUnexpectedError). Always -1.
int32_t reportAssertError(char** errorDocument, const DUXAssertError& e) noexcept;
int32_t reportThrowable(char** errorDocument, const DUXThrowable& e) noexcept;
int32_t reportUnknownException(char** errorDocument) noexcept;

template <class Work>
int32_t guardEntry(char** errorDocument, Work&& work) noexcept {
    try {
        return work();
    } catch (const DUXAssertError& e) {
        return reportAssertError(errorDocument, e);
    } catch (const DUXThrowable& e) {
        return reportThrowable(errorDocument, e);
    } catch (...) {
        return reportUnknownException(errorDocument);
    }
}
