// The settings every action shares (algorithm lists, identities, CA
// keystores, the CSK store, the automatic CA, the configuration elements),
// as one typed struct filled from their description after every set-info
// walk, the same way an action's own settings are.
#pragma once

#include <string>
#include <vector>

#include "action/ActionDescription.h"

namespace vsk {

struct SharedSettings {
    // One item of identities: the encryption and the signing pair.
    struct Identity {
        std::string encryptionSubject, encryptionCertFile, encryptionFormat, encryptionX509Data;
        std::string encryptionKeyFile, encryptionKeyFormat, encryptionKeyPasswordEncrypted;
        SecretSetting encryptionKeyPassword;
        std::string signingSubject, signingCertFile, signingFormat, signingX509Data;
        std::string signingKeyFile, signingKeyFormat, signingKeyPasswordEncrypted;
        SecretSetting signingKeyPassword;
    };
    // One item of caInfo.
    struct CA {
        std::string subject, file, certsDirectory, x509Data, passwordEncrypted;
        SecretSetting password;
    };

    std::string keySort;
    std::vector<std::string> confAlgs, digestAlgs, cipherSuites, keyAlgs, sigAlgs;
    std::vector<Identity> identities;
    std::string cskFile, cskCached, cskLifetime, cskPasswordEncrypted;
    SecretSetting cskPassword;
    std::vector<CA> caList;
    SecretSetting autoCaPassword;
    std::string autoCaPasswordEncrypted, autoCaUrl;
    std::string productLocale;
    std::string dispURI, enableSecureUserCapabilitiesCache, usingThirdPartyCA;
    std::vector<std::string> peerUris;
    std::string pdfAlgorithm, pdfKeylength;
    std::string cafEnabled;
    std::vector<std::string> cafValidDomains;
};

// Where each shared setting sits in an info document and which field it
// fills. The shared schema (OpenSSLProviderAction) holds the same paths.
const std::vector<SettingDescription>& sharedSettingDescriptions();

// The configuration steps and selectors that read shared settings (each
// setting's readBy names them), with the name vskctl describe gives them.
struct SharedSettingReader {
    const char* name;
    unsigned steps, selectors;
    const char* meaning;
};
const std::vector<SharedSettingReader>& sharedSettingReaders();

}  // namespace vsk
