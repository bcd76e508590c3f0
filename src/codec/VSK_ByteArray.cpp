/*
 * A heap byte buffer that starts at 20 bytes and grows by copying into a larger allocation. The
 * old allocation is wiped with OPENSSL_cleanse before it is freed, and the destructor wipes the
 * final one. Growth is computed in 64 bits and refused above the int32_t maximum.
 */
#include "codec/VSK_ByteArray.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <new>

#include "platform/DUXException.h"

VSK_ByteArray::VSK_ByteArray() : m_data(new uint8_t[20]) {}

VSK_ByteArray::~VSK_ByteArray() {
    // Tokens are assembled here, key material included.
    OPENSSL_cleanse(m_data, static_cast<size_t>(m_capacity));
    delete[] m_data;
}

// buffer must hold at least length() bytes.
void VSK_ByteArray::copyTo(uint8_t* buffer) const {
    if (m_length > 0) std::memcpy(buffer, m_data, static_cast<size_t>(m_length));
}

void VSK_ByteArray::grow(int32_t newCapacity) {
    auto* fresh = new uint8_t[static_cast<size_t>(newCapacity)];
    if (m_length > 0) std::memcpy(fresh, m_data, static_cast<size_t>(m_length));
    // The whole old capacity is wiped, not only the used length.
    OPENSSL_cleanse(m_data, static_cast<size_t>(m_capacity));
    delete[] m_data;
    m_data = fresh;
    m_capacity = newCapacity;
}

void VSK_ByteArray::ensureRoom(int32_t n) {
    if (n < 0) throw DUXIllegalArgumentError("VSK_ByteArray: negative length");
    if (m_capacity - m_length >= n) return;
    // At capacity 20 with length 18, room for 10 more bytes grows the buffer to 10 + 2 * 20 = 50.
    int64_t wanted = int64_t(n) + 2 * int64_t(m_capacity);
    if (wanted > std::numeric_limits<int32_t>::max()) throw DUXOutOfMemoryError("VSK_ByteArray: too large");
    grow(static_cast<int32_t>(wanted));
}

void VSK_ByteArray::append(uint8_t byte) {
    if (m_capacity - m_length < 1) {
        // Capacity 20 grows to 41.
        int64_t wanted = 2 * int64_t(m_capacity) + 1;
        if (wanted > std::numeric_limits<int32_t>::max()) throw DUXOutOfMemoryError("VSK_ByteArray: too large");
        grow(static_cast<int32_t>(wanted));
    }
    m_data[m_length++] = byte;
}

void VSK_ByteArray::append(const uint8_t* bytes, int32_t n) {
    // Zero and negative counts are ignored here, so ensureRoom's negative-length error is never
    // reached from this path.
    if (n <= 0) return;
    ensureRoom(n);
    std::memcpy(m_data + m_length, bytes, static_cast<size_t>(n));
    m_length += n;
}

void VSK_ByteArray::append(const std::string& text) {
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw DUXOutOfMemoryError("VSK_ByteArray: too large");
    append(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}
