/*
 * Signs report definitions with a StampedSignatureToken of kind kReportSpec. Version 1 uses the
 * default digest; version 2 uses the selected digest and names it inside the token. Protect
 * base64-encodes the token and wraps it in an envelope: marker, token text, eight hex digits of
 * the text's length, marker. The caller appends this envelope to its text. Unprotect reads the
 * envelope from the end of the input backwards. It puts the length of the text in front of the
 * envelope into output->length, decodes the token, then checks its stamps and HMAC against that
 * text using the CSK found through the cert manager. A malformed envelope gives VSK_S_OK with
 * length 0.
 */
#include "tokens/PersistentReportSpecSignAction.h"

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

// The base64 length of the longest token, four characters per started group of three bytes. For
// example, a 100-byte maximum gives 34 groups, so 136 characters.
constexpr size_t kMaxTokenText = (StampedSignatureToken::kMaxLength + 2) / 3 * 4;
// Two 25-byte markers plus 8 length digits, so 58 bytes around the token text.
constexpr size_t kEnvelopeOverhead =
    2 * PersistentReportSpecSignAction::kMarkerLength + PersistentReportSpecSignAction::kLengthDigits;

void traceText(const char* text) { logDebug(vsklog::kAuditPersistent, text); }

// Version 2 tokens, and every check.
const StampedSignatureToken::Traces kTraces2 = {
    "PersistentReportSpecSignAction::protectData: error drawing the salt.",
    "PersistentReportSpecSignAction::protectData: error getting current time.",
    "PersistentReportSpecSignAction::protectData: error getting CSK.",
    "protectData: digest first stage",
    "PersistentReportSpecSignAction::protectData: digest second stage",
    "PersistentReportSpecSignAction::protectData: error computing HMAC.",
    "PersistentReportSpecSignAction::unprotectData: failure finding CSK",
    "PersistentReportSpecSignAction::unprotectData: error computing HMAC.",
    "PersistentReportSpecSignAction::unprotectData: failed to verify HMAC",
};
// Version 1 tokens are made by their own step, with its own wording.
const StampedSignatureToken::Traces kTraces1 = {
    kTraces2.salt,
    "PersistentReportSpecSignAction::createToken1: error getting current time.",
    "PersistentReportSpecSignAction::createToken1: error getting CSK.",
    "PersistentReportSpecSignAction::createToken1: digest first stage",
    "PersistentReportSpecSignAction::createToken1: digest second stage",
    kTraces2.signingHmac,
    kTraces2.checkingKey,
    kTraces2.checkingHmac,
    kTraces2.mismatch,
};

// Accepts both cases of hexadecimal digit; -1 marks any other byte, which makes readLengthDigits
// fail.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four little-endian bytes, two hexadecimal digits each.
bool readLengthDigits(const uint8_t* digits, uint32_t& value) {
    // Byte i comes from digits 2i and 2i+1, least significant byte first. For example, "2c010000"
    // gives 0x2c + (0x01 << 8) = 300.
    value = 0;
    for (size_t i = 0; i < 4; ++i) {
        int high = hexValue(digits[2 * i]), low = hexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        value |= static_cast<uint32_t>(high << 4 | low) << (8 * i);
    }
    return true;
}

// Writes the inverse of readLengthDigits in lowercase: 300 becomes "2c010000".
void writeLengthDigits(uint32_t value, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
        out[2 * i] = kDigits[byte >> 4];
        out[2 * i + 1] = kDigits[byte & 15];
    }
}

}  // namespace

// Version defaults to "2", so an info document that does not set it still gives tokens that name
// their digest.
const vsk::ActionDescription& PersistentReportSpecSignAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "ReportSpecSign";
        d.meaning = "stamped signatures over report definitions";
        d.construct = &PersistentReportSpecSignAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("version", "version", &Settings::version, "token version: 1 names no digest, 2 does")
                .allow({"1", "2"})
                .byDefault("2"),
        };
        return d;
    }();
    return d;
}

