// The C table driven as a host drives it: a set-info document for any action
// of the registry, built from the action's own description (values from its
// allowed values, defaults, working configuration and known edge cases, or
// fuzzed) or taken raw, then a short script of protect, unprotect, update and
// final calls on fuzzed data, earlier outputs and mutated earlier outputs, in
// memory or through files of the harness's scratch folder. TableScript.h
// gives the input layout.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "TableScript.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    vskfuzz::script::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    vskfuzz::script::prepare();
    vskfuzz::script::run(data, size);
    return 0;
}
