// PKCS#7 unprotect of the Sign, Encrypt and SignAndEncrypt actions: DER
// messages from outside, verified or opened with the installation's identity.
//
// Input: a selector byte picking the action, then the message.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    if (size < 1) return 0;
    const auto& actions = vskfuzz::pkcs7Actions();
    ProviderSessionHandle session =
        vskfuzz::requiredSession(vskfuzz::configurationDocument(actions[data[0] % actions.size()]));
    vskfuzz::call(false, session, data + 1, size - 1, nullptr, 0);
    return 0;
}
