// "PDFEncrypt": the PDF standard security handler (revisions 2 to 4). From the
// owner and user passwords, the permissions and the file identifier it makes
// the O and U values and the file key, and encrypts the input as one PDF
// object (object and generation number from the settings) with RC4 or
// AES-128. The result carries O, U and the encrypted object in one token.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentPDFEncryptAction : public OpenSSLProviderAction {
public:
    PersistentPDFEncryptAction(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentPDFEncryptAction() override;

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the object's data; output: the token (see the .cpp).
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Not offered: -11.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    static constexpr size_t kPasswordLength = 32;
    static constexpr size_t kMagicLength = 9;

private:
    // The permission value P from the Allow settings or `permissions`; on a
    // failure reports the cause and the set-up failure together.
    int32_t _permissions(int32_t& p, char** errorDocument);
    int32_t _fail(const char* text, const CCryptoMessage& message, char** errorDocument);

    bool _md5(const uint8_t* const* parts, const size_t* lengths, size_t count, uint8_t* out);
    // RC4 of n bytes under a key of any length; in and out may be the same.
    bool _rc4(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t n, uint8_t* out);
    // The revision-3 form: the first pass, then 19 with the key XORed with 1..19.
    bool _rc4Passes(const uint8_t* key, size_t keyLength, int revision, uint8_t* data, size_t n);

    vsk::UniquePtr<EVP_CIPHER_CTX> m_context;
    vsk::UniquePtr<EVP_MD_CTX> m_digest;
    std::vector<uint8_t> m_encrypted;
    struct Settings {
        std::string location;
        std::string revision;
        vsk::SecretSetting ownerPassword;
        vsk::SecretSetting userPassword;
        std::string fileId;
        std::string object;
        std::string generation;
        std::string permissions;
        std::string allowPrint, allowCopy, allowEditAnnotation, allowEdit;
    } m_settings;
};
