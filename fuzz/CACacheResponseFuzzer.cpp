// The content manager's answers about its cached CA certificates: the SOAP
// answer around the value, and the freshness and get messages inside it.
//
// Input: a selector byte (bit 0: get instead of freshness; bit 1: the FIPS
// digest for version 2; bit 2: the rest is the whole SOAP answer instead of
// the message), then the bytes. Messages are authenticated with "kvrtwe".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "codec/VSKBase64.h"
#include "keys/CACacheMessage.h"
#include "keys/CATrustStoreSync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vskfuzz::initialise();
    const uint8_t selector = data[0];
    std::string text;
    if (selector & 4) {
        std::string value;
        if (!CATrustStoreSync::extractValue(std::string(reinterpret_cast<const char*>(data + 1), size - 1), value))
            return 0;
        std::vector<uint8_t> once;
        if (!VSKBase64::decode(value, once)) return 0;
        text.assign(once.begin(), once.end());
    } else {
        text = VSKBase64::encode(data + 1, size - 1);
    }
    const bool fips = (selector & 2) != 0;
    if (selector & 1) {
        std::vector<vsk::UniquePtr<X509>> certificates;
        if (CACacheMessage::parseGetResp(text, "kvrtwe", fips, certificates) == CACacheMessage::Result::Ok &&
            certificates.size() > CACacheMessage::kMaxCertificates)
            __builtin_trap();
    } else {
        uint32_t freshness = 0;
        CACacheMessage::parseFreshnessResp(text, "kvrtwe", fips, freshness);
    }
    return 0;
}
