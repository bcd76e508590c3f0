/*
 * Encodes bytes to padded standard base64 and decodes base64 back to bytes. A 256-entry table,
 * built once at static initialisation, classes each character as a 6-bit value, white space, the
 * "=" terminator or invalid. Decoding shifts values into a 24-bit group and emits three bytes per
 * four values. A leftover group of two or three values yields one or two bytes.
 */
#include "codec/VSKBase64.h"

#include <cctype>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Negative markers, so any table value of 0 or more is a 6-bit digit.
enum : int8_t { kInvalid = -1, kSpace = -2, kEnd = -3 };

struct DecodeTable {
    int8_t value[256];
    DecodeTable() {
        for (int c = 0; c < 256; ++c) value[c] = std::isspace(c) ? kSpace : kInvalid;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        value[static_cast<unsigned char>('=')] = kEnd;
    }
};
const DecodeTable kDecode;

}  // namespace

std::string VSKBase64::encode(const uint8_t* data, size_t length) {
    std::string out;
    if (!data || length == 0) return out;
    // Each started group of three bytes takes four characters: 4 bytes give (6 / 3) * 4 = 8.
    out.resize(((length + 2) / 3) * 4);
    char* p = &out[0];
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One leftover byte becomes two characters plus "==", two bytes become three characters plus
    // "="; "M" encodes to "TQ==".
    if (i < length) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < length) v |= uint32_t(data[i + 1]) << 8;
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    return out;
}

bool VSKBase64::decode(const char* text, size_t length, std::vector<uint8_t>& out) {
    out.clear();
    // A null text succeeds, with empty output, only when length is 0.
    if (!text) return length == 0;
    out.reserve(length / 4 * 3 + 3);
    uint32_t group = 0;
    int count = 0;
    for (size_t i = 0; i < length; ++i) {
        int8_t v = kDecode.value[static_cast<unsigned char>(text[i])];
        if (v >= 0) {
            group = (group << 6) | static_cast<uint32_t>(v);
            if (++count == 4) {
                out.push_back(static_cast<uint8_t>(group >> 16));
                out.push_back(static_cast<uint8_t>(group >> 8));
                out.push_back(static_cast<uint8_t>(group));
                group = 0;
                count = 0;
            }
        } else if (v == kSpace) {
            continue;
        } else if (v == kEnd) {
            // Nothing after the first "=" is examined, so "TQ=x" decodes like "TQ==".
            break;
        } else {
            out.clear();
            return false;
        }
    }
    switch (count) {
        case 0: break;
        // Two values carry 12 bits, and the top 8 are the byte. For "TQ", the group is 19 << 6 |
        // 16 = 1232, and 1232 >> 4 = 77 ("M").
        case 2: out.push_back(static_cast<uint8_t>(group >> 4)); break;
        case 3:
            // Three values carry 18 bits: the two bytes are bits 17..10 and 9..2, and the low 2
            // padding bits are dropped.
            out.push_back(static_cast<uint8_t>(group >> 10));
            out.push_back(static_cast<uint8_t>(group >> 2));
            break;
        default:  // a single character cannot carry a byte
            out.clear();
            return false;
    }
    return true;
}
