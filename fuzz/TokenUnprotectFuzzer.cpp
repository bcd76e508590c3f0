// The unprotect input of every token action, and the second buffer of those
// that take two (a token and its data). The file-signature action takes a
// file name: its two buffers are written as the file and its ".signature".
//
// Input: a selector byte picking the configured session, then the buffers as
// vskfuzz::splitInput reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    if (size < 1) return 0;
    const auto& sessions = vskfuzz::tokenSessions();
    const vskfuzz::TokenSession& picked = sessions[data[0] % sessions.size()];
    ProviderSessionHandle session = vskfuzz::requiredSession(picked.document);
    const vskfuzz::Split split = vskfuzz::splitInput(data + 1, size - 1);

    if (picked.fileInput) {
        static const std::string name = vskfuzz::scratchPath("signed.txt");
        vskfuzz::writeFile(name, split.first, split.firstLength);
        vskfuzz::writeFile(name + ".signature", split.second, split.secondLength);
        vskfuzz::call(false, session, reinterpret_cast<const uint8_t*>(name.data()), name.size(), nullptr, 0);
        return 0;
    }
    vskfuzz::call(false, session, split.first, split.firstLength, split.hasSecond ? split.second : nullptr,
                  split.secondLength);
    return 0;
}
