// Growable byte buffer used to assemble tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class VSK_ByteArray {
public:
    VSK_ByteArray();
    virtual ~VSK_ByteArray();
    VSK_ByteArray(const VSK_ByteArray&) = delete;
    VSK_ByteArray& operator=(const VSK_ByteArray&) = delete;

    int32_t length() const { return m_length; }
    int32_t capacity() const { return m_capacity; }
    const uint8_t* data() const { return m_data; }
    void copyTo(uint8_t* buffer) const;

    // Grows to n + 2 x capacity when fewer than n bytes are free.
    void ensureRoom(int32_t n);
    void append(uint8_t byte);
    void append(const uint8_t* bytes, int32_t n);
    void append(const std::string& text);

private:
    void grow(int32_t newCapacity);
    uint8_t* m_data;
    int32_t m_length = 0;
    int32_t m_capacity = 20;
};
