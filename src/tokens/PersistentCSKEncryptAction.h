// "CSKEncrypt": data encrypted under the installation's current CSK into a
// DER PKCS#7 EncryptedData that names the CSK by its identifier, so that any
// server sharing the CSK store can decrypt it. Data and result are in memory
// or in files.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keys/CskEntry.h"
#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentCSKEncryptAction : public OpenSSLProviderAction {
public:
    PersistentCSKEncryptAction(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentCSKEncryptAction() override;

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    // Bytes of the plaintext block before the random bytes.
    static constexpr size_t kBlockHeaderLength = 7;

protected:
    // For an action that extends this one under its own description.
    PersistentCSKEncryptAction(void* hostContext, ProviderAllocFunction allocator,
                               const vsk::ActionDescription& description);
    struct Settings {
        std::string location;
        std::string outputFilename;
    };
    static std::vector<vsk::SettingDescription> settingDescriptions();
    const Settings& settings() const { return m_settings; }

    // The CSK encryption step: `location` "memory" encrypts the input bytes
    // and hands the DER to the host; "file" reads the file the input names
    // and writes the DER to `outputFilename`, handing back that name.
    // `context` belongs to the caller; when it is not the action's own it is
    // left initialised with the same cipher, key and IV after the final step,
    // so that a stream can go on under that key and IV.
    int32_t _encryptWithCSK(const std::string& location, const std::string& outputFilename, ProviderBuffer* input,
                            ProviderBuffer* output, EVP_CIPHER_CTX* context, char** errorDocument);
    // The DER EncryptedData of `data` under `csk`, into `der` (the core of the
    // step above, for callers that keep the result themselves).
    int32_t _makeEncryptedData(const CskEntry& csk, const uint8_t* data, size_t length, EVP_CIPHER_CTX* context,
                               std::vector<uint8_t>& der, char** errorDocument);

private:
    int32_t _decryptWithCSK(const std::string& location, const std::string& outputFilename, ProviderBuffer* input,
                            ProviderBuffer* output, char** errorDocument);
    // The DER AlgorithmIdentifier of `cipher` with a zero IV in its last
    // m_ivLength bytes; made once per cipher and kept.
    bool _prepareAlgorithmIdentifier(const EVP_CIPHER* cipher);
    // Reads the file the input bytes name; reports its own failures.
    int32_t _readInputFile(const std::string& name, std::vector<uint8_t>& out, bool protecting, char** errorDocument);
    // Writes `data` to `outputFilename` and hands the name to the host; a
    // failed write still hands the name back.
    int32_t _writeOutputFile(const std::string& outputFilename, const uint8_t* data, size_t length,
                             ProviderBuffer* output, char** errorDocument);

    // IV and block padding bytes, drawn from the generator in bulk: one
    // generator call costs as much as the cipher work on a small input.
    void _randomBytes(uint8_t* out, size_t n);

    static constexpr size_t kRandomPool = 1024;
    uint8_t m_random[kRandomPool];
    size_t m_randomLeft = 0;
    uint64_t m_randomGeneration = 0;

    // The settings as the last set-info document left them (also one that
    // failed in a configuration step).
    Settings m_settings;
    // The key the last unprotect used: an identifier names one key for good
    // (it is the key's digest), so a repeat needs no store lookup.
    std::shared_ptr<const CskEntry> m_lastCSK;
    const EVP_CIPHER* m_lastCSKCipher = nullptr;  // fetched
    int m_lastCSKType = 0;                         // its NID, export variants mapped to their base

    vsk::UniquePtr<EVP_CIPHER_CTX> m_context;
    // Work space reused from call to call: the DER on protect, the plaintext
    // on unprotect (wiped after use).
    std::vector<uint8_t> m_work;
    const EVP_CIPHER* m_algorithmCipher = nullptr;
    std::vector<uint8_t> m_algorithmIdentifier;
    size_t m_ivLength = 0;
};
