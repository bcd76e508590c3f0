// The salted, time-stamped signature token of "ReportSpecSign" and
// "SecureStateSign":
//   version; [version 2: u32 N, digest name]; u32 8, timestamp; u32 8, salt;
//   u32 D, CSK digest; [two flag bytes]; u32 H, HMAC value
// with the two-stage HMAC keyed by the CSK
//   inner = HMAC(K, V [name] T S label [flags] data), value = HMAC(K, data inner).
// The forms differ only in whether the name is signed and whether the flags
// exist; the byte pointers of a parsed token point into the caller's buffer.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/TokenReader.h"

class CskEntry;
class OpenSSLCertManager;

class StampedSignatureToken {
public:
    struct Form {
        const char* label;
        size_t labelLength;
        bool nameSigned;  // the version 2 name is part of the inner HMAC
        bool hasFlags;    // validation and external flag bytes after the CSK digest
    };
    static const Form kReportSpec;
    static const Form kSecureState;

    static constexpr uint32_t kStampLength = 8;  // timestamp and salt fields
    // Bounds of what protect lays out (a CSK digest is 20 bytes, a table name
    // at most 7), so a token always fits a buffer of kMaxLength.
    static constexpr size_t kMaxCskDigestLength = 64;
    static constexpr size_t kMaxNameLength = 16;
    static constexpr size_t kMaxLength =
        1 + 4 + kMaxNameLength + 2 * (4 + kStampLength) + 4 + kMaxCskDigestLength + 2 + 4 + EVP_MAX_MD_SIZE;

    // Trace texts of the signing and checking steps; each action words its own.
    struct Traces {
        const char* salt;
        const char* clock;
        const char* signingKey;
        const char* firstStage;
        const char* secondStage;
        const char* signingHmac;
        const char* checkingKey;  // also the current CSK's cipher when checking
        const char* checkingHmac;
        const char* mismatch;
    };
    using TraceFunction = void (*)(const char*);

    explicit StampedSignatureToken(const Form& form) : m_form(form) {}

    // Version 2 names its digest: the one set-info chose (a digest table
    // index), else the default token digest. Sets the name and returns the
    // digest; null when neither is in the table.
    const EVP_MD* nameDigest(int32_t digestIndex);
    // The digest a version 2 token names; null for a name not in the table.
    static const EVP_MD* namedDigest(const uint8_t* name, size_t length);

    // Stamps the token, names the current CSK in it and signs `data` with
    // `digest`: the token's base64 text, empty on failure (traced).
    std::string sign(OpenSSLCertManager& keys, const EVP_MD* digest, const uint8_t* data, size_t length,
                     const Traces& traces, TraceFunction trace);
    // Checks a stored HMAC over `data` under `key`, keyed with the current
    // CSK's key length (also for a token made under an older CSK): VSK_S_OK,
    // VSK_E_VERIFY_FAILED, or VSK_E_CRYPTO when the key or OpenSSL fails.
    int32_t verify(OpenSSLCertManager& keys, const CskEntry& key, const EVP_MD* digest, const uint8_t* data,
                   size_t length, const uint8_t* stored, size_t storedLength, const Traces& traces,
                   TraceFunction trace) const;

    // Timestamp from the clock (low 32 bits, written twice) and a fresh salt.
    // False when the clock fails; the salt generator's failure throws.
    bool stampNow();

    // Reads "u32 8, 8 bytes" twice; false for a short token or another length.
    bool readStamps(TokenReader& reader);

    // The two stages of the HMAC over `data` with this token's fields; each
    // returns the MAC length, 0 when OpenSSL fails. `out` holds
    // EVP_MAX_MD_SIZE bytes.
    size_t firstStage(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const uint8_t* data,
                      size_t length, uint8_t* out) const;
    static size_t secondStage(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const uint8_t* data,
                              size_t length, const uint8_t* inner, size_t innerLength, uint8_t* out);
    // Both stages.
    size_t computeValue(const CskEntry& key, size_t keyLength, const EVP_MD* digest, const uint8_t* data,
                        size_t length, uint8_t* out) const;

    // Lays the token out with `value` as its HMAC into `out` (kMaxLength
    // bytes); 0 when a field exceeds the bounds above.
    size_t layout(const uint8_t* value, size_t valueLength, uint8_t* out) const;

    // The stored HMAC holds the computed value as its first bytes and is no
    // shorter (constant time over the compared bytes).
    static bool holds(const uint8_t* stored, size_t storedLength, const uint8_t* computed, size_t computedLength);

    uint8_t version = 0;
    const char* name = nullptr;  // version 2
    size_t nameLength = 0;
    uint8_t timestamp[kStampLength] = {};
    uint8_t salt[kStampLength] = {};
    const uint8_t* cskDigest = nullptr;
    size_t cskDigestLength = 0;
    uint8_t validationFlag = 0;
    uint8_t externalFlag = 0;
    const uint8_t* hmac = nullptr;
    size_t hmacLength = 0;

private:
    const Form& m_form;
};
