#include "codec/VSKRandom.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/DUXException.h"

void VSKRandom::bytes(uint8_t* out, size_t n) {
    while (n > 0) {
        int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(out, chunk) != 1) throw DUXUnexpectedError("the random generator failed");
        out += chunk;
        n -= static_cast<size_t>(chunk);
    }
}
