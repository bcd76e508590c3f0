// "TMPEncrypt": short-lived data encrypted under a random key that is made
// when the action is configured and never leaves the action object; only
// the same object decrypts it again. The result is the bare ciphertext.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentTMPEncryptAction : public OpenSSLProviderAction {
public:
    PersistentTMPEncryptAction(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentTMPEncryptAction() override;

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    // The cipher named by the first `confAlg` of `confList`, with a new key and IV.
    // The cipher choice comes before the configuration steps.
    int32_t selectCipher(const std::string& name, char** errorDocument) override;
    // Runs the cipher over the input into the work space; false on failure.
    bool _crypt(bool encrypt, const uint8_t* data, size_t length, size_t& produced);
    void _wipeKey();

    int32_t m_confAlgIndex = -1;
    const EVP_CIPHER* m_cipher = nullptr;
    int32_t m_blockSize = 0;
    uint8_t m_iv[EVP_MAX_IV_LENGTH] = {};
    size_t m_ivLength = 0;
    uint8_t m_key[EVP_MAX_KEY_LENGTH] = {};
    size_t m_keyLength = 0;
    vsk::UniquePtr<EVP_CIPHER_CTX> m_context;
    std::vector<uint8_t> m_work;
    struct Settings {
        std::string location;
    } m_settings;
};
