/*
 * Gives the base input stream its vector read, which appends to a buffer, and the default refusals
 * of time-out and cancel that subclasses override.
 */
#include "transport/WZSStreams.h"

long WZSInputStream::read(std::vector<uint8_t>& buffer, size_t length) {
    const size_t used = buffer.size();
    buffer.resize(used + length);
    long got = -1;
    try {
        got = length == 0 ? 0 : read(buffer.data() + used, length);
    } catch (...) {
        // On a throw the buffer shrinks back to its old size, so callers never see the bytes that
        // were not filled.
        buffer.resize(used);
        throw;
    }
    // At end of stream (-1) nothing is kept; otherwise only the bytes actually read remain.
    buffer.resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
    return got;
}

bool WZSInputStream::setTimeout(int) {
    throw DUXUnsupportedOperationError("WZSInputStream::setTimeout");
}

bool WZSInputStream::setCancel(bool) {
    throw DUXUnsupportedOperationError("WZSInputStream::setCancel");
}

void WZSInputStream::cancel() {
    throw DUXIllegalStateError("WZSInputStream::cancel");
}
