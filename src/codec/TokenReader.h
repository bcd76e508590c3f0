// Bounds-checked reading of token bytes: every read fails instead of going
// past the end, and declared lengths larger than what is left are refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/TokenFields.h"

class TokenReader {
public:
    TokenReader(const uint8_t* data, size_t length) : m_data(data), m_left(data ? length : 0) {}

    size_t remaining() const { return m_left; }
    const uint8_t* position() const { return m_data; }

    bool readByte(uint8_t& out) {
        if (m_left < 1) return false;
        out = *m_data++;
        --m_left;
        return true;
    }
    // A little-endian field of `width` bytes (4, or 8 for the doubled timestamp).
    bool readInt(uint32_t& out, size_t width = 4) {
        if (m_left < width) return false;
        out = TokenFields::readInt(m_data, width);
        m_data += width;
        m_left -= width;
        return true;
    }
    // Points `out` at the next n bytes (no copy).
    bool readBytes(size_t n, const uint8_t*& out) {
        if (m_left < n) return false;
        out = m_data;
        m_data += n;
        m_left -= n;
        return true;
    }
    // A u32 length followed by that many bytes.
    bool readLengthPrefixed(const uint8_t*& out, uint32_t& length) {
        TokenReader saved = *this;
        if (!readInt(length) || !readBytes(length, out)) {
            *this = saved;
            return false;
        }
        return true;
    }
    bool skip(size_t n) {
        const uint8_t* ignored;
        return readBytes(n, ignored);
    }

private:
    const uint8_t* m_data;
    size_t m_left;
};
