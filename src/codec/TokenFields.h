// Integer fields of token layouts: byte i of a W-byte field holds
// (V >> ((8*i) mod 32)) & 0xFF, so an 8-byte field repeats the low 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

class TokenFields {
public:
    static void writeInt(uint32_t value, size_t width, uint8_t* out) {
        for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> ((8 * i) % 32));
    }
    static uint32_t readInt(const uint8_t* in, size_t width) {
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) value |= uint32_t(in[i]) << ((8 * i) % 32);
        return value;
    }
};
