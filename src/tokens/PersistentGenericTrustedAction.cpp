/*
 * Signs and checks capability tokens over an XML document. protectData canonicalizes the document
 * into m_canonical, chooses a token version from the setting and the secure-cache state, and
 * _writeToken takes the current CSK entry. It MACs the version, label, canonical form and, for
 * version 3, the passport ID through _hmac, then writes version, digest name, CSK identifier and
 * MAC as base64. unprotectData parses that layout from the output descriptor, finds the CSK by
 * identifier, recomputes the MAC over the input document and compares in constant time; its answer
 * is only the status. Calls on one instance share m_canonical and m_decoded.
 */
#include "tokens/PersistentGenericTrustedAction.h"

#include <openssl/crypto.h>

#include <cstring>

#include "keys/CskEntry.h"
#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "core/ProviderConfiguration.h"
#include "tokens/CSKHmac.h"
#include "tokens/CapabilityCanonicalForm.h"
#include "tokens/TokenVersion.h"
#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/TokenReader.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "codec/ConstantTime.h"
#include "codec/TokenWriter.h"

namespace {

// Part of every MAC, so changing it invalidates every token already issued. The length leaves out
// the terminating NUL.
const char kLabel[] = "GenericTrustedSession";
constexpr size_t kLabelLength = sizeof kLabel - 1;
// Longest CSK digest and algorithm name a token of ours carries; the longest HMAC accepted.
constexpr size_t kMaxDigestLength = 64;
constexpr size_t kMaxNameLength = 16;
constexpr size_t kMaxHmacLength = 64;
// Longest token: 9 bytes for the version and two 4-byte length prefixes, plus name, CSK identifier
// and MAC. With a 64-byte EVP_MAX_MD_SIZE that is 9 + 16 + 64 + 64 = 153 bytes.
constexpr size_t kMaxTokenLength = 9 + kMaxNameLength + kMaxDigestLength + EVP_MAX_MD_SIZE;

// Asked once per call: the answer costs a system call when tracing is off.
bool tracing() { return vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug); }

// A name read from a token, fit for an error document: printable ASCII, bounded.
std::string shownName(const uint8_t* name, size_t length) {
    std::string shown;
    // Non-printable bytes become '?' and at most 64 characters are kept. For example, "SHA\x01" is
    // shown as "SHA?".
    for (size_t i = 0; i < length && i < 64; ++i) shown += name[i] >= 0x20 && name[i] < 0x7F ? char(name[i]) : '?';
    return shown;
}

}  // namespace

const vsk::ActionDescription& PersistentGenericTrustedAction::description() {
    // Built once. Unlike the DS token, the version setting has no default: an unset value is
    // resolved per call from the secure-cache state.
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "GenericTrusted";
        d.meaning = "trusted request tokens carrying a passport ID";
        d.construct = &PersistentGenericTrustedAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: file or memory")
                .allow({"file", "memory"}),
            vsk::setting("fileOutput", "outputFilename", &Settings::outputFilename, "the output file"),
            vsk::setting("version", "version", &Settings::version, "token version; unset: 3 with the secure cache, else 2")
                .allow({"1", "2", "3"}),
            // A bearer credential: get-info never hands it back.
            vsk::setting("passportID", "passportID", &Settings::passportID, "the passport ID the token carries"),
        };
        return d;
    }();
    return d;
}

PersistentGenericTrustedAction::PersistentGenericTrustedAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentGenericTrustedAction::create(void* hostContext,
                                                                             ProviderAllocFunction allocator) {
    return std::make_unique<PersistentGenericTrustedAction>(hostContext, allocator);
}

// Fills m_canonical, which _hmac reads. A failure is traced under the calling operation's name and
// returns VSK_E_FAIL.
int32_t PersistentGenericTrustedAction::_canonicalize(const ProviderBuffer& document, const char* operation) {
    if (CapabilityCanonicalForm::compute(document.data, static_cast<size_t>(document.length), m_canonical))
        return VSK_S_OK;
    trace(std::string("PersistentGenericTrustedAction::") + operation + ": failed to canonicalize the XML document.");
    return VSK_E_FAIL;
}

