// Why the last failure on this thread happened, noted where it happened (a
// store file that cannot be read, a key id not in the store) for the entry
// table, which describes a failure an action left without a document. The
// note is a catalogued message: file names and key ids, never key bytes,
// tokens or passwords.
#pragma once

#include "core/CCryptoMessage.h"

namespace vsk::cause {

void note(const CCryptoMessage& message) noexcept;
void clear() noexcept;
// The noted cause (id 0 when none), and the note is cleared.
CCryptoMessage take();

}  // namespace vsk::cause
