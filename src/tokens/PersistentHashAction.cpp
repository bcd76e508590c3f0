/*
 * Makes keyless digest tokens of a block of memory, returned as base64 text, and checks data
 * against such a token. protectData validates the arguments and hands off to _createToken, which
 * digests the data using the row from _digestIndex. It writes either version 1 (byte 0x01, the row
 * number, the length-prefixed digest) or version 2 (byte 0x02, the length-prefixed row name, the
 * length-prefixed digest). unprotectData decodes the token into the reused m_decoded buffer,
 * resolves the digest by row or name, recomputes it over the data and compares. Digests come from
 * fetchedDigest, a per-process table filled on first use.
 */
#include "tokens/PersistentHashAction.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logging/VSKLog.h"
#include "platform/VSKUniquePtr.h"
#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/TokenReader.h"
#include "codec/VSKBase64.h"
#include "codec/ConstantTime.h"
#include "codec/TokenWriter.h"

namespace {

// No table name is longer; a longer name in a token is unknown.
constexpr uint32_t kMaxNameLength = 16;
// Names from tokens are cut to this in traces.
constexpr uint32_t kMaxTracedName = 64;

// Asked once per call: the answer costs a system call when tracing is off.
bool tracing() { return vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug); }

// The table's digests fetched once: an implicit fetch per call costs a
// provider lookup under a lock.
const EVP_MD* fetchedDigest(int32_t index) {
    // Holds one explicitly fetched digest per table row; a row whose fetch fails stays empty.
    struct Fetched {
        vsk::UniquePtr<EVP_MD> digests[DigestTable::kRows];
        Fetched() {
            for (int32_t i = 0; i < DigestTable::kRows; ++i)
                digests[i].reset(EVP_MD_fetch(nullptr, EVP_MD_get0_name(DigestTable::digestAt(i)), nullptr));
        }
    };
    // Constructed on the first call, which C++ makes thread-safe, and never deleted, so the
    // fetched digests stay valid for the rest of the process.
    static const Fetched* fetched = new Fetched();  // used until the process ends
    // Out-of-range rows, including the -1 left by a failed name lookup, give null. A row whose
    // fetch failed falls back to the table's own digest.
    if (index < 0 || index >= DigestTable::kRows) return nullptr;
    return fetched->digests[index] ? fetched->digests[index].get() : DigestTable::digestAt(index);
}

// One debug record for a whole token: every byte's text as `format` (index,
// byte) gives it, joined by "; ".
void traceBytes(const char* format, const uint8_t* bytes, size_t length) {
    std::string text;
    char item[128];
    for (size_t i = 0; i < length; ++i) {
        // snprintf returns the full length it wanted, which can exceed the 127 characters item
        // holds, so the append below is capped. A negative or zero result is skipped.
        int n = std::snprintf(item, sizeof item, format, static_cast<int>(i), bytes[i]);
        if (n <= 0) continue;
        if (!text.empty()) text += "; ";
        text.append(item, std::min(static_cast<size_t>(n), sizeof item - 1));
    }
    logDebug(vsklog::kAuditPersistent, text.c_str());
}

}  // namespace

const vsk::ActionDescription& PersistentHashAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "Hash";
        d.meaning = "keyless digest tokens over data";
        d.construct = &PersistentHashAction::create;
        d.steps = vsk::kNoConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("version", "version", &Settings::version, "token version: 1 names no digest, 2 does")
                .allow({"1", "2"})
                .byDefault("1"),
        };
        return d;
    }();
    return d;
}

PersistentHashAction::PersistentHashAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentHashAction::create(void* hostContext, ProviderAllocFunction allocator) {
    return std::make_unique<PersistentHashAction>(hostContext, allocator);
}