size_t PersistentGenericTrustedAction::_hmac(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                                             uint8_t version, const std::string& passportID, uint8_t* out) {
    // Order matters to the MAC: version ‖ label ‖ canonical form ‖ passport ID. Below version 3
    // the passport segment has length 0, so it adds nothing.
    const CSKHmac::Segment segments[] = {
        {&version, 1},
        {kLabel, kLabelLength},
        {m_canonical.data(), m_canonical.size()},
        {passportID.data(), version == 3 ? passportID.size() : 0},
    };
    return CSKHmac::compute(key, keyLength, digest, segments, sizeof segments / sizeof segments[0], out);
}

int32_t PersistentGenericTrustedAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                              "PersistentGenericTrustedAction::protectData: unprotect data invalid",
                                              kOutputPresent,
                                              "PersistentGenericTrustedAction::protectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    output->data = nullptr;
    output->length = 0;
    // Asked once and reused for every trace of this call.
    const bool traced = tracing();
    if (traced) trace("PersistentGenericTrustedAction::protectData: validated input");

    // Canonicalized before the version is chosen, so a bad document fails even when the version
    // would be rejected later.
    int32_t status = _canonicalize(*input, "protectData");
    if (status != VSK_S_OK) return status;

    const bool secureCache = isSecureUserCapabilitiesCacheEnabled();
    // Unset gives 3 with the secure cache and 2 without it. A number outside 1–3 leaves version 0,
    // which ends at the unsupported branch. Under the secure cache, "1" or "2" is refused below.
    const int setting = vsk::versionNumber(m_settings.version);
    uint8_t version = 0;
    if (setting == 0) version = secureCache ? 3 : 2;
    else if (setting >= 1 && setting <= 3) version = static_cast<uint8_t>(setting);
    if (secureCache) {
        if (traced) trace("PersistentGenericTrustedAction::protectData: m_enableSecureUserCapabilitiesCache is true");
        if (version < 3) {
            trace("PersistentGenericTrustedAction::protectData: version less than 3");
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
        }
    }
    const std::string& passportID = m_settings.passportID.get();  // a bearer credential: no copy

    std::string text;
    // Versions 1 and 2 share one path. The passport ID is passed along but contributes no bytes to
    // the MAC.
    if (version == 1 || version == 2) {
        const std::string method = version == 1 ? "_writeToken1" : "_writeToken2";
        if (traced) trace("PersistentGenericTrustedAction::" + method + ". c14nDoc:" + m_canonical);
        status = _writeToken(version, passportID, text, errorDocument);
        if (status != VSK_S_OK) return status;
        if (traced) trace("PersistentGenericTrustedAction::" + method + ". base64Token:" + text);
    } else if (version == 3) {
        // Version 3 binds the passport ID, so an empty one is refused rather than signed as
        // nothing.
        if (passportID.empty()) {
            trace("PersistentGenericTrustedAction::protectData: no passport ID");
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kMissingArgument), errorDocument);
        }
        // The passport ID is a bearer credential: never in the log.
        if (traced) trace("PersistentGenericTrustedAction::_writeToken3. passportID: *** + c14nDoc:" + m_canonical);
        status = _writeToken(version, passportID, text, errorDocument);
        if (status != VSK_S_OK) return status;
        if (traced) trace("PersistentGenericTrustedAction::_writeToken3. base64Token:" + text);
    } else {
        trace("PersistentGenericTrustedAction::protectData: unsupported GenericTrustedAction token version.");
        // Returned without an error document.
        return VSK_E_UNSUPPORTED_VERSION;
    }
    return returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
}

