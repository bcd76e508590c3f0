// The PKCS#12 keystore loader: bags, friendly names, history aliases, keys.
//
// Input: a mode byte, then the keystore file. With bit 0 of the mode set the
// target first gives the file a valid MAC under the installation's keystore
// password (one iteration), so that mutated bags get past the integrity
// check to the bag parser; otherwise the file is loaded as it stands.
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "keys/PKCS12Keystore.h"
#include "platform/VSKUniquePtr.h"

namespace {

// The file with a fresh MAC; the input unchanged when it is no PKCS#12 at all.
std::string withValidMac(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    vsk::UniquePtr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
    if (!p12 || PKCS12_set_mac(p12.get(), vskfuzz::kKeystorePassword, -1, nullptr, 0, 1, nullptr) != 1) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12.get(), &der);
    std::string out = length > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length))
                                 : std::string(reinterpret_cast<const char*>(data), size);
    OPENSSL_free(der);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    if (size < 1) return 0;
    static const std::string file = vskfuzz::scratchPath("fuzz.p12");
    const std::string content = (data[0] & 1) ? withValidMac(data + 1, size - 1)
                                              : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    ERR_clear_error();
    if (!vskfuzz::writeFile(file, content)) return 0;
    PKCS12Keystore keystore(file, vskfuzz::kKeystorePassword);
    const int32_t status = keystore.loadKeystore().code();
    static const bool verbose = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "loadKeystore: %d\n", status);
    if (status == 0) {
        for (const char* alias : {PKCS12Keystore::kCAAlias, PKCS12Keystore::kEncryptionAlias}) {
            vsk::UniquePtr<X509> cert = keystore.getCert(alias);
            vsk::UniquePtr<EVP_PKEY> key = keystore.getPrivateKey(alias);
            if (cert) {
                X509StackPtr chain = keystore.getCertChain(cert.get());
            }
        }
        vsk::UniquePtr<X509_STORE> store = keystore.getTrustedCertStore();
    }
    ERR_clear_error();
    return 0;
}