// The error document pointer is cleared before any check.
int32_t PersistentHashAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    const bool traced = tracing();
    if (traced)
        logDebugFormat(vsklog::kAuditPersistent, "PersistentHashAction::protectData: hash alg = %s",
                       selectedDigestName().c_str());
    // Invalid input gives VSK_E_INVALID_DATA here, while the matching check in unprotectData gives
    // VSK_E_CRYPTO.
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_INVALID_DATA,
                                               "protectData-hash: unprotect data invalid", kOutputPresent,
                                               "protectData-hash: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    output->data = nullptr;
    output->length = 0;
    if (traced) trace("PersistentHashAction::protectData: validated input");

    const std::string& version = m_settings.version;
    // The version is compared as a string; any other stored value falls through to
    // VSK_E_UNSUPPORTED_VERSION.
    if (version == "1") return _createToken(1, traced, *input, output, errorDocument);
    if (version == "2") return _createToken(2, traced, *input, output, errorDocument);
    trace("PersistentHashAction::protectData: unsupported PersistentHashAction token version.");
    return VSK_E_UNSUPPORTED_VERSION;
}

int32_t PersistentHashAction::_createToken(int version, bool traced, const ProviderBuffer& data, ProviderBuffer* output,
                                           char** errorDocument) {
    // Name and digest come from the same row, so the name written into a version 2 token names the
    // digest actually used.
    const char* name = DigestTable::nameAt(_digestIndex());
    const EVP_MD* digest = fetchedDigest(_digestIndex());
    if (!name || !digest) return VSK_E_CRYPTO;
    if (traced) logDebugFormat(vsklog::kAuditPersistent, "PersistentHashAction::protectData: hash alg = %s", name);

    uint8_t hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    // hashLength receives the digest's size, for example 20 for SHA-1, and that size fills the
    // length prefix below.
    if (EVP_Digest(data.data, static_cast<size_t>(data.length), hash, &hashLength, digest, nullptr) != 1) {
        trace("PersistentHashAction::protectData: error computing the digest.");
        return VSK_E_CRYPTO;
    }

    std::string text;
    if (version == 1) {
        // Six fixed bytes: version, row and a 4-byte length prefix. A 20-byte SHA-1 digest
        // therefore makes a 26-byte token before base64.
        uint8_t token[6 + EVP_MAX_MD_SIZE];
        TokenWriter writer(token, sizeof token);
        writer.writeByte(0x01);
        // The row is stored as one byte, and unprotectData uses that byte directly as the table
        // index.
        writer.writeByte(static_cast<uint8_t>(_digestIndex()));
        writer.writeLengthPrefixed(hash, hashLength);
        if (!writer.ok()) return VSK_E_CRYPTO;
        const size_t length = writer.written();
        // Only version 1 tokens are traced byte by byte.
        if (traced) traceBytes("PersistentHashAction::protectData: token[%d]=0x%x", token, length);
        text = VSKBase64::encode(token, length);
    } else {
        const size_t nameLength = std::strlen(name);
        // Sized exactly: a 6-character name and a 32-byte digest give 1 + 4 + 6 + 4 + 32 = 47
        // bytes.
        std::vector<uint8_t> token(1 + 4 + nameLength + 4 + hashLength);
        TokenWriter writer(token.data(), token.size());
        writer.writeByte(0x02);
        writer.writeLengthPrefixed(name, nameLength);
        writer.writeLengthPrefixed(hash, hashLength);
        if (!writer.ok()) return VSK_E_CRYPTO;
        text = VSKBase64::encode(token.data(), writer.written());
    }
    // The host receives the base64 text, not the binary token.
    return returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
}

