#include "tokens/StampedSignatureToken.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "tokens/CSKHmac.h"
#include "tokens/TokenFields.h"
#include "tokens/VSKRandom.h"

const StampedSignatureToken::Form StampedSignatureToken::kReportSpec = {"ReportSpecSign", 14, false, false};
const StampedSignatureToken::Form StampedSignatureToken::kSecureState = {"SecureStateSign", 15, true, true};

bool StampedSignatureToken::stampNow() {
    const time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) return false;
    TokenFields::writeInt(static_cast<uint32_t>(now), kStampLength, timestamp);
    VSKRandom::bytes(salt, kStampLength);
    return true;
}

bool StampedSignatureToken::readStamps(TokenReader& reader) {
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
    const uint8_t flags[2] = {validationFlag, externalFlag};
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
    uint8_t inner[EVP_MAX_MD_SIZE];
    size_t innerLength = firstStage(key, keyLength, digest, data, length, inner);
    size_t valueLength =
        innerLength ? secondStage(key, keyLength, digest, data, length, inner, innerLength, out) : 0;
    OPENSSL_cleanse(inner, sizeof inner);
    return valueLength;
}

size_t StampedSignatureToken::layout(const uint8_t* value, size_t valueLength, uint8_t* out) const {
    if (nameLength > kMaxNameLength || cskDigestLength > kMaxCskDigestLength || valueLength > EVP_MAX_MD_SIZE)
        return 0;
    uint8_t* p = out;
    auto put = [&p](const void* bytes, size_t n) {
        TokenFields::writeInt(static_cast<uint32_t>(n), 4, p);
        if (n) std::memcpy(p + 4, bytes, n);
        p += 4 + n;
    };
    *p++ = version;
    if (version == 2) put(name, nameLength);
    put(timestamp, kStampLength);
    put(salt, kStampLength);
    put(cskDigest, cskDigestLength);
    if (m_form.hasFlags) {
        *p++ = validationFlag;
        *p++ = externalFlag;
    }
    put(value, valueLength);
    return static_cast<size_t>(p - out);
}

bool StampedSignatureToken::holds(const uint8_t* stored, size_t storedLength, const uint8_t* computed,
                                  size_t computedLength) {
    if (computedLength == 0 || !computed || !stored || storedLength < computedLength) return false;
    return CRYPTO_memcmp(stored, computed, computedLength) == 0;
}
