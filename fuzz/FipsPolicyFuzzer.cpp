// The FIPS policy file's settings, read line by line. Input: the file's
// content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/ProviderConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer: an empty file instead.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> policy(
        size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : std::fopen("/dev/null", "r"), std::fclose);
    if (!policy) std::abort();
    const bool reject = policyRejectsNonFipsJavaScriptHashes(policy.get());
    // Nothing else on a line lifts the rejection.
    if (!reject && size < sizeof "RejectNonFipsJavaScriptHashes=FALSE" - 1) std::abort();
    return 0;
}
