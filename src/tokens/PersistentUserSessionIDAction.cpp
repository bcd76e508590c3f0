/*
 * Issues, refreshes and checks user session ID tokens. A token carries a version byte, an expiry,
 * a random session ID, the identifier of the CSK, the digest name (version 2 only) and an HMAC of
 * the session ID under that CSK. protectData builds a token through _tokenHmac and _layout.
 * unprotectData first has _parseUIDToken copy a token's fields into members, then has _verify
 * recompute the HMAC and check the expiry. When the update or auth setting is on, it branches
 * instead to _updateData, which reissues with a new expiry, or to _authToken, which checks a
 * second token. These steps share the parsed members, so parsing must always come before
 * verifying, and both before updating or authenticating.
 */
#include "tokens/PersistentUserSessionIDAction.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "keys/CskEntry.h"
#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "core/ProviderConfiguration.h"
#include "tokens/CSKHmac.h"
#include "tokens/TokenVersion.h"
#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/TokenReader.h"
#include "codec/VSKBase64.h"
#include "codec/VSKRandom.h"
#include "core/MessageIds.h"
#include "codec/ConstantTime.h"
#include "codec/TokenWriter.h"

namespace {

// Mixed into the fixed first stage of the token HMAC after the version byte.
const char kLabel[] = "UserSessionID";
constexpr size_t kLabelLength = sizeof kLabel - 1;
constexpr size_t kMaxNameLength = 16;
// Sets the size of the token buffers. A layout that would exceed it makes TokenWriter fail, and
// _layout then returns 0.
constexpr size_t kMaxTokenLength = 39 + PersistentUserSessionIDAction::kMaxDigestLength + kMaxNameLength +
                                   EVP_MAX_MD_SIZE;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kMaxHmacLength = 64;

// Only these three spellings count; "1" or "yes" reads as false.
bool isTrue(const std::string& value) { return value == "true" || value == "True" || value == "TRUE"; }

// The leading decimal digits (with sign), as atoi reads them; clamped.
int32_t leadingNumber(const std::string& text) {
    // strtol stops at the first non-digit, so "30days" gives 30 and "abc" gives 0. The clamp keeps
    // a 64-bit long inside int32_t.
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Expiry arithmetic is 32-bit: the low 32 bits of the time, wrapping.
uint32_t expiryFrom(time_t now, int32_t lifetimeDays) {
    // For example, a 1-day lifetime gives the low 32 bits of now plus 86400.
    return static_cast<uint32_t>(now) + static_cast<uint32_t>(lifetimeDays) * kSecondsPerDay;
}

// A null cipher gives -1, which callers treat as a missing CSK.
int keyLengthOf(const EVP_CIPHER* cipher) { return cipher ? EVP_CIPHER_get_key_length(cipher) : -1; }

}  // namespace

// Declares no configuration steps, since applySettings runs them itself. It selects a digest.
// lifetime, update and auth may be reset, and version is limited to "1" or "2".
const vsk::ActionDescription& PersistentUserSessionIDAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "UserSessionID";
        d.meaning = "user session IDs and their HMAC, made, updated and checked";
        d.construct = &PersistentUserSessionIDAction::create;
        d.steps = vsk::kNoConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("lifetime", "lifetime", &Settings::lifetime, "days a session ID lives").mayReset(),
            vsk::setting("update", "update", &Settings::update, "true: protect updates a session ID").mayReset(),
            vsk::setting("authTokenVerify", "auth", &Settings::auth, "true: protect checks an authentication token")
                .mayReset(),
            vsk::setting("version", "version", &Settings::version, "token version: 1 or 2").allow({"1", "2"}),
        };
        return d;
    }();
    return d;
}

PersistentUserSessionIDAction::PersistentUserSessionIDAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentUserSessionIDAction::create(void* hostContext, ProviderAllocFunction allocator) {
    return std::make_unique<PersistentUserSessionIDAction>(hostContext, allocator);
}

// The last session ID and HMAC are bearer material: gone with the session.
PersistentUserSessionIDAction::~PersistentUserSessionIDAction() {
    OPENSSL_cleanse(m_sessionId, sizeof m_sessionId);
    OPENSSL_cleanse(m_hmac, sizeof m_hmac);
    OPENSSL_cleanse(m_computed, sizeof m_computed);
}