int32_t PersistentGenericTrustedAction::_writeToken(uint8_t version, const std::string& passportID, std::string& text,
                                                    char** errorDocument) {
    // Version 1 always uses the default digest and carries no name.
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    const char* name = nullptr;
    size_t nameLength = 0;
    if (version != 1) {
        // Until set-info names a digest, the default token digest (by its table name).
        const int32_t index =
            selectedDigest() >= 0 ? selectedDigest() : DigestTable::indexOf(digest);
        name = DigestTable::nameAt(index);
        digest = DigestTable::digestAt(index);
        if (!name || !digest) return VSK_E_CRYPTO;
        nameLength = std::strlen(name);
    }

    // The key and the digest naming it come from the same entry, so a
    // concurrent change of the current CSK cannot split them.
    const vsk::Result<std::shared_ptr<const CskEntry>> current = certManager().getCSK();
    const std::shared_ptr<const CskEntry>& key = current.value();
    // With no entry or no cipher, the lookup's message is reported when it has one, and the bare
    // status is returned otherwise.
    if (!key || !key->cipher()) {
        trace("PersistentGenericTrustedAction::protectData: error getting CSK.");
        const CCryptoMessage& cause = current.message();
        return cause.isSet() ? reportError(VSK_E_CRYPTO, cause, errorDocument) : VSK_E_CRYPTO;
    }
    const std::string& id = key->identifier();
    // The MAC key length is the CSK cipher's key length. A negative value makes macLength 0, which
    // fails below.
    const int keyLength = EVP_CIPHER_get_key_length(key->cipher());
    uint8_t mac[EVP_MAX_MD_SIZE];
    const size_t macLength =
        keyLength < 0 ? 0 : _hmac(*key, static_cast<size_t>(keyLength), digest, version, passportID, mac);
    // An identifier longer than kMaxDigestLength would not fit the fixed token buffer, so it is
    // rejected here.
    if (macLength == 0 || id.size() > kMaxDigestLength) {
        trace("PersistentGenericTrustedAction::protectData: error computing HMAC.");
        return VSK_E_CRYPTO;
    }

    uint8_t token[kMaxTokenLength];
    // Layout: version byte, then the length-prefixed name (not for version 1), the length-prefixed
    // CSK identifier, and the MAC with no prefix, filling the rest of the token.
    TokenWriter writer(token, sizeof token);
    writer.writeByte(version);
    if (version != 1) writer.writeLengthPrefixed(name, nameLength);
    writer.writeLengthPrefixed(id.data(), id.size());
    writer.writeBytes(mac, macLength);
    // The MAC is wiped before the ok() check, so both outcomes leave no copy.
    OPENSSL_cleanse(mac, sizeof mac);
    // On failure `text` is left untouched.
    if (!writer.ok()) return VSK_E_CRYPTO;
    text = VSKBase64::encode(token, writer.written());
    return VSK_S_OK;
}

