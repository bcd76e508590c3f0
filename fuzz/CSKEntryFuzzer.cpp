// The CSK entry decoder behind the store's seal. Input: the plaintext of one
// record (format byte, then the DER entry). The target seals it as the store
// does in its current form (24 salt bytes, then AES-128-ECB under the first
// 16 bytes of SHA-256 of the password), wraps it in a block and loads the
// store, so that mutated entries get past the seal.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/VSKUniquePtr.h"

namespace {


// The store file holding `plaintext` as its one sealed record; empty when
// sealing fails.
std::string sealedStore(const uint8_t* plaintext, size_t size) {
    unsigned char key[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(vskfuzz::kCSKPassword), std::strlen(vskfuzz::kCSKPassword), key);
    std::vector<unsigned char> record(24, 'a');
    record.resize(24 + size + 16);
    vsk::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), record.data() + 24, &n1, plaintext, static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), record.data() + 24 + n1, &n2) != 1) {
        return std::string();
    }
    record.resize(24 + static_cast<size_t>(n1) + static_cast<size_t>(n2));
    std::string text(4 * ((record.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), record.data(),
                                       static_cast<int>(record.size()));
    text.resize(static_cast<size_t>(length));
    return "-----BEGIN CSK V4.0-----\n" + text + "\n-----END CSK V4.0-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    // A record is a line of at most 1023 bytes of base64.
    if (size > 700) return 0;
    static const std::string file = vskfuzz::scratchPath("fuzz-entry.store");
    const std::string store = sealedStore(data, size);
    if (store.empty() || !vskfuzz::writeFile(file, store)) return 0;
    vskfuzz::FuzzStore reader(file);
    const int32_t status = reader.load();
    static const bool verbose = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "load: %d\n", status);
    volatile size_t sink = reader.checksum();
    (void)sink;
    ERR_clear_error();
    return 0;
}
