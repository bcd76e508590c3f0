// The token actions' own base64 codec (standard alphabet, "=" padding, no
// line breaks). Also used by the CSK store reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VSKBase64 {
public:
    static std::string encode(const uint8_t* data, size_t length);
    static std::string encode(const std::string& bytes) {
        return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    static std::string encode(const std::vector<uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }

    // White space is skipped; the first "=" ends the data; any other
    // character outside the alphabet, or a final group of one character,
    // fails. `out` is replaced.
    static bool decode(const char* text, size_t length, std::vector<uint8_t>& out);
    static bool decode(const std::string& text, std::vector<uint8_t>& out) {
        return decode(text.data(), text.size(), out);
    }
};
