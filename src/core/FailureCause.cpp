#include "core/FailureCause.h"

namespace vsk::cause {
namespace {

thread_local CCryptoMessage t_cause;

}  // namespace

void note(const CCryptoMessage& message) noexcept {
    try {
        t_cause = message;
    } catch (...) {
        t_cause = CCryptoMessage();
    }
}

// Runs at the start of every call: nothing to do when no cause is noted.
void clear() noexcept {
    if (t_cause.isSet()) note(CCryptoMessage());
}

CCryptoMessage take() {
    CCryptoMessage cause = t_cause;
    clear();
    return cause;
}

}  // namespace vsk::cause