// An empty lifetime keeps the previous m_lifetime. A value whose leading number is below 1 ("0",
// "-3", "abc") is refused and leaves m_lifetime unchanged. The flags are set before the
// configuration steps, so they stay set even if a later step fails.
int32_t PersistentUserSessionIDAction::applySettings(char** errorDocument) {
    const std::string& lifetime = m_settings.lifetime;
    if (!lifetime.empty()) {
        int32_t days = leadingNumber(lifetime);
        if (days < 1) {
            logFatal(vsklog::kAuditPersistent,
                     "PersistentUserSessionIDAction::setInfo - Error setting token lifetime - invalid lifetime value");
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kMissingArgument), errorDocument);
        }
        m_lifetime = days;
    }
    // Once on, a flag stays on for the action's life.
    if (isTrue(m_settings.update)) m_bUpdate = true;
    if (isTrue(m_settings.auth)) m_bAuth = true;

    // Configuration runs before the CSK configuration; the first failure returns its status.
    int32_t status = processConfiguration(errorDocument);
    if (status < 0) {
        trace("PersistentUserSessionIDAction::setInfo: failed at commonSetInfo.");
        return status;
    }
    status = processCSKConfiguration(errorDocument);
    if (status < 0) {
        trace("PersistentUserSessionIDAction::setInfo: failed at setupCSK.");
        return status;
    }
    return VSK_S_OK;
}

// Runs in two stages. First comes an HMAC over the version byte and the label, then an HMAC over
// the session ID together with that inner value. It returns 0 if the inner stage fails. The expiry
// enters neither stage.
size_t PersistentUserSessionIDAction::_tokenHmac(const CskEntry& key, size_t keyLength, const EVP_MD* digest,
                                                 uint8_t version, const uint8_t* sessionId, size_t sessionIdLength,
                                                 uint8_t* out) {
    // The inner value depends on the key, digest and version alone.
    uint8_t fixedInput[1 + kLabelLength];
    fixedInput[0] = version;
    std::memcpy(fixedInput + 1, kLabel, kLabelLength);
    uint8_t inner[EVP_MAX_MD_SIZE];
    size_t innerLength = CSKHmac::computeFixed(key, keyLength, digest, fixedInput, sizeof fixedInput, inner);
    if (innerLength == 0) return 0;
    size_t length = CSKHmac::compute(key, keyLength, digest, {{sessionId, sessionIdLength}, {inner, innerLength}}, out);
    OPENSSL_cleanse(inner, sizeof inner);
    return length;
}

// The field order is the one _parseUIDToken reads: version, timestamp width, expiry, session ID,
// CSK identifier, name (version 2 only), MAC. A return of 0 means the writer overflowed, and
// callers treat it as failure.
size_t PersistentUserSessionIDAction::_layout(uint8_t version, uint32_t expiry, const uint8_t* sessionId,
                                              size_t sessionIdLength, const std::string& cskDigest, const char* name,
                                              size_t nameLength, const uint8_t* mac, size_t macLength, uint8_t* out) {
    TokenWriter writer(out, kMaxTokenLength);
    writer.writeByte(version);
    writer.writeInt(kTimestampLength);
    writer.writeInt(expiry, kTimestampLength);
    writer.writeLengthPrefixed(sessionId, sessionIdLength);
    writer.writeLengthPrefixed(cskDigest.data(), cskDigest.size());
    if (version == 2) writer.writeLengthPrefixed(name, nameLength);
    writer.writeLengthPrefixed(mac, macLength);
    return writer.ok() ? writer.written() : 0;
}

