/*
 * Builds and checks the salted, time-stamped two-stage HMAC token. sign stamps the clock and a
 * random salt, takes the current CSK entry, computes the inner HMAC and then the outer one, lays
 * the fields out and returns base64. verify recomputes both stages over fields the caller has
 * already parsed (readStamps, namedDigest) and compares prefixes in constant time. The Form given
 * at construction decides whether the version 2 name is signed and whether flag bytes are signed
 * and laid out. nameDigest sets name and nameLength, which firstStage and layout then read.
 */
#include "tokens/StampedSignatureToken.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "keys/CskEntry.h"
#include "keys/OpenSSLCertManager.h"
#include "core/ProviderConfiguration.h"
#include "tokens/CSKHmac.h"
#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/VSKBase64.h"
#include "codec/VSKRandom.h"
#include "vsk/provider.h"
#include "codec/ConstantTime.h"
#include "codec/TokenWriter.h"

// labelLength is the label's exact character count, so the label bytes enter the inner HMAC with
// no terminator; this form signs no name and has no flags.
const StampedSignatureToken::Form StampedSignatureToken::kReportSpec = {"ReportSpecSign", 14, false, false};
// This form signs the version 2 name and both flag bytes, and it lays the flags out as well.
const StampedSignatureToken::Form StampedSignatureToken::kSecureState = {"SecureStateSign", 15, true, true};

bool StampedSignatureToken::stampNow() {
    // std::time reports failure as -1, which makes stampNow return false, traced by sign as
    // traces.clock.
    const time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) return false;
    // The clock value is cut to 32 bits before TokenWriter writes it across the 8-byte timestamp
    // field.
    TokenWriter(timestamp, sizeof timestamp).writeInt(static_cast<uint32_t>(now), kStampLength);
    // A throw from the salt generator leaves stampNow and is caught in sign, which traces it as
    // traces.salt.
    VSKRandom::bytes(salt, kStampLength);
    return true;
}

bool StampedSignatureToken::readStamps(TokenReader& reader) {
    // Fields are read in layout order, timestamp then salt; each must carry a prefix of exactly 8.
    // The bytes are copied, unlike cskDigest and hmac, which point into the caller's buffer.
    for (uint8_t* field : {timestamp, salt}) {
        uint32_t length = 0;
        const uint8_t* bytes = nullptr;
        if (!reader.readInt(length) || length != kStampLength || !reader.readBytes(kStampLength, bytes)) return false;
        std::memcpy(field, bytes, kStampLength);
    }
    return true;
}

size_t StampedSignatureToken::firstStage(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                                         const uint8_t* data, size_t length, uint8_t* out) const {
    // The flag order, validation then external, matches the order layout writes them in.
    const uint8_t flags[2] = {validationFlag, externalFlag};
    // A zero-length segment adds nothing, so the form and version pick the input. For kReportSpec,
    // version 1 and 20 data bytes this is 1+8+8+14+20 = 51 bytes. The CSK digest is never signed.
    const CSKHmac::Segment segments[] = {
        {&version, 1},
        {name, m_form.nameSigned && version == 2 ? nameLength : 0},
        {timestamp, kStampLength},
        {salt, kStampLength},
        {m_form.label, m_form.labelLength},
        {flags, m_form.hasFlags ? sizeof flags : 0},
        {data, length},
    };
    return CSKHmac::compute(key, keyLength, digest, segments, sizeof segments / sizeof segments[0], out);
}

size_t StampedSignatureToken::secondStage(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                                          const uint8_t* data, size_t length, const uint8_t* inner,
                                          size_t innerLength, uint8_t* out) {
    return CSKHmac::compute(key, keyLength, digest, {{data, length}, {inner, innerLength}}, out);
}

size_t StampedSignatureToken::computeValue(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                                           const uint8_t* data, size_t length, uint8_t* out) const {
    // inner is wiped on both paths; a first-stage failure yields 0 without running the second
    // stage.
    uint8_t inner[EVP_MAX_MD_SIZE];
    size_t innerLength = firstStage(key, keyLength, digest, data, length, inner);
    size_t valueLength =
        innerLength ? secondStage(key, keyLength, digest, data, length, inner, innerLength, out) : 0;
    OPENSSL_cleanse(inner, sizeof inner);
    return valueLength;
}

size_t StampedSignatureToken::layout(const uint8_t* value, size_t valueLength, uint8_t* out) const {
    // These bounds keep every laid-out token within kMaxLength; sign treats the 0 result as
    // traces.signingHmac.
    if (nameLength > kMaxNameLength || cskDigestLength > kMaxCskDigestLength || valueLength > EVP_MAX_MD_SIZE)
        return 0;
    TokenWriter writer(out, kMaxLength);
    writer.writeByte(version);
    // The name is written for every version 2 token, whether or not the form signs it.
    if (version == 2) writer.writeLengthPrefixed(name, nameLength);
    writer.writeLengthPrefixed(timestamp, kStampLength);
    writer.writeLengthPrefixed(salt, kStampLength);
    writer.writeLengthPrefixed(cskDigest, cskDigestLength);
    if (m_form.hasFlags) {
        writer.writeByte(validationFlag);
        writer.writeByte(externalFlag);
    }
    writer.writeLengthPrefixed(value, valueLength);
    // A writer that reports not ok also gives 0, the same result as failing the bounds.
    return writer.ok() ? writer.written() : 0;
}

