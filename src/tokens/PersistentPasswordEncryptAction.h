// "PasswordEncrypt": encrypts data under a key derived from a password given in
// the info document (PBKDF2 with HMAC-SHA1 over a random 24-byte salt,
// AES-128-ECB), and decrypts such tokens.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentPasswordEncryptAction : public OpenSSLProviderAction {
public:
    static constexpr size_t kSaltLength = 24;
    static constexpr size_t kHeaderLength = 1 + kSaltLength;
    static constexpr int kIterations = 100;
    static constexpr size_t kKeyLength = 16;
    // Data of this length or more is refused.
    static constexpr uint64_t kMaxDataLength = 0x7FFFFEBF;

    PersistentPasswordEncryptAction(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentPasswordEncryptAction() override;
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the data; output: a new token.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the token; output: the data.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    // The AES key for a salt; false on failure.
    bool _deriveKey(const uint8_t* salt, uint8_t* key);
    // One AES-128-ECB pass with padding into `out`; its length, or -1.
    int64_t _cipher(bool encrypt, const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out);
    // Makes m_work at least `length` bytes long; false when memory runs out.
    bool _reserveWork(size_t length);
    void _wipeWork();
    // A buffer grown for large data is not kept for the session.
    void _releaseLargeWork();

    // PBKDF2 state holding the password, digest and iteration count; set-info drops it.
    vsk::UniquePtr<EVP_KDF_CTX> m_kdf;
    vsk::UniquePtr<EVP_CIPHER_CTX> m_cipherContext;
    // Token or plaintext being built; kept to spare an allocation per call.
    std::vector<uint8_t> m_work;
    void beforeSetInfo() override;
    struct Settings {
        std::string location;
        vsk::SecretSetting password;
        std::string version;
    } m_settings;
};