int32_t PersistentHashAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    // Both descriptors are inputs: the token, then the data.
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentHashAction::unprotectData: protectedText invalid",
                                               kOutputHolding, "PersistentHashAction::unprotectData: unprotectedText invalid");
    if (checked != VSK_S_OK) return checked;
    const bool traced = tracing();
    if (traced) trace("PersistentHashAction::unprotectData: validated input");

    // The token is text: it ends at its first NUL.
    const char* text = reinterpret_cast<const char*>(input->data);
    // Bytes after the first NUL are ignored; if there is no NUL, the whole buffer is decoded.
    const void* nul = std::memchr(text, 0, static_cast<size_t>(input->length));
    const size_t textLength = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text)
                                  : static_cast<size_t>(input->length);
    // m_decoded keeps its capacity between calls. A bad encoding is reported with the same code as
    // a mismatch.
    if (!VSKBase64::decode(text, textLength, m_decoded)) {
        trace("PersistentHashAction::unprotectData: Bad Base64 encoding");
        return VSK_E_HASH_MISMATCH;
    }
    if (traced) {
        traceBytes("PersistentHashAction::unprotectData: input data [%d]=0x%x", m_decoded.data(), m_decoded.size());
    }

    // Every truncated field returns VSK_E_HASH_MISMATCH, the same code as a digest that does not
    // match.
    auto truncated = [this] {
        trace("PersistentHashAction::unprotectData: token shorter than its declared lengths.");
        return VSK_E_HASH_MISMATCH;
    };
    TokenReader reader(m_decoded.data(), m_decoded.size());
    uint8_t version = 0;
    if (!reader.readByte(version)) return truncated();
    int32_t index = -1;
    const char* tokenName = nullptr;
    uint32_t tokenNameLength = 0;
    if (version == 1) {
        uint8_t row = 0;
        if (!reader.readByte(row)) return truncated();
        // The row is not range-checked here; fetchedDigest rejects a row outside the table further
        // down.
        index = row;
    } else if (version == 2) {
        const uint8_t* name = nullptr;
        if (!reader.readLengthPrefixed(name, tokenNameLength)) {
            trace("PersistentHashAction::unprotectData: invalid algorithm name length");
            return VSK_E_HASH_MISMATCH;
        }
        tokenName = reinterpret_cast<const char*>(name);
        // A name longer than 16 bytes skips the lookup and leaves index at -1.
        if (tokenNameLength <= kMaxNameLength) index = DigestTable::lookup(std::string_view(tokenName, tokenNameLength));
    } else {
        trace("PersistentHashAction::unprotectData: invalid version");
        return VSK_E_HASH_MISMATCH;
    }

    if (traced)
        logDebugFormat(vsklog::kAuditPersistent, "PersistentHashAction::unprotectData: hashidx = %d",
                       static_cast<int>(index));
    const uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    if (!reader.readLengthPrefixed(stored, storedLength)) return truncated();
    if (traced) {
        traceBytes("PersistentHashAction::unprotectData: original hash[%d]=%x", stored, storedLength);
        // A name the table lacks is shown as the token carries it, cut short.
        const char* name = tokenName && index < 0 ? tokenName : DigestTable::nameAt(index);
        // shown is the exact character count passed to %.*s. This keeps a token name that lacks a
        // terminating NUL from being read past its length.
        const int shown = tokenName && index < 0 ? static_cast<int>(std::min<uint32_t>(tokenNameLength, kMaxTracedName))
                                                 : static_cast<int>(name ? std::strlen(name) : 0);
        logDebugFormat(vsklog::kAuditPersistent, "PersistentHashAction::unprotectData: hash alg = %.*s", shown,
                       name ? name : "");
    }
    // An unknown name, or a version 1 row outside the table, yields null here and is reported as a
    // mismatch.
    const EVP_MD* digest = fetchedDigest(index);
    if (!digest) {
        trace("PersistentHashAction::unprotectData: unknown hash algorithm");
        return VSK_E_HASH_MISMATCH;
    }

    uint8_t hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    // The data to check is read from the output descriptor.
    if (EVP_Digest(output->data, static_cast<size_t>(output->length), hash, &hashLength, digest, nullptr) != 1) {
        trace("PersistentHashAction::unprotectData: error computing the digest.");
        return VSK_E_CRYPTO;
    }
    // A longer stored value passes when it begins with the computed one.
    if (storedLength >= hashLength && vsk::constantTimeEquals(stored, hashLength, hash, hashLength)) {
        if (traced) trace("PersistentHashAction::unprotectData: hash values match");
        return VSK_S_OK;
    }
    // A stored value shorter than the computed digest fails without being compared.
    trace("PersistentHashAction::unprotectData: hash values do not match");
    return VSK_E_HASH_MISMATCH;
}