int32_t PersistentUserSessionIDAction::protectData(ProviderBuffer* /*input*/, ProviderBuffer* output,
                                                   char** errorDocument) {
    // The input is ignored, and output is cleared first so that a failure leaves it empty.
    if (errorDocument) *errorDocument = nullptr;
    if (!output) {
        trace("PersistentUserSessionIDAction::protectData: protectedText invalid");
        return VSK_E_INVALID_DATA;
    }
    output->data = nullptr;
    output->length = 0;

    // A setting that versionNumber reads as 0 or 2 gives version 2, and 1 gives version 1. Any
    // other value is refused.
    const int versionSetting = vsk::versionNumber(m_settings.version);
    uint8_t version = 2;
    if (versionSetting == 1) {
        version = 1;
    } else if (versionSetting != 0 && versionSetting != 2) {
        trace("PersistentUserSessionIDAction::protectData: invalid version");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }

    uint8_t sessionId[kSessionIdLength];
    try {
        VSKRandom::publicBytes(sessionId, sizeof sessionId);
    } catch (...) {
        trace("PersistentUserSessionIDAction::protectData: error generating the session ID.");
        return VSK_E_CRYPTO;
    }
    const time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        trace("PersistentUserSessionIDAction::protectData: error getting current time.");
        return VSK_E_CRYPTO;
    }
    const uint32_t expiry = expiryFrom(now, m_lifetime);

    // The identifier must fit kMaxDigestLength, or _parseUIDToken would later refuse the token.
    std::shared_ptr<const CskEntry> key = certManager().getCSK();
    const int keyLength = key ? keyLengthOf(key->cipher()) : -1;
    if (!key || keyLength < 0 || key->identifier().size() > kMaxDigestLength) {
        trace("PersistentUserSessionIDAction::protectData: error getting CSK.");
        return VSK_E_CRYPTO;
    }

    // Version 1 keeps the default digest and writes no name. Version 2 takes both its digest and
    // its name from the same table row.
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    const char* name = nullptr;
    size_t nameLength = 0;
    if (version == 2) {
        // Until set-info names a digest, the default token digest (by its table name).
        int32_t index = selectedDigest() >= 0 ? selectedDigest() : DigestTable::indexOf(digest);
        name = DigestTable::nameAt(index);
        digest = DigestTable::digestAt(index);
        if (!name || !digest) return VSK_E_CRYPTO;
        nameLength = std::strlen(name);
    }

    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t macLength = _tokenHmac(*key, static_cast<size_t>(keyLength), digest, version, sessionId,
                                  sizeof sessionId, mac);
    if (macLength == 0) {
        trace("PersistentUserSessionIDAction::protectData: error computing HMAC.");
        return VSK_E_CRYPTO;
    }
    uint8_t token[kMaxTokenLength];
    size_t length = _layout(version, expiry, sessionId, sizeof sessionId, key->identifier(), name, nameLength, mac,
                            macLength, token);
    // The token goes to the host raw, not base64. The local session ID and token are cleansed
    // whatever the status.
    int32_t status = length ? returnToHost(token, length, output, errorDocument) : VSK_E_CRYPTO;
    OPENSSL_cleanse(sessionId, sizeof sessionId);
    OPENSSL_cleanse(token, length);
    return status;
}

// Every length is checked against its fixed member buffer before any copy: session ID at most
// kSessionIdLength, CSK identifier at most kMaxDigestLength, HMAC at most 64. A token that ends
// early gives VSK_E_INVALID_TOKEN. key is empty on entry and on every failure, so callers get a
// key only on success. Members read before a failure keep their new values.
int32_t PersistentUserSessionIDAction::_parseUIDToken(const ProviderBuffer* token,
                                                      std::shared_ptr<const CskEntry>& key, char** errorDocument) {
    key.reset();
    if (!token || !token->data) {
        trace("PersistentUserSessionIDAction::parseUIDToken: uidToken invalid");
        return VSK_E_INVALID_DATA;
    }
    auto tooShort = [this] {
        trace("PersistentUserSessionIDAction::parseUIDToken: token shorter than its declared lengths.");
        return VSK_E_INVALID_TOKEN;
    };
    TokenReader reader(token->data, static_cast<size_t>(token->length));

    if (!reader.readByte(m_version)) return tooShort();
    if (m_version != 1 && m_version != 2) {
        trace("PersistentUserSessionIDAction::parseUIDToken: invalid version");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }

    uint32_t length = 0;
    if (!reader.readInt(length)) return tooShort();
    if (length > kTimestampLength) {
        trace("PersistentUserSessionIDAction::parseUIDToken: Bad timestamp length.");
        return VSK_E_INVALID_TOKEN;
    }
    if (!reader.readInt(m_expiry, length)) return tooShort();

    const uint8_t* bytes = nullptr;
    if (!reader.readInt(length)) return tooShort();
    if (length > kSessionIdLength) {
        trace("PersistentUserSessionIDAction::parseUIDToken: Bad user session ID length.");
        return VSK_E_INVALID_TOKEN;
    }
    if (!reader.readBytes(length, bytes)) return tooShort();
    std::memcpy(m_sessionId, bytes, length);
    m_sessionIdLength = length;

    if (!reader.readInt(length)) return tooShort();
    if (length > kMaxDigestLength) {
        trace("PersistentUserSessionIDAction::parseUIDToken: Bad CSK digest size.");
        return VSK_E_INVALID_TOKEN;
    }
    if (!reader.readBytes(length, bytes)) return tooShort();
    m_cskDigest.assign(reinterpret_cast<const char*>(bytes), length);

    // The CSK is looked up by the identifier inside the token, not the current one, so a token
    // made under an older CSK still resolves if the manager holds that CSK.
    key = certManager().getCSK(m_cskDigest);
    if (!key) {
        trace("PersistentUserSessionIDAction::parseUIDToken: failure finding CSK");
        return VSK_E_CRYPTO;
    }

    // Reset on each parse, so a version 1 token never inherits the name of an earlier version 2
    // token.
    m_algorithmName.clear();
    m_bNameTooLong = false;
    if (m_version == 2) {
        // The name length is not bounded by the layout, only by the token.
        if (!reader.readInt(length) || !reader.readBytes(length, bytes)) {
            key.reset();
            return tooShort();
        }
        // No table name is that long; kept out of memory, it stays unknown.
        if (length > kMaxNameLength) m_bNameTooLong = true;
        else m_algorithmName.assign(reinterpret_cast<const char*>(bytes), length);
    }

    if (!reader.readInt(length)) {
        key.reset();
        return tooShort();
    }
    if (length > kMaxHmacLength) {
        key.reset();
        trace("PersistentUserSessionIDAction::parseUIDToken: Bad digest size.");
        return VSK_E_INVALID_TOKEN;
    }
    if (!reader.readBytes(length, bytes)) {
        key.reset();
        return tooShort();
    }
    std::memcpy(m_hmac, bytes, length);
    m_hmacLength = length;
    return VSK_S_OK;
}

