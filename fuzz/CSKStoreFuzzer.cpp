// The CSK store file reader: armoured blocks, base64 records sealed under the
// store password, DER entries. The input is the whole store file; the
// password is the installation's, so records of the seed store open.
#include <openssl/err.h>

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
    static const std::string file = vskfuzz::scratchPath("fuzz.store");
    if (!vskfuzz::writeFile(file, data, size)) return 0;
    vskfuzz::FuzzStore store(file);
    // A failed load keeps whatever keys it read, so they are touched either way.
    store.load();
    volatile size_t sink = store.checksum();
    (void)sink;
    // Errors left queued would count as memory kept between inputs.
    ERR_clear_error();
    return 0;
}