PersistentReportSpecSignAction::PersistentReportSpecSignAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentReportSpecSignAction::create(void* hostContext,
                                                                             ProviderAllocFunction allocator) {
    return std::make_unique<PersistentReportSpecSignAction>(hostContext, allocator);
}

int32_t PersistentReportSpecSignAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentReportSpecSignAction::protectData: unprotect data invalid",
                                               kOutputPresent, "PersistentReportSpecSignAction::protectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    // The output is cleared before any work, so a failure that returns early leaves no stale
    // pointer.
    output->data = nullptr;
    output->length = 0;
    traceText("PersistentReportSpecSignAction::protectData: validated input");

    const std::string& version = m_settings.version;
    // A stack buffer sized for the longest envelope. The token text goes in right after the
    // leading marker, so the envelope needs no later copy.
    char envelope[kEnvelopeOverhead + kMaxTokenText];
    char* text = envelope + kMarkerLength;
    size_t textLength = 0;
    int32_t status;
    // An empty version is treated as "2", the same as the setting's default.
    if (version.empty() || version == "2") {
        status = _createToken(2, *input, text, textLength);
    } else if (version == "1") {
        status = _createToken(1, *input, text, textLength);
    } else {
        // The schema admits nothing else; kept for a value stored some other way.
        traceText("PersistentReportSpecSignAction::protectData: invalid version");
        status = reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }
    // A failed protect still hands back an envelope, around no token.
    if (status != VSK_S_OK) textLength = 0;

    // Layout: marker at offset 0, the text, the 8 digits at text + textLength, then the closing
    // marker. For example, a 400-character token gives a 458-byte envelope.
    std::memcpy(envelope, kMarker, kMarkerLength);
    writeLengthDigits(static_cast<uint32_t>(textLength), text + textLength);
    std::memcpy(text + textLength + kLengthDigits, kMarker, kMarkerLength);
    // When signing failed, the empty envelope is still returned but no error document is passed,
    // and the earlier status is what the caller gets.
    int32_t returned = returnToHost(reinterpret_cast<const uint8_t*>(envelope), kEnvelopeOverhead + textLength,
                                    output, status == VSK_S_OK ? errorDocument : nullptr);
    return status != VSK_S_OK ? status : returned;
}

int32_t PersistentReportSpecSignAction::_createToken(int version, const ProviderBuffer& data, char* text,
                                                     size_t& textLength) {
    StampedSignatureToken token(StampedSignatureToken::kReportSpec);
    token.version = static_cast<uint8_t>(version);
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    // Version 2 needs nameDigest to give a digest for the selected row; a null ends with
    // VSK_E_CRYPTO before anything is signed.
    if (version == 2 && !(digest = token.nameDigest(selectedDigest()))) return VSK_E_CRYPTO;
    // The trace table follows the version, so version 1 failures are logged under createToken1.
    const std::string encoded = token.sign(certManager(), digest, data.data, static_cast<size_t>(data.length),
                                           version == 1 ? kTraces1 : kTraces2, traceText);
    // An empty result or one longer than kMaxTokenText fails here, so the copy below always fits
    // the envelope buffer.
    if (encoded.empty() || encoded.size() > kMaxTokenText) return VSK_E_CRYPTO;
    std::memcpy(text, encoded.data(), encoded.size());
    textLength = encoded.size();
    return VSK_S_OK;
}

