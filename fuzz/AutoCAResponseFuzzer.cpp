// The automatic CA's answer to a certificate request: the SOAP body with the
// issued and the CA certificate, or the CA's error text.
//
// Input: the answer's body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/MessageIds.h"
#include "transport/AutoCAClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    vsk::UniquePtr<X509> cert, caCert;
    DUXMessage error;
    const int32_t status = AutoCAClient::parseResponse(std::string(reinterpret_cast<const char*>(data), size),
                                                       "http://ca.example:9300/bi/v1/autoca", cert, caCert, error);
    // Both certificates on success, neither otherwise, and always a message on failure.
    if (status == 0 && (!cert || !caCert)) __builtin_trap();
    if (status != 0 && (cert || caCert || (error.getId() != vsk::msg::kRequestFailed &&
                                           error.getId() != vsk::msg::kAutoCAServerError)))
        __builtin_trap();
    return 0;
}
