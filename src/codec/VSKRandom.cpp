/*
 * Fills buffers from RAND_bytes at any length and serves small public values from a per-thread
 * read-ahead buffer. A process-wide fork counter is raised by a pthread_atfork child handler,
 * registered once when the first buffer is built. Each buffer compares that counter with the count
 * at its last refill, so a forked child refills instead of handing out bytes copied from its
 * parent.
 */
#include "codec/VSKRandom.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/DUXException.h"

namespace {

// Raised in every forked child, so that no thread there hands out bytes its
// parent may also hand out.
std::atomic<uint64_t> g_forks{0};

void afterForkInChild() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct ReadAhead {
    static constexpr size_t kSize = 512;
    uint8_t bytes[kSize];
    // Starting at kSize makes the first call refill.
    size_t used = kSize;  // bytes[used..kSize) not yet handed out
    uint64_t forks = 0;

    ReadAhead() {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &afterForkInChild); });
    }
    ~ReadAhead() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

void VSKRandom::bytes(uint8_t* out, size_t n) {
    while (n > 0) {
        // RAND_bytes takes an int count, so larger requests are split into INT_MAX chunks.
        int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(out, chunk) != 1) throw DUXUnexpectedError("the random generator failed");
        out += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

void VSKRandom::publicBytes(uint8_t* out, size_t n) {
    if (n > kPublicMax) return bytes(out, n);
    thread_local ReadAhead ahead;
    const uint64_t forks = g_forks.load(std::memory_order_relaxed);
    // Refills when a fork happened or too few bytes remain. With used at 500 and n at 16, only 12
    // remain, so the 12 are wiped and discarded.
    if (ahead.forks != forks || ReadAhead::kSize - ahead.used < n) {
        OPENSSL_cleanse(ahead.bytes, sizeof ahead.bytes);
        // Marked empty before the refill, so if bytes() throws, the next call refills instead of
        // using wiped bytes.
        ahead.used = ReadAhead::kSize;
        bytes(ahead.bytes, sizeof ahead.bytes);
        ahead.used = 0;
        ahead.forks = forks;
    }
    std::memcpy(out, ahead.bytes + ahead.used, n);
    OPENSSL_cleanse(ahead.bytes + ahead.used, n);
    ahead.used += n;
}
