// The configured-password decoder: base64, versioned blobs of both key
// types, bare ciphertexts, and values that were never encrypted.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "keys/SystemPasswordProtection.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    const std::string configured(reinterpret_cast<const char*>(data), size);
    std::string clear = "unchanged";
    const int32_t status = SystemPasswordProtection::decryptSystemPassword(configured, clear);
    if (status != 0 && status != -13) std::abort();
    // On failure the output is left alone.
    if (status != 0 && clear != "unchanged") std::abort();
    // The same object as input and output gives the same answer.
    std::string inPlace = configured;
    if (SystemPasswordProtection::decryptSystemPassword(inPlace, inPlace) != status) std::abort();
    if (status == 0 && inPlace != clear) std::abort();
    // Errors left queued would count as memory kept between inputs.
    ERR_clear_error();
    return 0;
}