int32_t PersistentGenericTrustedAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                      char** errorDocument) {
    // Both descriptors are inputs: the document, then the token.
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentGenericTrustedAction::unprotectData: unprotect data invalid",
                                               kOutputHolding);
    if (checked != VSK_S_OK) return checked;
    const bool traced = tracing();
    if (traced) trace("PersistentGenericTrustedAction::unprotectData: validated input");

    // A text that decodes to no bytes carries no token either.
    if (!VSKBase64::decode(reinterpret_cast<const char*>(output->data), static_cast<size_t>(output->length),
                           m_decoded) ||
        m_decoded.empty()) {
        trace("PersistentGenericTrustedAction::unprotectData: Bad Base64 encoding");
        return VSK_E_BAD_ENCODING;
    }
    if (traced) trace("PersistentGenericTrustedAction::unprotectData: decode Base64 OK");

    TokenReader reader(m_decoded.data(), m_decoded.size());
    uint8_t version = 0;
    // m_decoded is known to be non-empty here, so the version byte is always present.
    reader.readByte(version);
    if (version < 1 || version > 3) {
        trace("PersistentGenericTrustedAction::unprotectData: invalid version");
        return reportError(VSK_E_BAD_TOKEN_VERSION, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }
    // Same rule as protectData: under the secure cache, version 1 and 2 tokens are refused even
    // when their MAC would match.
    if (isSecureUserCapabilitiesCacheEnabled()) {
        if (traced) trace("PersistentGenericTrustedAction::unprotectData: m_enableSecureUserCapabilitiesCache is true");
        if (version < 3) {
            trace("PersistentGenericTrustedAction::unprotectData: version less than 3");
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
        }
    }
    const std::string& passportID = m_settings.passportID.get();  // a bearer credential: no copy
    // Checking a version 3 token needs the passport ID configured on this side too.
    if (version == 3 && passportID.empty()) {
        trace("PersistentGenericTrustedAction::unprotectData: no passport ID");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kMissingArgument), errorDocument);
    }

    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    if (version != 1) {
        const uint8_t* name = nullptr;
        uint32_t nameLength = 0;
        if (!reader.readLengthPrefixed(name, nameLength)) {
            trace("PersistentGenericTrustedAction::unprotectData: Bad digest algorithm size.");
            return VSK_E_INVALID_TOKEN;
        }
        // A name longer than kMaxNameLength is not looked up, and index -1 is passed on. When
        // digestAt yields no digest, the error carries the name as shownName renders it.
        const int32_t index = nameLength <= kMaxNameLength
                                  ? DigestTable::lookup(std::string_view(reinterpret_cast<const char*>(name), nameLength))
                                  : -1;
        digest = DigestTable::digestAt(index);
        if (!digest) {
            return reportError(VSK_E_CRYPTO,
                               CCryptoMessage(vsk::msg::kUnsupportedDigest).add(shownName(name, nameLength)),
                               errorDocument);
        }
    }

    const uint8_t* id = nullptr;
    uint32_t idLength = 0;
    if (!reader.readLengthPrefixed(id, idLength)) {
        trace("PersistentGenericTrustedAction::unprotectData: Bad CSK digest size.");
        return VSK_E_INVALID_TOKEN;
    }
    // Looked up by the identifier the token carries, so a token made under another CSK known to
    // the cert manager can still be checked.
    std::shared_ptr<const CskEntry> key =
        certManager().getCSK(std::string_view(reinterpret_cast<const char*>(id), idLength));
    if (!key) {
        trace("PersistentGenericTrustedAction::unprotectData: Bad CSK digest.");
        return VSK_E_INVALID_TOKEN;
    }
    // Whatever follows the identifier is the stored MAC. More than kMaxHmacLength bytes is
    // rejected.
    const uint8_t* stored = reader.position();
    const size_t storedLength = reader.remaining();
    if (storedLength > kMaxHmacLength) {
        trace("PersistentGenericTrustedAction::unprotectData: Bad HMAC size.");
        return VSK_E_INVALID_TOKEN;
    }

    // Canonicalized only after the token has parsed, so a malformed token fails without touching
    // the document.
    int32_t status = _canonicalize(*input, "unprotectData");
    if (status != VSK_S_OK) return status;
    // Always the current CSK's key length, also for a token made under an older CSK.
    const EVP_CIPHER* cipher = certManager().getCSKCipher();
    // With no current cipher, keyLength is -1 and macLength stays 0.
    const int keyLength = cipher ? EVP_CIPHER_get_key_length(cipher) : -1;
    uint8_t mac[EVP_MAX_MD_SIZE];
    const size_t macLength =
        keyLength < 0 ? 0 : _hmac(*key, static_cast<size_t>(keyLength), digest, version, passportID, mac);
    // A longer stored value passes when it begins with the computed one.
    const bool valid = storedLength >= macLength && vsk::constantTimeEquals(stored, macLength, mac, macLength);
    // Wiped before the result is used, on both outcomes.
    OPENSSL_cleanse(mac, sizeof mac);
    if (valid) {
        if (traced) trace("PersistentGenericTrustedAction::unprotectData: return VSK_S_OK");
        return VSK_S_OK;
    }
    trace("PersistentGenericTrustedAction::unprotectData: return VSK_E_CRYPTO");
    return VSK_E_CRYPTO;
}
