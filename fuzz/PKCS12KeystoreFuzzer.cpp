// The PKCS#12 keystore loader: bags, friendly names, history aliases, keys.
//
// Input: a mode byte, then the keystore file or a part of one. Bits 1-2 of
// the mode say what follows: 0 the whole file, 1 its authenticated safe
// (a SEQUENCE OF ContentInfo), 2 the bags of one unencrypted safe (a
// SafeContents), 3 as 0. A part is packed into a file with a valid MAC
// under the installation's keystore password (one iteration), so that even
// without seeds the fuzzer builds bags the bag parser reads. With bit 0 set
// a whole file is first given such a MAC too; otherwise it is loaded as it
// stands.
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

std::string bytes(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

std::string der(PKCS12* p12) {
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12, &out);
    std::string result = length > 0 ? bytes(out, static_cast<size_t>(length)) : std::string();
    OPENSSL_free(out);
    return result;
}

bool setMac(PKCS12* p12) {
    return PKCS12_set_mac(p12, vskfuzz::kKeystorePassword, -1, nullptr, 0, 1, nullptr) == 1;
}

// The file with a fresh MAC; the input unchanged when it is no PKCS#12 at all.
std::string withValidMac(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    vsk::UniquePtr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
    if (!p12 || !setMac(p12.get())) return bytes(data, size);
    const std::string out = der(p12.get());
    return out.empty() ? bytes(data, size) : out;
}

// DER of one element: tag, definite length, content.
std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string length;
        for (size_t rest = n; rest; rest >>= 8) length.insert(length.begin(), static_cast<char>(rest & 0xff));
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    return out + content;
}

// ContentInfo of type data around `octets`.
std::string dataContent(const std::string& octets) {
    static const std::string kDataOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);
    return tlv(0x30, kDataOid + tlv(0xa0, tlv(0x04, octets)));
}

// A file whose authenticated safe is `authSafe`, with a valid MAC.
std::string fileAround(const std::string& authSafe) {
    const std::string pfx = tlv(0x30, std::string("\x02\x01\x03", 3) + dataContent(authSafe));
    return withValidMac(reinterpret_cast<const uint8_t*>(pfx.data()), pfx.size());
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
    const std::string rest = bytes(data + 1, size - 1);
    std::string content;
    switch ((data[0] >> 1) & 3) {
        case 1:
            content = fileAround(rest);
            break;
        case 2:
            content = fileAround(tlv(0x30, dataContent(rest)));
            break;
        default:
            content = (data[0] & 1) ? withValidMac(data + 1, size - 1) : rest;
    }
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
