// Random salts, IVs, keys and session IDs.
#pragma once

#include <cstddef>
#include <cstdint>

class VSKRandom {
public:
    // Fills `n` bytes from the process's strong generator; fails only when
    // the generator does, which is reported as an exception.
    static void bytes(uint8_t* out, size_t n);

    // The same generator for small values that are made public (session IDs
    // in tokens), read ahead into a per-thread buffer so that most calls cost
    // no generator call (each one takes OpenSSL's locks and a getpid). Bytes
    // are wiped from the buffer as they are handed out; a forked child never
    // uses its parent's buffer. Larger requests go to bytes().
    static void publicBytes(uint8_t* out, size_t n);
    static constexpr size_t kPublicMax = 32;
};
