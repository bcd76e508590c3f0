// "FileSignature": checks that a file is unaltered. The file's detached
// signature, base64 in "<file>.signature", is verified with SHA-256 over the
// file's characters other than blanks, tabs and line feeds, against the
// public key of the provider's file-signing certificate.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PersistentFileSignatureAction : public OpenSSLProviderAction {
public:
    PersistentFileSignatureAction(void* hostContext, ProviderAllocFunction allocator);

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // A PEM certificate here replaces the built-in one (an installation that
    // signs its files with its own key).
    static constexpr const char* kCertificateSetting = "../configuration/filesignature.pem";
    // The built-in certificate, PEM.
    static const char* builtInCertificate();

    // Not offered: -11.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the file name. 0 when the signature verifies.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    int32_t _verifyFile(const std::string& name, char** errorDocument);
    // The signature bytes of "<name>.signature"; traces its own failures.
    int32_t _readSignature(const std::string& name, std::vector<uint8_t>& signature);
    // The key to verify with: the configured certificate's when the setting
    // file exists, else the built-in one's.
    int32_t _verificationKey(vsk::UniquePtr<EVP_PKEY>& key, char** errorDocument);
    // reportError with the texts of OpenSSL's error queue stacked under the
    // message; the queue is emptied.
    int32_t _reportWithOpenSSLErrors(int32_t status, const CCryptoMessage& message, char** errorDocument);

    struct Settings {
        std::string location;
    } m_settings;
};