int32_t PersistentUserSessionIDAction::_verify(const std::shared_ptr<const CskEntry>& key) {
    // Cleared first, so _updateData never carries an HMAC left over from an earlier token.
    m_computedLength = 0;
    if (!key) {
        trace("PersistentUserSessionIDAction::unprotectData: failure finding CSK");
        return VSK_E_CRYPTO;
    }
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    if (m_version == 2) digest = m_bNameTooLong ? nullptr : DigestTable::digestAt(DigestTable::lookup(m_algorithmName));
    // Always the current CSK's key length, also for a token made under an older CSK.
    const int keyLength = keyLengthOf(certManager().getCSKCipher());
    if (keyLength < 0) {
        trace("PersistentUserSessionIDAction::unprotectData: failure finding CSK");
        return VSK_E_CRYPTO;
    }
    if (digest) {
        m_computedLength = _tokenHmac(*key, static_cast<size_t>(keyLength), digest, m_version, m_sessionId,
                                      m_sessionIdLength, m_computed);
    }
    // A longer stored value passes when it begins with the computed one.
    if (m_hmacLength < m_computedLength ||
        !vsk::constantTimeEquals(m_hmac, m_computedLength, m_computed, m_computedLength)) {
        trace("PersistentUserSessionIDAction::unprotectData: failed to verify HMAC");
        return VSK_E_VERIFY_FAILED;
    }
    const time_t now = std::time(nullptr);
    // The difference is taken in 32 bits and read as signed, so it works across wraparound. Expiry
    // = now - 1 gives -1 (expired), while now + 86400 stays positive. The HMAC is checked first,
    // so VSK_E_EXPIRED always means a genuine token, which _updateData relies on.
    if (static_cast<int32_t>(m_expiry - static_cast<uint32_t>(now)) < 0) return VSK_E_EXPIRED;
    return VSK_S_OK;
}

int32_t PersistentUserSessionIDAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                     char** errorDocument) {
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_INVALID_DATA,
                                               "PersistentUserSessionIDAction::unprotectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    // Update wins when both flags are on. In auth mode, the output buffer is read as the presented
    // authentication token, and nothing is written to it.
    if (m_bUpdate) return _updateData(input, output, errorDocument);
    if (m_bAuth) return _authToken(input, output, errorDocument);

    if (output) {
        output->data = nullptr;
        output->length = 0;
    }
    std::shared_ptr<const CskEntry> key;
    int32_t status = _parseUIDToken(input, key, errorDocument);
    if (status != VSK_S_OK) {
        trace("PersistentUserSessionIDAction::unprotectData: error parsing User Session ID Token");
        return status;
    }
    status = _verify(key);
    if (status != VSK_S_OK) {
        trace("PersistentUserSessionIDAction::unprotectData: error verifying User Session ID Token");
        return status;
    }
    // Without an output buffer, only the verification status is reported.
    if (!output) return VSK_S_OK;
    return returnToHost(m_sessionId, m_sessionIdLength, output, errorDocument);
}

