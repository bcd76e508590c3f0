// The provider's base64 decoder, with the encoder as its oracle: whatever
// decodes must encode to text that decodes to the same bytes, and an
// encoding must always decode back to its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/VSKBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> decoded;
    if (VSKBase64::decode(reinterpret_cast<const char*>(data), size, decoded)) {
        if (decoded.size() > size) std::abort();
        std::vector<uint8_t> again;
        if (!VSKBase64::decode(VSKBase64::encode(decoded), again) || again != decoded) std::abort();
    }
    std::vector<uint8_t> roundTrip;
    if (!VSKBase64::decode(VSKBase64::encode(data, size), roundTrip) ||
        roundTrip != std::vector<uint8_t>(data, data + size)) {
        std::abort();
    }
    return 0;
}
