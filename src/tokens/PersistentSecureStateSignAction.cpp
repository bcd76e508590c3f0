/*
 * Makes and checks stamped signatures of kind kSecureState that carry two flags. Protect turns the
 * validationFlag and externalFlag settings into token bytes, chooses the version and digest, and
 * returns the token's base64 text with no envelope. Unprotect takes that text as input and the
 * signed data in the output descriptor. It decodes the text and reads the version, the optional
 * digest name, the stamps, a CSK digest with a plain length, the two flags and the HMAC, then
 * verifies. While parsing, the token's flags are written into m_validationFlag, m_externalFlag,
 * m_settings and the handler.
 */
#include "tokens/PersistentSecureStateSignAction.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys/CskEntry.h"
#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "core/ProviderConfiguration.h"
#include "tokens/StampedSignatureToken.h"
#include "codec/TokenReader.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"

namespace {

// Longest CSK digest a token may name.
constexpr uint32_t kMaxCskDigestLength = 32;

// Every trace from this file goes to the persistent-audit log at debug level.
void traceText(const char* text) { logDebug(vsklog::kAuditPersistent, text); }

// One trace table serves both token versions.
const StampedSignatureToken::Traces kTraces = {
    "protectData: error drawing the salt.",
    "protectData: error getting current time.",
    "protectData: error getting CSK.",
    "protectData: digest first stage",
    "protectData: digest second stage",
    "protectData: error computing HMAC.",
    "protectData: failure finding CSK",
    "PersistentSecureStateSignAction::unprotectData: error computing HMAC.",
    "PersistentSecureStateSignAction::unprotectData: failed to verify HMAC",
};

// A name read from a token, fit for a message parameter: printable ASCII,
// and short.
std::string printableName(const uint8_t* name, size_t length) {
    // Keeps at most 64 bytes; any byte outside 0x20 to 0x7E becomes '?'. For example, a 70-byte
    // name yields 64 characters.
    std::string out;
    for (size_t i = 0; i < length && i < 64; ++i) out += name[i] >= 0x20 && name[i] < 0x7F ? char(name[i]) : '?';
    return out;
}

}  // namespace

// The two flags accept only "true" or "false" and have no default, so protect fails until both are
// set.
const vsk::ActionDescription& PersistentSecureStateSignAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "SecureStateSign";
        d.meaning = "stamped signatures over a secure state with two flags";
        d.construct = &PersistentSecureStateSignAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("version", "version", &Settings::version, "token version: 1 names no digest, 2 does")
                .allow({"1", "2"})
                .byDefault("2"),
            vsk::setting("validationFlag", "validationFlag", &Settings::validationFlag, "the token's validation flag")
                .allow({"true", "false"}),
            vsk::setting("externalFlag", "externalFlag", &Settings::externalFlag, "the token's external flag")
                .allow({"true", "false"}),
        };
        return d;
    }();
    return d;
}

PersistentSecureStateSignAction::PersistentSecureStateSignAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentSecureStateSignAction::create(void* hostContext,
                                                                              ProviderAllocFunction allocator) {
    return std::make_unique<PersistentSecureStateSignAction>(hostContext, allocator);
}

// Maps "true" to 1 and "false" to 0. An empty value is also an error, but only a non-empty bad
// value is traced.
int32_t PersistentSecureStateSignAction::_flag(const std::string& value, uint32_t messageId, const char* invalidTrace,
                                               uint8_t& out, char** errorDocument) {
    if (value == "true" || value == "false") {
        out = value == "true" ? 1 : 0;
        return VSK_S_OK;
    }
    if (!value.empty()) traceText(invalidTrace);
    return reportError(VSK_E_CRYPTO, CCryptoMessage(messageId), errorDocument);
}

int32_t PersistentSecureStateSignAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                     char** errorDocument) {
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "protectData: unprotect data invalid", kOutputPresent,
                                               "protectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    output->data = nullptr;
    output->length = 0;
    traceText("protectData: validated input");

    StampedSignatureToken token(StampedSignatureToken::kSecureState);
    // The external flag is checked first, so when both flags are bad only its error is reported.
    int32_t status = _flag(m_settings.externalFlag, vsk::msg::kBadExternalFlag, "protectData: invalid external flag.", token.externalFlag,
                           errorDocument);
    if (status != VSK_S_OK) return status;
    status = _flag(m_settings.validationFlag, vsk::msg::kBadValidationFlag, "protectData: invalid validation flag.", token.validationFlag,
                   errorDocument);
    if (status != VSK_S_OK) return status;

    const std::string& version = m_settings.version;
    // An empty version is treated as "2", the same as the setting's default.
    if (version.empty() || version == "2") {
        token.version = 2;
    } else if (version == "1") {
        token.version = 1;
    } else {
        traceText("PersistentSecureStateSignAction::protectData: unsupported SecureStateSignAction token version.");
        return VSK_E_UNSUPPORTED_VERSION;
    }
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    // Version 2 needs a digest name for the selected row; version 1 keeps the default digest.
    if (token.version == 2 && !(digest = token.nameDigest(selectedDigest()))) return VSK_E_CRYPTO;
    const std::string text =
        token.sign(certManager(), digest, input->data, static_cast<size_t>(input->length), kTraces, traceText);
    if (text.empty()) return VSK_E_CRYPTO;
    // The base64 text is returned as it is, with no terminating NUL added.
    return returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
}

