// Bounds-checked writing of token bytes, the counterpart of TokenReader:
// every write fails instead of going past the end of the buffer, and once a
// write has failed every later one fails too, so a caller may write a whole
// layout and check ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/TokenFields.h"

class TokenWriter {
public:
    TokenWriter(uint8_t* out, size_t capacity) : m_start(out), m_at(out), m_left(out ? capacity : 0) {}

    bool ok() const { return !m_failed; }
    size_t written() const { return static_cast<size_t>(m_at - m_start); }
    size_t remaining() const { return m_left; }
    // Where the next byte goes; for code that fills a field itself after reserve().
    uint8_t* position() const { return m_at; }

    bool writeByte(uint8_t value) {
        uint8_t* field = reserve(1);
        if (field) *field = value;
        return field != nullptr;
    }
    // A little-endian field of `width` bytes (4, or 8 for the doubled timestamp).
    bool writeInt(uint32_t value, size_t width = 4) {
        uint8_t* field = reserve(width);
        if (field) TokenFields::writeInt(value, width, field);
        return field != nullptr;
    }
    bool writeBytes(const void* bytes, size_t n) {
        uint8_t* field = reserve(n);
        if (field && n) std::memcpy(field, bytes, n);
        return field != nullptr;
    }
    // A u32 length followed by that many bytes.
    bool writeLengthPrefixed(const void* bytes, size_t n) {
        if (n > UINT32_MAX || m_left < 4 || m_left - 4 < n) return fail();
        return writeInt(static_cast<uint32_t>(n)) && writeBytes(bytes, n);
    }
    // Claims the next n bytes and returns them for the caller to fill
    // (a MAC computed in place, say); nullptr when they do not fit.
    uint8_t* reserve(size_t n) {
        if (m_failed || m_left < n) {
            fail();
            return nullptr;
        }
        uint8_t* field = m_at;
        m_at += n;
        m_left -= n;
        return field;
    }

private:
    bool fail() {
        m_failed = true;
        return false;
    }

    uint8_t* m_start;
    uint8_t* m_at;
    size_t m_left;
    bool m_failed = false;
};
