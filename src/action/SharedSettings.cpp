/*
 * Builds the descriptions of the settings every action shares: for each one its info-document
 * path, its id, the SharedSettings field or list-item field it fills, a one-line meaning, the list
 * it belongs to and the configuration steps or selectors that read it. describe assembles them in
 * a fixed order: the qopInfo algorithm lists, the eight encryption-identity rows, the eight
 * signing-identity rows, then the CSK, CA, automatic-CA, configuration and PDF rows.
 * sharedSettingDescriptions builds that vector once and hands out the same one afterwards.
 * sharedSettingReaders names the four readers that the readBy flags refer to.
 */
#include "action/SharedSettings.h"

namespace vsk {

namespace {

using S = SharedSettings;

// The eight settings of an identity's "encryption" or "signing" part.
void addIdentityPart(std::vector<SettingDescription>& out, bool signing) {
    using I = S::Identity;
    // part is the path segment under identities/identity/ and prefix starts every id; for signing
    // the key-file row becomes path "identities/identity/signing/keyInfo/file" with id
    // "signIdentityKeyFile".
    const std::string part = signing ? "signing" : "encryption";
    const std::string prefix = signing ? "signIdentity" : "encrIdentity";
    // One row of the identity table: in each row exactly one of text and secret is set, and that
    // one decides which listSetting overload is called.
    struct Field {
        const char* path;
        const char* suffix;
        std::string I::*text;
        SecretSetting I::*secret;
        const char* meaning;
    };
    // The member pointers are picked by signing while the table is built, so the same eight rows
    // serve both parts; only the password row holds a SecretSetting.
    const Field fields[] = {
        {"subject", "Subject", signing ? &I::signingSubject : &I::encryptionSubject, nullptr, "its subject DN"},
        {"file", "CertFile", signing ? &I::signingCertFile : &I::encryptionCertFile, nullptr, "its certificate file"},
        {"format", "Format", signing ? &I::signingFormat : &I::encryptionFormat, nullptr, "that file's format"},
        {"x509Data", "X509Data", signing ? &I::signingX509Data : &I::encryptionX509Data, nullptr,
         "its certificate, base64 DER"},
        {"keyInfo/file", "KeyFile", signing ? &I::signingKeyFile : &I::encryptionKeyFile, nullptr, "its key file"},
        {"keyInfo/format", "KeyFormat", signing ? &I::signingKeyFormat : &I::encryptionKeyFormat, nullptr,
         "that file's format"},
        {"keyInfo/password/value", "KeyPassword", nullptr,
         signing ? &I::signingKeyPassword : &I::encryptionKeyPassword, "the key's password"},
        {"keyInfo/password/encrypted", "KeyPasswordEncrypted",
         signing ? &I::signingKeyPasswordEncrypted : &I::encryptionKeyPasswordEncrypted, nullptr,
         "true: that password is encrypted"},
    };
    // Each row yields one entry, so each call appends exactly eight, in table order.
    for (const Field& f : fields) {
        const std::string pathText = "identities/identity/" + part + "/" + f.path;
        const std::string idText = prefix + f.suffix;
        const char* path = pathText.c_str();
        const char* id = idText.c_str();
        // Every identity entry fills a field of one Identity item in S::identities, belongs to the
        // "identities" list and is read only by the kConfiguration step.
        out.push_back((f.secret ? listSetting(path, id, &S::identities, f.secret, f.meaning)
                                : listSetting(path, id, &S::identities, f.text, f.meaning))
                          .inList("identities")
                          .readBy(kConfiguration));
    }
}

// The digest and cipher lists are read by no configuration step; only their selectors
// (kSelectsDigest, kSelectsCipher) use them, and the description says that only the first item
// counts.
std::vector<SettingDescription> describe() {
    std::vector<SettingDescription> d = {
        setting("qopInfo/sort", "keySort", &S::keySort, "the key sort"),
        listSetting("qopInfo/confAlgs/confAlg", "confAlg", &S::confAlgs, "a cipher; the first is used")
            .inList("confList")
            .readBy(kNoConfiguration, kSelectsCipher),
        listSetting("qopInfo/digestAlgs/digestAlg", "digestAlg", &S::digestAlgs, "a digest; the first is used")
            .inList("digestList")
            .readBy(kNoConfiguration, kSelectsDigest),
        listSetting("qopInfo/cipherSuites/cipherSuite", "cipherSuite", &S::cipherSuites, "a cipher suite")
            .inList("cipherSuites"),
        listSetting("qopInfo/keyAlgs/keyAlg", "keyAlg", &S::keyAlgs, "a key algorithm").inList("keyList"),
        listSetting("qopInfo/sigAlgs/sigAlg", "sigAlg", &S::sigAlgs, "a signature algorithm").inList("sigList"),
    };
    // Encryption runs before signing, so the encryption identity's eight entries come directly
    // after the qopInfo ones.
    addIdentityPart(d, false);
    addIdentityPart(d, true);
    // These rows go in a second vector because the identity entries must sit between them and the
    // qopInfo rows; CSK rows are read by kCSKConfiguration, several others by kConfiguration, and
    // the PDF and some CA rows by no step.
    std::vector<SettingDescription> rest = {
        setting("csk/file", "CSKFile", &S::cskFile, "the CSK store file").readBy(kCSKConfiguration),
        setting("csk/cached", "CSKCached", &S::cskCached, "true: keys obtained are saved in the file")
            .readBy(kCSKConfiguration),
        setting("csk/lifetime", "CSKLifetime", &S::cskLifetime, "days a CSK stays current").readBy(kCSKConfiguration),
        setting("csk/password/value", "CSKPassword", &S::cskPassword, "the store's password").readBy(kCSKConfiguration),
        setting("csk/password/encrypted", "CSKPasswordEncrypted", &S::cskPasswordEncrypted,
                "true: that password is encrypted").readBy(kCSKConfiguration),
        listSetting("caInfo/ca/subject", "caCertSubject", &S::caList, &S::CA::subject, "the CA's subject DN")
            .inList("caList"),
        listSetting("caInfo/ca/file", "caCertFile", &S::caList, &S::CA::file, "the CA keystore file").inList("caList")
            .readBy(kConfiguration),
        listSetting("caInfo/ca/certs", "sslCertsDirectory", &S::caList, &S::CA::certsDirectory,
                    "a directory of trusted certificates")
            .inList("caList"),
        listSetting("caInfo/ca/x509Data", "caCertX509Data", &S::caList, &S::CA::x509Data,
                    "the CA certificate, base64 DER")
            .inList("caList"),
        listSetting("caInfo/ca/keyInfo/password/value", "caPassword", &S::caList, &S::CA::password,
                    "the keystore's password")
            .inList("caList")
            .readBy(kConfiguration),
        listSetting("caInfo/ca/keyInfo/password/encrypted", "caPasswordEncrypted", &S::caList,
                    &S::CA::passwordEncrypted, "true: that password is encrypted")
            .inList("caList")
            .readBy(kConfiguration),
        setting("autoCA/password/value", "autoCaPass", &S::autoCaPassword, "the automatic CA's password")
            .readBy(kConfiguration),
        setting("autoCA/password/encrypted", "autoCaPassEncrypted", &S::autoCaPasswordEncrypted,
                "true: that password is encrypted").readBy(kConfiguration),
        setting("autoCA/uri/value", "autoCaUrl", &S::autoCaUrl, "the automatic CA's URI").readBy(kConfiguration),
        setting("productLocale", "productLocale", &S::productLocale, "the locale of error documents")
            .readBy(kConfiguration),
        setting("configuration/dispURI", "dispURI", &S::dispURI, "the content manager's URI").readBy(kCSKConfiguration),
        setting("configuration/EnableSecureUserCapabilitiesCache", "enableSecureUserCapabilitiesCache",
                &S::enableSecureUserCapabilitiesCache, "true: capabilities are cached securely").readBy(kConfiguration),
        listSetting("configuration/peerURIs/peerURI", "peerUri", &S::peerUris, "a content manager's URI")
            .inList("peerUris")
            .readBy(kConfiguration),
        setting("configuration/usingThirdPartyCA", "usingThirdPartyCA", &S::usingThirdPartyCA,
                "true: the CA is not the automatic CA").readBy(kConfiguration),
        setting("PDFEncryptionInfo/algorithm", "PDFAlgorithm", &S::pdfAlgorithm, "the PDF cipher"),
        setting("PDFEncryptionInfo/keylength", "PDFKeylength", &S::pdfKeylength, "its key length in bits"),
        setting("configuration/CAFEnabled", "CAFEnabled", &S::cafEnabled, "true: URLs are filtered")
            .readBy(kConfiguration),
        listSetting("configuration/CAFValidDomains/CAFValidDomain", "CAFValidDomain", &S::cafValidDomains,
                    "a domain URLs may lead to")
            .inList("CAFValidDomains")
            .readBy(kConfiguration),
    };
    // Moving keeps the rows in their written order after the identity entries.
    for (SettingDescription& s : rest) d.push_back(std::move(s));
    return d;
}

}  // namespace

// Built once on first call as a function-local static; each row pairs a name with the step or
// selector flags that a setting's readBy can carry.
const std::vector<SharedSettingReader>& sharedSettingReaders() {
    static const std::vector<SharedSettingReader> readers = {
        {"configuration", kConfiguration, kNoSelector,
         "identities, CA keystore, automatic CA, peers, URL checks, locale"},
        {"csk", kCSKConfiguration, kNoSelector, "the CSK store"},
        {"digest", kNoConfiguration, kSelectsDigest, "the first digest names the digest"},
        {"cipher", kNoConfiguration, kSelectsCipher, "the first cipher names the cipher"},
    };
    return readers;
}

// describe runs only on the first call, since a function-local static is initialized once, and
// every caller gets the same vector.
const std::vector<SettingDescription>& sharedSettingDescriptions() {
    static const std::vector<SettingDescription> d = describe();
    return d;
}

}  // namespace vsk