int32_t PersistentReportSpecSignAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                      char** errorDocument) {
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentReportSpecSignAction::unprotectData: unprotect data invalid",
                                               kOutputPresent, "PersistentReportSpecSignAction::unprotectData: unprotectText invalid");
    if (checked != VSK_S_OK) return checked;
    // No length means no signature: callers tell signed text by a length.
    output->data = nullptr;
    output->length = 0;
    traceText("PersistentReportSpecSignAction::unprotectData: validated input");

    const uint8_t* text = input->data;
    const size_t length = static_cast<size_t>(input->length);
    // Input shorter than kMinimumLength (75 bytes), or whose last 25 bytes are not the marker, is
    // treated as unsigned text: success with length 0.
    if (length < kMinimumLength || std::memcmp(text + length - kMarkerLength, kMarker, kMarkerLength) != 0) {
        traceText("unprotectData: protectedText too short, or wrong footer.");
        return VSK_S_OK;
    }
    // Offset of the 8 length digits. For example, a 500-byte input puts them at 467.
    const size_t digitsAt = length - kMarkerLength - kLengthDigits;
    uint32_t tokenLength = 0;
    // The header, the token and at least one character of text before them.
    if (!readLengthDigits(text + digitsAt, tokenLength) || tokenLength > digitsAt ||
        digitsAt - tokenLength < kMarkerLength + 1 ||
        std::memcmp(text + digitsAt - tokenLength - kMarkerLength, kMarker, kMarkerLength) != 0) {
        traceText("PersistentReportSpecSignAction::unprotectData: wrong header/invalid token.");
        return VSK_S_OK;
    }
    const size_t signedLength = digitsAt - tokenLength - kMarkerLength;
    const uint8_t* tokenText = text + digitsAt - tokenLength;
    // The token text ends at the first NUL, if there is one inside it.
    const void* nul = std::memchr(tokenText, 0, tokenLength);
    const size_t textLength = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - tokenText) : tokenLength;

    // The length is set before decoding, so a token that fails below is still reported together
    // with the text length.
    output->length = signedLength;
    std::vector<uint8_t> token;
    if (!VSKBase64::decode(reinterpret_cast<const char*>(tokenText), textLength, token) || token.empty()) {
        traceText("PersistentReportSpecSignAction::unprotectData: Bad Base64 encoding");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }
    // Only token versions 1 and 2 are recognised; anything else is a layout error.
    if (token[0] != 1 && token[0] != 2) {
        traceText("PersistentReportSpecSignAction::unprotectData: invalid version");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }
    // The signature covers only the text in front of the envelope.
    return _checkToken(token.data(), token.size(), text, signedLength);
}

// Reads, in order: the version, a length-prefixed digest name (version 2 only), the stamps, the
// length-prefixed CSK digest, and the length-prefixed HMAC. Any short read gives
// VSK_E_VERIFY_FAILED.
int32_t PersistentReportSpecSignAction::_checkToken(const uint8_t* bytes, size_t length, const uint8_t* text,
                                                    size_t textLength) {
    StampedSignatureToken token(StampedSignatureToken::kReportSpec);
    TokenReader reader(bytes, length);
    const uint8_t* name = nullptr;
    const uint8_t* cskDigest = nullptr;
    const uint8_t* hmac = nullptr;
    uint32_t nameLength = 0, cskDigestLength = 0, hmacLength = 0;
    bool read = reader.readByte(token.version) &&
                (token.version != 2 || reader.readLengthPrefixed(name, nameLength)) && token.readStamps(reader) &&
                reader.readLengthPrefixed(cskDigest, cskDigestLength) && reader.readLengthPrefixed(hmac, hmacLength);
    if (!read) {
        traceText("PersistentReportSpecSignAction::unprotectData: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    }

    // The key is found by the CSK digest bytes carried in the token.
    std::shared_ptr<const CskEntry> key =
        certManager().getCSK(std::string_view(reinterpret_cast<const char*>(cskDigest), cskDigestLength));
    if (!key) {
        traceText("PersistentReportSpecSignAction::unprotectData: failure finding CSK");
        return VSK_E_CRYPTO;
    }
    // Version 1 tokens name no digest, so the current default is assumed.
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    if (token.version == 2) {
        digest = StampedSignatureToken::namedDigest(name, nameLength);
        if (!digest) {
            traceText("PersistentReportSpecSignAction::unprotectData: unknown digest algorithm.");
            return VSK_E_VERIFY_FAILED;
        }
    }
    // kTraces2 serves both versions when checking.
    return token.verify(certManager(), *key, digest, text, textLength, hmac, hmacLength, kTraces2, traceText);
}