int32_t PersistentSecureStateSignAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                       char** errorDocument) {
    // The token comes first, the data in the output descriptor; both are inputs.
    if (errorDocument) *errorDocument = nullptr;
    if (!input || !input->data || input->length == 0) {
        traceText("unprotectData: unprotect data invalid");
        return VSK_E_CRYPTO;
    }
    // Empty data (null with length 0) is allowed; only a null pointer with a non-zero length is
    // refused.
    if (!output || (!output->data && output->length != 0)) {
        traceText("unprotectData: unprotectText invalid");
        return VSK_E_CRYPTO;
    }
    traceText("protectData: validated input");

    const char* text = reinterpret_cast<const char*>(input->data);
    // The token text ends at the first NUL, if there is one.
    const void* nul = std::memchr(text, 0, static_cast<size_t>(input->length));
    const size_t textLength = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text)
                                  : static_cast<size_t>(input->length);
    std::vector<uint8_t> token;
    if (!VSKBase64::decode(text, textLength, token) || token.empty()) {
        traceText("protectData: Bad Base64 encoding");
        return VSK_E_CRYPTO;
    }
    return _checkToken(token.data(), token.size(), *output, errorDocument);
}

int32_t PersistentSecureStateSignAction::_checkToken(const uint8_t* bytes, size_t length, const ProviderBuffer& data,
                                                     char** errorDocument) {
    // A truncated token gives VSK_E_VERIFY_FAILED, while a bad version, unknown digest or missing
    // key gives VSK_E_CRYPTO.
    auto tooShort = [] {
        traceText("PersistentSecureStateSignAction::unprotectData: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    };
    StampedSignatureToken token(StampedSignatureToken::kSecureState);
    TokenReader reader(bytes, length);
    reader.readByte(token.version);
    if (token.version != 1 && token.version != 2) {
        traceText("PersistentSecureStateSignAction::unprotectData: invalid version");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }

    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    if (token.version == 2) {
        const uint8_t* name = nullptr;
        uint32_t nameLength = 0;
        if (!reader.readLengthPrefixed(name, nameLength)) return tooShort();
        digest = StampedSignatureToken::namedDigest(name, nameLength);
        // The unknown name is put into the message only in printable, shortened form.
        if (!digest)
            return reportError(VSK_E_CRYPTO,
                               CCryptoMessage(vsk::msg::kUnsupportedDigest).add(printableName(name, nameLength)),
                               errorDocument);
        // token.name points into the decoded bytes, so it stays valid only during this call.
        token.name = reinterpret_cast<const char*>(name);
        token.nameLength = nameLength;
    }

    uint32_t cskDigestLength = 0;
    // Unlike the other fields, the CSK digest has a plain integer length, capped at
    // kMaxCskDigestLength before the bytes are copied into token.cskDigest.
    if (!token.readStamps(reader) || !reader.readInt(cskDigestLength)) return tooShort();
    if (cskDigestLength > kMaxCskDigestLength) {
        traceText("protectData: Bad cskid length");
        return VSK_E_CRYPTO;
    }
    if (!reader.readBytes(cskDigestLength, token.cskDigest)) return tooShort();
    token.cskDigestLength = cskDigestLength;
    std::shared_ptr<const CskEntry> key =
        certManager().getCSK(std::string_view(reinterpret_cast<const char*>(token.cskDigest), cskDigestLength));
    if (!key) {
        traceText("protectData: failure finding CSK");
        return VSK_E_CRYPTO;
    }

    // The token's flags become the current settings before the HMAC check; a
    // caller trusts them only when the check passed.
    if (!reader.readByte(token.validationFlag) || !reader.readByte(token.externalFlag)) return tooShort();
    // Any non-zero flag byte counts as 1.
    m_validationFlag = token.validationFlag ? 1 : 0;
    m_externalFlag = token.externalFlag ? 1 : 0;
    m_settings.validationFlag = m_validationFlag ? "true" : "false";
    m_settings.externalFlag = m_externalFlag ? "true" : "false";
    // The handler gets "true" or "false", the same strings the settings accept.
    getHandler().setValue("validationFlag", m_settings.validationFlag);
    getHandler().setValue("externalFlag", m_settings.externalFlag);

    const uint8_t* hmac = nullptr;
    uint32_t hmacLength = 0;
    if (!reader.readLengthPrefixed(hmac, hmacLength)) return tooShort();
    // The HMAC covers the data from the output descriptor, not the token text.
    return token.verify(certManager(), *key, digest, data.data, static_cast<size_t>(data.length), hmac, hmacLength,
                        kTraces, traceText);
}
