// Byte helpers for tests that lay tokens out by hand: little-endian lengths
// and fields, hex, the seeded key's generator bytes, and base64 done by
// OpenSSL rather than by the provider's own codec.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace vsktest {

// The low `width` bytes of `v`, least significant first.
inline std::string littleEndian(uint32_t v, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string le32(uint32_t v) { return littleEndian(v, 4); }

// The 512 generator bytes a seeded password key is the SHA-256 prefix of:
// 128 steps of the linear congruential generator from `seed`, little-endian.
inline std::string seededKeySource(uint32_t seed) {
    std::string stream;
    for (uint32_t x = seed, i = 0; i < 128; ++i) stream += le32(x = x * 1103515245u + 12345u);
    return stream;
}

inline uint32_t readLe32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(s.at(at + i))) << (8 * i);
    return v;
}

// Reads a hand-checked token's fields in order: single bytes, and fields
// laid out as "u32 little-endian length, bytes". Each read is false once
// the token runs out.
class TokenFields {
public:
    explicit TokenFields(const std::string& token, size_t at = 0) : m_token(token), m_at(at) {}

    bool byte(uint8_t& out) {
        if (m_at >= m_token.size()) return false;
        out = static_cast<uint8_t>(m_token[m_at++]);
        return true;
    }
    bool field(std::string& out) {
        if (m_at + 4 > m_token.size()) return false;
        const uint32_t n = readLe32(m_token, m_at);
        if (n > m_token.size() - m_at - 4) return false;
        out = m_token.substr(m_at + 4, n);
        m_at += 4 + n;
        return true;
    }
    bool atEnd() const { return m_at == m_token.size(); }

private:
    const std::string& m_token;
    size_t m_at;
};

inline std::string hexOf(const std::string& bytes, bool upperCase = false) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Pairs of hex digits as bytes; a trailing odd digit is ignored.
inline std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

inline std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Empty when the text is not base64.
inline std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace vsktest