bool StampedSignatureToken::holds(const uint8_t* stored, size_t storedLength, const uint8_t* computed,
                                  size_t computedLength) {
    // A longer stored value passes if its first bytes match. With 64 stored bytes and a 32-byte
    // SHA-256 value, only the first 32 are compared; a shorter stored value fails before any
    // comparison.
    return storedLength >= computedLength && vsk::constantTimeEquals(stored, computedLength, computed, computedLength);
}

const EVP_MD* StampedSignatureToken::nameDigest(int32_t digestIndex) {
    // A negative index means none was chosen, so the default token digest's table index is used.
    const int32_t index =
        digestIndex >= 0 ? digestIndex : DigestTable::indexOf(ProviderConfiguration::defaultDigest());
    name = DigestTable::nameAt(index);
    nameLength = name ? std::strlen(name) : 0;
    return name ? DigestTable::digestAt(index) : nullptr;
}

const EVP_MD* StampedSignatureToken::namedDigest(const uint8_t* name, size_t length) {
    // No table name is longer than kMaxNameLength: anything longer is unknown.
    if (length > kMaxNameLength) return nullptr;
    // The name is not nul-terminated, so the view is given its explicit length.
    return DigestTable::digestAt(DigestTable::lookup(std::string_view(reinterpret_cast<const char*>(name), length)));
}

std::string StampedSignatureToken::sign(OpenSSLCertManager& keys, const EVP_MD* digest, const uint8_t* data,
                                        size_t length, const Traces& traces, TraceFunction trace) {
    bool stamped = false;
    try {
        stamped = stampNow();
    } catch (...) {
        trace(traces.salt);
        return {};
    }
    if (!stamped) {
        trace(traces.clock);
        return {};
    }
    std::shared_ptr<const CskEntry> key = keys.getCSK();
    // A missing entry or cipher gives -1 and fails as traces.signingKey before any HMAC is
    // computed.
    const int keyLength = key && key->cipher() ? EVP_CIPHER_get_key_length(key->cipher()) : -1;
    if (keyLength < 0) {
        trace(traces.signingKey);
        return {};
    }
    // Key and name in the token come from the same entry, so a concurrent
    // change of the current CSK cannot split them.
    cskDigest = reinterpret_cast<const uint8_t*>(key->identifier().data());
    cskDigestLength = key->identifier().size();

    trace(traces.firstStage);
    uint8_t inner[EVP_MAX_MD_SIZE], value[EVP_MAX_MD_SIZE];
    // Signing takes its key length from this entry's cipher. verify instead takes it from the
    // current CSK's cipher.
    const size_t innerLength = firstStage(*key, static_cast<size_t>(keyLength), digest, data, length, inner);
    trace(traces.secondStage);
    const size_t valueLength =
        innerLength ? secondStage(*key, static_cast<size_t>(keyLength), digest, data, length, inner, innerLength, value)
                    : 0;
    uint8_t bytes[kMaxLength];
    const size_t tokenLength = valueLength ? layout(value, valueLength, bytes) : 0;
    // Both buffers are wiped before the result is checked, so the wipe happens on failure and on
    // success.
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(value, sizeof value);
    // The token names the entry it was signed with: it must not outlive it.
    cskDigest = nullptr;
    cskDigestLength = 0;
    // A failed first stage, second stage or layout all end here with the same trace.
    if (tokenLength == 0) {
        trace(traces.signingHmac);
        return {};
    }
    return VSKBase64::encode(bytes, tokenLength);
}

int32_t StampedSignatureToken::verify(OpenSSLCertManager& keys, const CskEntry& key, const EVP_MD* digest,
                                      const uint8_t* data, size_t length, const uint8_t* stored, size_t storedLength,
                                      const Traces& traces, TraceFunction trace) const {
    // The key length comes from the current CSK's cipher and not from `key`'s.
    const EVP_CIPHER* cipher = keys.getCSKCipher();
    const int keyLength = cipher ? EVP_CIPHER_get_key_length(cipher) : -1;
    if (keyLength < 0) {
        trace(traces.checkingKey);
        return VSK_E_CRYPTO;
    }
    uint8_t value[EVP_MAX_MD_SIZE];
    const size_t valueLength = computeValue(key, static_cast<size_t>(keyLength), digest, data, length, value);
    if (valueLength == 0) {
        trace(traces.checkingHmac);
        return VSK_E_CRYPTO;
    }
    // value is wiped before the result is acted on.
    const bool valid = holds(stored, storedLength, value, valueLength);
    OPENSSL_cleanse(value, sizeof value);
    if (!valid) {
        trace(traces.mismatch);
        // A mismatch returns a code of its own, distinct from VSK_E_CRYPTO for key or OpenSSL
        // failures.
        return VSK_E_VERIFY_FAILED;
    }
    return VSK_S_OK;
}
