// The capability canonical form: a textual scan of a user-capabilities
// document. Besides memory safety: the form consists of pieces of the
// document, each followed by ":", so it is never longer than twice the
// document, and a reused output string gives the same form as a fresh one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tokens/CapabilityCanonicalForm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string form;
    if (!CapabilityCanonicalForm::compute(data, size, form)) return 0;
    if (form.size() > 2 * size) std::abort();
    if (!form.empty() && form.back() != ':') std::abort();
    static std::string reused = "left over from an earlier document:";
    if (!CapabilityCanonicalForm::compute(data, size, reused) || reused != form) std::abort();
    return 0;
}
