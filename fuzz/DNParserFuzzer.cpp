// The parser of configured distinguished names ("CN=a, O=b"), which turns a
// recipient's DN into an X.509 name. Input: the DN text.
//
// A name it accepts has one entry per comma-separated part and encodes.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "keys/OpenSSLCertManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    static OpenSSLCertManager manager;
    const std::string dn(reinterpret_cast<const char*>(data), size);
    vsk::UniquePtr<X509_NAME> name = manager.convertDN(dn);
    if (name) {
        const long parts = std::count(dn.begin(), dn.end(), ',') + 1;
        if (X509_NAME_entry_count(name.get()) != parts) std::abort();
        if (i2d_X509_NAME(name.get(), nullptr) <= 0) std::abort();
    }
    ERR_clear_error();
    return 0;
}
