// "GenericTrusted": signs the user capabilities listed in an XML document with
// an HMAC keyed by the CSK, over the document's capability canonical form, so
// that another server of the installation can trust a cached copy. Version 3
// also binds the configured passport ID; while the secure user-capabilities
// cache is on, only version 3 is made and accepted.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "action/OpenSSLProviderAction.h"

class CskEntry;

class PersistentGenericTrustedAction : public OpenSSLProviderAction {
public:
    PersistentGenericTrustedAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the capabilities document; output: a new token (base64 text).
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the document; output descriptor: the token to check. Nothing is returned.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    // Makes the token of m_canonical into `text`; a status.
    int32_t _writeToken(uint8_t version, const std::string& passportID, std::string& text, char** errorDocument);
    // Version ‖ label ‖ canonical form (‖ passport ID for version 3) under `digest`; 0 on failure.
    size_t _hmac(const CskEntry& key, size_t keyLength, const EVP_MD* digest, uint8_t version,
                 const std::string& passportID, uint8_t* out);
    int32_t _canonicalize(const ProviderBuffer& document, const char* operation);

    // Kept between calls to spare allocations.
    std::string m_canonical;
    std::vector<uint8_t> m_decoded;
    struct Settings {
        std::string location;
        std::string outputFilename;
        std::string version;
        vsk::SecretSetting passportID;
    } m_settings;
};