int32_t PersistentUserSessionIDAction::_updateData(ProviderBuffer* token, ProviderBuffer* output,
                                                   char** errorDocument) {
    if (!token || !output) {
        trace("PersistentUserSessionIDAction::updateData: protectedText invalid");
        return VSK_E_INVALID_DATA;
    }
    output->data = nullptr;
    output->length = 0;
    std::shared_ptr<const CskEntry> key;
    int32_t status = _parseUIDToken(token, key, errorDocument);
    if (status != VSK_S_OK) {
        trace("PersistentUserSessionIDAction::updateData: error parsing User Session ID Token");
        return status;
    }
    // An expired token is refreshed like a valid one.
    status = _verify(key);
    if (status != VSK_S_OK && status != VSK_E_EXPIRED) {
        trace("PersistentUserSessionIDAction::updateData: Invalid User Session ID");
        return status;
    }
    logDebug(vsklog::kAuditPersistent, "PersistentUserSessionIDAction::updateData: update flag set. Updating timestamp.");
    const time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        trace("PersistentUserSessionIDAction::updateData: error getting current time.");
        return VSK_E_CRYPTO;
    }
    // The HMAC does not cover the expiry: the value _verify computed is the
    // one the refreshed token carries.
    uint8_t refreshed[kMaxTokenLength];
    // Carries the freshly computed HMAC, so a longer stored HMAC is cut to the computed length.
    // Only the expiry is new. The refreshed token is returned base64-encoded, unlike protectData's
    // raw bytes.
    size_t length = _layout(m_version, expiryFrom(now, m_lifetime), m_sessionId, m_sessionIdLength, m_cskDigest,
                            m_algorithmName.data(), m_algorithmName.size(), m_computed, m_computedLength, refreshed);
    if (length == 0) return VSK_E_CRYPTO;
    std::string text = VSKBase64::encode(refreshed, length);
    OPENSSL_cleanse(refreshed, length);
    status = returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
    OPENSSL_cleanse(&text[0], text.size());
    return status;
}

// Both tokens must carry data, and the session ID token must parse and verify first. The presented
// token is then read in one of two forms: 20 bytes, compared with the SHA-1 of the session ID, or
// a "V1" prefix followed by bytes compared with the stored HMAC. The length test comes first, so a
// 20-byte value starting with "V1" takes the SHA-1 path.
int32_t PersistentUserSessionIDAction::_authToken(ProviderBuffer* token, ProviderBuffer* authToken,
                                                  char** errorDocument) {
    if (!token || !token->data) {
        trace("PersistentUserSessionIDAction::authToken: uidToken invalid");
        return VSK_E_INVALID_DATA;
    }
    if (!authToken || !authToken->data) {
        trace("PersistentUserSessionIDAction::authToken: authToken invalid");
        return VSK_E_INVALID_DATA;
    }
    std::shared_ptr<const CskEntry> key;
    int32_t status = _parseUIDToken(token, key, errorDocument);
    if (status != VSK_S_OK) {
        trace("PersistentUserSessionIDAction::authToken: error parsing User Session ID Token");
        return status;
    }
    status = _verify(key);
    if (status != VSK_S_OK) {
        trace("PersistentUserSessionIDAction::authToken: Invalid User Session ID");
        return status;
    }

    const uint8_t* presented = authToken->data;
    const size_t presentedLength = static_cast<size_t>(authToken->length);
    if (presentedLength == 20) {
        if (ProviderConfiguration::rejectNonFipsJavaScriptHashes()) {
            trace("PersistentUserSessionIDAction::authTokenVerify_v0: RejectNonFipsJavaScriptHashes enabled");
            return VSK_E_HASH_MISMATCH;
        }
        uint8_t hash[EVP_MAX_MD_SIZE];
        unsigned int hashLength = 0;
        // SHA-1 gives 20 bytes, so the lengths match and only the content decides.
        if (EVP_Digest(m_sessionId, m_sessionIdLength, hash, &hashLength, EVP_sha1(), nullptr) == 1 &&
            vsk::constantTimeEquals(hash, hashLength, presented, presentedLength)) {
            trace("PersistentUserSessionIDAction::authTokenVerify_v0: hash values match");
            return VSK_S_OK;
        }
        trace("PersistentUserSessionIDAction::authTokenVerify_v0: hash values do not match");
        return VSK_E_HASH_MISMATCH;
    }
    if (presentedLength >= 2 && presented[0] == 'V' && presented[1] == '1') {
        // Compares against the HMAC as stored in the token, at its full stored length, not the
        // computed one.
        if (vsk::constantTimeEquals(presented + 2, presentedLength - 2, m_hmac, m_hmacLength)) {
            trace("PersistentUserSessionIDAction::authTokenVerify_v1: hash values match");
            return VSK_S_OK;
        }
        trace("PersistentUserSessionIDAction::authTokenVerify_v1: hash values do not match");
        return VSK_E_HASH_MISMATCH;
    }
    trace("PersistentUserSessionIDAction::authToken: authToken has incorrect version");
    return VSK_E_INVALID_DATA;
}
