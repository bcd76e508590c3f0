// Random salts, IVs, keys and session IDs.
#pragma once

#include <cstddef>
#include <cstdint>

class VSKRandom {
public:
    // Fills `n` bytes from the process's strong generator; fails only when
    // the generator does, which is reported as an exception.
    static void bytes(uint8_t* out, size_t n);
};
