// ValidateURL: a URL from an untrusted page, checked with and without a list
// of valid domains.
//
// Input: a selector byte picking the configuration, then the URL.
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
    const auto& documents = vskfuzz::validateURLDocuments();
    ProviderSessionHandle session = vskfuzz::requiredSession(documents[data[0] % documents.size()]);
    vskfuzz::call(true, session, data + 1, size - 1, nullptr, 0);
    return 0;
}
