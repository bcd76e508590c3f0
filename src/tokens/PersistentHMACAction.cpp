/*
 * Makes and checks HMAC tokens over a block of memory, keyed by a CSK entry from the certificate
 * manager. protectData picks the token version from the settings and hands off to _createToken. A
 * version 1 token is the length-prefixed CSK identifier, then the HMAC. A version 2 token is byte
 * 0x02, the identifier, the digest name, then the length-prefixed HMAC. unprotectData reads the
 * token from the output descriptor, guesses its version from its first four bytes and passes it to
 * _verifyToken1 or _verifyToken2. Both look up the CSK named in the token and recompute the HMAC
 * through _hmac.
 */
#include "tokens/PersistentHMACAction.h"

#include <cstring>
#include <string>

#include "keys/CskEntry.h"
#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "core/FailureCause.h"
#include "core/MessageIds.h"
#include "core/ProviderConfiguration.h"
#include "tokens/CSKHmac.h"
#include "tokens/TokenVersion.h"
#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/TokenReader.h"
#include "codec/ConstantTime.h"
#include "codec/TokenWriter.h"

namespace {

const char kActionName[] = "PersistentHMACAction";

// Longest CSK digest and algorithm name a token of ours can carry.
constexpr size_t kMaxDigestLength = 64;
constexpr size_t kMaxNameLength = 16;

// Building a trace line is skipped unless debug records for the persistent audit channel are being
// kept.
bool tracing() { return vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug); }

}  // namespace

// Built once, on first use. The action needs both the general and the CSK configuration steps, and
// set-info can select its digest.
const vsk::ActionDescription& PersistentHMACAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "CSKHMAC";
        d.meaning = "HMAC tokens over data, keyed by the CSK";
        d.construct = &PersistentHMACAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory")
                .allow({"memory"}),
            vsk::setting("version", "version", &Settings::version, "token version: 1 names no digest, 2 does")
                .allow({"1", "2"})
                .byDefault("1"),
        };
        return d;
    }();
    return d;
}

PersistentHMACAction::PersistentHMACAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    // Binds the settings declared in description() to the fields of m_settings.
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentHMACAction::create(void* hostContext, ProviderAllocFunction allocator) {
    return std::make_unique<PersistentHMACAction>(hostContext, allocator);
}

// At most 64 bytes of name are appended, because name may come straight from a token and need not
// be NUL-terminated. Nothing is built when tracing is off.
void PersistentHMACAction::_traceWithName(const char* text, const char* name, size_t nameLength) {
    if (!tracing()) return;
    std::string line(text);
    // The name comes from the token: keep the trace line short.
    line.append(name, nameLength > 64 ? 64 : nameLength);
    trace(line);
}

// Returns the HMAC length written to out; callers pass a buffer of EVP_MAX_MD_SIZE bytes. The
// result is 0 when no CSK cipher is current or its key length is negative.
size_t PersistentHMACAction::_hmac(const CskEntry& key, const EVP_MD* digest, const ProviderBuffer& data,
                                   uint8_t* out) {
    // Always the current CSK's key length, also for a token made under an older CSK.
    const EVP_CIPHER* cipher = certManager().getCSKCipher();
    if (!cipher) return 0;
    int keyLength = EVP_CIPHER_get_key_length(cipher);
    if (keyLength < 0) return 0;
    return CSKHmac::compute(key, static_cast<size_t>(keyLength), digest,
                            {{data.data, static_cast<size_t>(data.length)}}, out);
}

int32_t PersistentHMACAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = checkProtectArguments(input, output, errorDocument, kActionName, "protectData");
    if (status != VSK_S_OK) return status;
    // The output is cleared before any token is built, so the early returns in _createToken leave
    // an empty descriptor.
    output->data = nullptr;
    output->length = 0;
    const int version = vsk::versionNumber(m_settings.version);
    if (version == 1) return _createToken(1, *input, output, errorDocument);
    if (version == 2) return _createToken(2, *input, output, errorDocument);
    // The schema admits nothing else; kept for a value stored some other way.
    trace("PersistentHMACAction::protectData: unsupported token version.");
    return VSK_E_CRYPTO;
}

