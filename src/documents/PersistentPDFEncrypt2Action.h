// "PDFEncrypt2": a keyed symmetric cipher for the strings and streams of a PDF
// file. The host's PDF writer gives the document key, the algorithm and the
// IV in set-info documents and pushes object data through, whole or in
// update/final steps.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentPDFEncrypt2Action : public OpenSSLProviderAction {
public:
    PersistentPDFEncrypt2Action(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentPDFEncrypt2Action() override;

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Applies the settings, then sets up cipher, key and IV; the action is
    // ready only after a set-up that went through.
    // Also answers initVectorLength, initVector (base64) and blocksize.

    // The whole message: the IV first for ciphers that have one, then the
    // ciphertext.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // A piece of a message: the cipher's output for it, no IV.
    int32_t protectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Ends the message with the last block; the next piece starts a new one.
    int32_t protectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    // Decrypts the whole input (ciphertext without IV; the IV is the one set
    // up) and writes the plaintext back over the start of the input buffer;
    // only the output length is set.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectDataFinish(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    // Ready only after a document that went through: a refused one may have
    // stored some of its values without their set-up.
    void beforeSetInfo() override { m_bReady = false; }
    int32_t applySettings(char** errorDocument) override;
    int32_t _setupCipher(char** errorDocument);
    int32_t _setupKey(char** errorDocument);
    int32_t _setupIV(char** errorDocument);
    // The action's own value, or the shared one when it has none.
    static const std::string& orShared(const std::string& own, const std::string& shared) {
        return own.empty() ? shared : own;
    }
    // A set-up failure: its text as a fatal record, then the error document.
    int32_t _fail(const char* text, int32_t status, const CCryptoMessage& message, char** errorDocument);

    // Puts a context back to the start of a message under the set-up key and
    // IV; false for a context that could not be made.
    bool _restart(EVP_CIPHER_CTX* context);
    // The decryption context, made on first use: most sessions only encrypt,
    // and a keyed context is a large part of what a configured session holds.
    EVP_CIPHER_CTX* _decryptContext();
    // One update or final step of a staged message, into a host buffer.
    int32_t _stagedStep(bool encrypting, bool finishing, ProviderBuffer* input, ProviderBuffer* output,
                        char** errorDocument);
    void _wipeWork();

    const EVP_CIPHER* m_cipher = nullptr;
    int m_blockSize = 0;
    int m_ivLength = 0;
    vsk::UniquePtr<EVP_CIPHER_CTX> m_encryptContext;
    vsk::UniquePtr<EVP_CIPHER_CTX> m_decryptContext;
    std::vector<uint8_t> m_key;
    std::vector<uint8_t> m_iv;  // block size + 1 bytes
    bool m_bReady = false;
    // A staged message is under way on the context.
    bool m_bEncrypting = false;
    bool m_bDecrypting = false;
    // Cipher output before it goes to the host, reused from call to call.
    std::vector<uint8_t> m_work;
    size_t m_workUsed = 0;  // bytes of m_work that may hold plaintext
    struct Settings {
        std::string keylength;
        std::string algorithm;
        std::string mode;
        std::string padding;
        vsk::SecretSetting keydata;
        std::string initVector;
        std::string initVectorLength;
        std::string blocksize;
    } m_settings;
};