int32_t PersistentHMACAction::_createToken(int version, const ProviderBuffer& data, ProviderBuffer* output,
                                           char** errorDocument) {
    const EVP_MD* digest = ProviderConfiguration::defaultDigest();
    const char* name = nullptr;
    size_t nameLength = 0;
    // Version 1 keeps the configured default digest and writes no name. Version 2 replaces that
    // digest with the table's digest for the chosen row, so the name written and the digest used
    // come from the same row.
    if (version == 1) {
        logDebug(vsklog::kAuditPersistent,
                 "PersistentHMACAction::createToken1 - create version 1 token using default algorithm");
    } else {
        // Until set-info names a digest, the default token digest (by its table name).
        int32_t index = selectedDigest() >= 0 ? selectedDigest() : DigestTable::indexOf(digest);
        name = DigestTable::nameAt(index);
        digest = DigestTable::digestAt(index);
        if (!name || !digest) return VSK_E_CRYPTO;
        nameLength = std::strlen(name);
        _traceWithName("PersistentHMACAction::createToken2 - create version 2 token using algorithm: ", name,
                       nameLength);
    }

    const vsk::Result<std::shared_ptr<const CskEntry>> current = certManager().getCSK();
    const std::shared_ptr<const CskEntry>& key = current.value();
    // A missing entry, or one without a cipher, fails the call. The certificate manager's message
    // goes into the error document only when it set one.
    if (!key || !key->cipher()) {
        trace("PersistentHMACAction::protectData: error getting CSK.");
        const CCryptoMessage& cause = current.message();
        return cause.isSet() ? reportError(VSK_E_CRYPTO, cause, errorDocument) : VSK_E_CRYPTO;
    }
    // The key and the name in the token come from the same entry, so a
    // concurrent change of the current CSK cannot split them.
    const std::string& id = key->identifier();
    // Unlike _hmac, this takes the key length from this entry's own cipher.
    int keyLength = EVP_CIPHER_get_key_length(key->cipher());
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t macLength = keyLength < 0 ? 0
                                     : CSKHmac::compute(*key, static_cast<size_t>(keyLength), digest,
                                                        {{data.data, static_cast<size_t>(data.length)}}, mac);
    // The identifier is capped at kMaxDigestLength bytes so that the fixed token buffer below is
    // always large enough.
    if (macLength == 0 || id.size() > kMaxDigestLength) {
        trace("PersistentHMACAction::protectData: error computing HMAC.");
        return VSK_E_CRYPTO;
    }

    // The 13 fixed bytes are the version byte plus three 4-byte prefixes: identifier, name and
    // HMAC length. For example, a 40-byte identifier, a 6-byte name and a 32-byte HMAC give 1 + 4
    // + 40 + 4 + 6 + 4 + 32 = 91 bytes.
    uint8_t token[13 + kMaxDigestLength + kMaxNameLength + EVP_MAX_MD_SIZE];
    TokenWriter writer(token, sizeof token);
    if (version == 2) writer.writeByte(0x02);
    writer.writeLengthPrefixed(id.data(), id.size());
    if (version == 2) {
        writer.writeLengthPrefixed(name, nameLength);
        // The length written by writeInt, followed by the raw HMAC, is read back by _verifyToken2
        // as a single length-prefixed field.
        writer.writeInt(static_cast<uint32_t>(macLength));
    }
    writer.writeBytes(mac, macLength);
    // The local HMAC copy is wiped before ok() is checked, so it is also cleared on the
    // write-failure path.
    OPENSSL_cleanse(mac, sizeof mac);
    if (!writer.ok()) return VSK_E_CRYPTO;
    return returnToHost(token, writer.written(), output, errorDocument);
}

int32_t PersistentHMACAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    // The token travels in the output descriptor; nothing is returned.
    int32_t status = checkProtectArguments(input, output, errorDocument, kActionName, "unprotectData");
    if (status != VSK_S_OK) return status;
    // length is 0 for a null token, which then fails the 4-byte minimum.
    const uint8_t* token = output->data;
    const size_t length = token ? static_cast<size_t>(output->length) : 0;
    if (length < 4) {
        trace("PersistentHMACAction::unprotectData: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    }
    // Version 1 begins with its digest length (20 or 32); version 2 with the
    // version byte, followed by the low byte of a non-zero digest length.
    int version = 0;
    // A first byte of 0x14 or 0x20 followed by three zero bytes means version 1. Otherwise the
    // first byte is taken as the version when the second byte is non-zero. So a token starting 02
    // 05 is version 2, while one starting 02 00 matches neither test and is reported as unknown.
    if ((token[0] == 0x14 || token[0] == 0x20) && token[1] == 0 && token[2] == 0 && token[3] == 0) version = 1;
    else if (token[1] != 0) version = token[0];
    if (version == 1) return _verifyToken1(*input, token, length);
    if (version == 2) return _verifyToken2(*input, token, length);
    trace("PersistentHMACAction::unprotectData: unsupported token version.");
    // The note carries the action name and the token's first byte in decimal.
    vsk::cause::note(
        CCryptoMessage(vsk::msg::kTokenVersionUnknown).add(description().name).add(std::to_string(token[0])));
    return VSK_E_CRYPTO;
}

int32_t PersistentHMACAction::_verifyToken1(const ProviderBuffer& data, const uint8_t* token, size_t length) {
    logDebug(vsklog::kAuditPersistent,
             "PersistentHMACAction::verifyToken1 - verify version 1 token using default algorithm");
    TokenReader reader(token, length);
    const uint8_t* id = nullptr;
    uint32_t idLength = 0;
    if (!reader.readLengthPrefixed(id, idLength)) {
        trace("PersistentHMACAction::verifyToken1: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    }
    // The identifier in the token picks the CSK entry, so the token is checked with whatever entry
    // the manager returns for it, not necessarily the current one.
    std::shared_ptr<const CskEntry> key =
        certManager().getCSK(std::string_view(reinterpret_cast<const char*>(id), idLength));
    // An unknown identifier gives VSK_E_CRYPTO, not VSK_E_VERIFY_FAILED.
    if (!key) return VSK_E_CRYPTO;

    uint8_t mac[EVP_MAX_MD_SIZE];
    // Version 1 tokens name no digest, so the configured default digest is always used.
    size_t macLength = _hmac(*key, ProviderConfiguration::defaultDigest(), data, mac);
    if (macLength == 0) return VSK_E_CRYPTO;
    // The HMAC is the rest of the token.
    bool valid = vsk::constantTimeEquals(mac, macLength, reader.position(), reader.remaining());
    OPENSSL_cleanse(mac, sizeof mac);
    return valid ? VSK_S_OK : VSK_E_VERIFY_FAILED;
}

int32_t PersistentHMACAction::_verifyToken2(const ProviderBuffer& data, const uint8_t* token, size_t length) {
    TokenReader reader(token, length);
    const uint8_t* id = nullptr;
    uint32_t idLength = 0;
    // The version byte was already inspected by unprotectData, so here it is only skipped.
    if (!reader.skip(1) || !reader.readLengthPrefixed(id, idLength)) {
        trace("PersistentHMACAction::verifyToken2: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    }
    std::shared_ptr<const CskEntry> key =
        certManager().getCSK(std::string_view(reinterpret_cast<const char*>(id), idLength));
    // The key is looked up before the name is read, so an unknown identifier is reported even when
    // the rest of the token is truncated.
    if (!key) return VSK_E_CRYPTO;

    const uint8_t* name = nullptr;
    uint32_t nameLength = 0;
    if (!reader.readLengthPrefixed(name, nameLength)) {
        trace("PersistentHMACAction::verifyToken2: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    }
    _traceWithName("PersistentHMACAction::verifyToken2 - verify version 2 token using algorithm: ",
                   reinterpret_cast<const char*>(name), nameLength);
    // No table name is longer than kMaxNameLength: anything longer is unknown.
    const EVP_MD* digest =
        nameLength > kMaxNameLength
            ? nullptr
            : DigestTable::digestAt(DigestTable::lookup(std::string_view(reinterpret_cast<const char*>(name), nameLength)));
    // The stored HMAC is read before the digest is checked. As a result, a truncated token always
    // reports truncation, and an unknown or over-long name leads to VSK_E_VERIFY_FAILED only for a
    // token that is otherwise complete.
    const uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    if (!reader.readLengthPrefixed(stored, storedLength)) {
        trace("PersistentHMACAction::verifyToken2: token shorter than its declared lengths.");
        return VSK_E_VERIFY_FAILED;
    }
    if (!digest) return VSK_E_VERIFY_FAILED;

    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t macLength = _hmac(*key, digest, data, mac);
    if (macLength == 0) return VSK_E_CRYPTO;
    // stored points into the caller's token; only the local HMAC is wiped.
    bool valid = vsk::constantTimeEquals(mac, macLength, stored, storedLength);
    OPENSSL_cleanse(mac, sizeof mac);
    return valid ? VSK_S_OK : VSK_E_VERIFY_FAILED;
}
