/*
 * Computes and checks password-keyed HMAC tokens. Protect returns either the bare MAC (version
 * "0") or a structured token made of a version byte, a length-prefixed digest name from
 * DigestTable, and the MAC. Unprotect takes the token as input and the data to check in the output
 * descriptor. _hmac does the work for both: for each digest row it keys an EVP_MAC_CTX with the
 * password once, keeps it in m_keyed, and duplicates it on every call. beforeSetInfo drops those
 * cached contexts so that a new password takes effect. Checking tries the structured layout first,
 * then the bare MAC under the default digest.
 */
#include "tokens/PersistentPasswordHMACAction.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <string>
#include <vector>

#include "logging/VSKLog.h"
#include "core/ProviderConfiguration.h"
#include "codec/TokenFields.h"
#include "codec/TokenReader.h"
#include "core/MessageIds.h"
#include "codec/ConstantTime.h"
#include "codec/TokenWriter.h"

namespace {

// No table name is longer; a longer name in a token is unknown.
constexpr uint32_t kMaxNameLength = 16;

// Returns the process-wide HMAC algorithm. If the fetch failed, this stays null for the life of
// the process, and every _hmac call returns 0.
EVP_MAC* hmacAlgorithm() {
    // Fetched once; sessions of other threads may still use it while the process exits.
    static const vsk::UniquePtr<EVP_MAC>* mac = new vsk::UniquePtr<EVP_MAC>(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac->get();
}

}  // namespace

// Built once, on first use, by the lambda. Each setting links an info-document name to a Settings
// member and limits version to "0" or "1".
const vsk::ActionDescription& PersistentPasswordHMACAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "PasswordHMAC";
        d.meaning = "HMAC tokens keyed by a password";
        d.construct = &PersistentPasswordHMACAction::create;
        d.steps = vsk::kNoConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("PasswordHMAC", "hmacpassword", &Settings::password, "the HMAC password"),
            vsk::setting("version", "version", &Settings::version, "token version: 0 bare HMAC, 1 structured")
                .allow({"0", "1"}),
        };
        return d;
    }();
    return d;
}

PersistentPasswordHMACAction::PersistentPasswordHMACAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    // Hands m_settings to the base class, so the Settings member pointers in the description have
    // an object to fill.
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentPasswordHMACAction::create(void* hostContext,
                                                                           ProviderAllocFunction allocator) {
    return std::make_unique<PersistentPasswordHMACAction>(hostContext, allocator);
}

void PersistentPasswordHMACAction::beforeSetInfo() {
    // Emptied contexts are keyed again with the current password on the next _hmac call for their
    // row.
    for (auto& keyed : m_keyed) keyed.reset();
}

// The digest row used for version "0" tokens and for the bare-MAC fallback in unprotectData.
int32_t PersistentPasswordHMACAction::_defaultIndex() {
    return DigestTable::indexOf(ProviderConfiguration::defaultDigest());
}

size_t PersistentPasswordHMACAction::_hmac(int32_t index, const ProviderBuffer& data, uint8_t* out) {
    const EVP_MD* digest = DigestTable::digestAt(index);
    // A row with no digest, or a missing HMAC algorithm, gives 0, which every caller treats as
    // failure.
    if (!digest || !hmacAlgorithm()) return 0;
    vsk::UniquePtr<EVP_MAC_CTX>& keyed = m_keyed[index];
    if (!keyed) {
        // A local copy of the password, so it can be wiped right after keying.
        std::string password = m_settings.password.get();
        vsk::UniquePtr<EVP_MAC_CTX> context(EVP_MAC_CTX_new(hmacAlgorithm()));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
            OSSL_PARAM_construct_end(),
        };
        const bool ok = context && EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(password.data()),
                                                password.size(), params) == 1;
        // The copy is wiped whether or not keying succeeded.
        if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
        if (!ok) return 0;
        // Only a context that keyed successfully is cached, so a failure is tried again on the
        // next call.
        keyed = std::move(context);
    }
    // Works on a duplicate so the cached context is never finalized and each call starts from the
    // freshly keyed state.
    vsk::UniquePtr<EVP_MAC_CTX> working(EVP_MAC_CTX_dup(keyed.get()));
    size_t length = 0;
    // The cap matches the caller's EVP_MAX_MD_SIZE buffer. For a 32-byte digest, length comes back
    // as 32.
    if (!working || EVP_MAC_update(working.get(), data.data, static_cast<size_t>(data.length)) != 1 ||
        EVP_MAC_final(working.get(), out, &length, EVP_MAX_MD_SIZE) != 1)
        return 0;
    return length;
}

int32_t PersistentPasswordHMACAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                  char** errorDocument) {
    int32_t status = openOperation(input, output, errorDocument, kOutputResult);
    if (status != VSK_S_OK) return status;
    // A missing password is reported before the arguments are checked.
    if (m_settings.password.empty())
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    status = checkProtectArguments(input, output, errorDocument, "PersistentPasswordHMACAction", "protectData");
    if (status != VSK_S_OK) return status;

    const std::string& version = m_settings.version;
    uint8_t mac[EVP_MAX_MD_SIZE];
    // The output is the MAC bytes alone, with no version byte or name.
    if (version == "0") {
        const size_t length = _hmac(_defaultIndex(), *input, mac);
        if (length == 0) {
            trace("PersistentPasswordHMACAction::protectData: error computing HMAC.");
            return VSK_E_CRYPTO;
        }
        return returnToHost(mac, length, output, errorDocument);
    }
    // Only an empty version reaches the structured form below.
    if (!version.empty()) {
        trace("PersistentPasswordHMACAction::protectData: unsupported PersistentPasswordHMACAction token version.");
        return VSK_E_UNSUPPORTED_VERSION;
    }

    // Until set-info names a digest, the default token digest (by its table name).
    const int32_t index = selectedDigest() >= 0 ? selectedDigest() : _defaultIndex();
    const char* name = DigestTable::nameAt(index);
    // A row with no table name leaves length at 0, which ends in VSK_E_CRYPTO.
    const size_t length = name ? _hmac(index, *input, mac) : 0;
    if (length == 0) {
        trace("PersistentPasswordHMACAction::protectData: error computing HMAC.");
        return VSK_E_CRYPTO;
    }
    const size_t nameLength = std::strlen(name);
    // The size allows for a 4-byte length prefix. For example, a 6-character name and a 32-byte
    // MAC give 1 + 4 + 6 + 32 = 43 bytes.
    std::vector<uint8_t> token(1 + 4 + nameLength + length);
    TokenWriter writer(token.data(), token.size());
    // The version byte is 2; _verifyStructured accepts 1 or 2.
    writer.writeByte(0x02);
    writer.writeLengthPrefixed(name, nameLength);
    writer.writeBytes(mac, length);
    if (!writer.ok()) return VSK_E_CRYPTO;
    return returnToHost(token.data(), writer.written(), output, errorDocument);
}

bool PersistentPasswordHMACAction::_verifyStructured(const uint8_t* token, size_t length, const ProviderBuffer& data) {
    TokenReader reader(token, length);
    uint8_t version = 0;
    if (!reader.readByte(version) || (version != 1 && version != 2)) {
        trace("PersistentPasswordHMACAction::unprotectData: invalid version");
        return false;
    }
    const uint8_t* name = nullptr;
    uint32_t nameLength = 0;
    if (!reader.readLengthPrefixed(name, nameLength)) {
        trace("PersistentPasswordHMACAction::unprotectData: The algorithm name length is too long");
        return false;
    }
    // Names longer than kMaxNameLength are not looked up at all, so their index is -1.
    const int32_t index = nameLength <= kMaxNameLength
                              ? DigestTable::lookup(std::string_view(reinterpret_cast<const char*>(name), nameLength))
                              : -1;
    // An unknown digest name is not treated as an error here; the caller then tries the bare-MAC
    // form.
    if (index < 0) return false;
    uint8_t mac[EVP_MAX_MD_SIZE];
    const size_t macLength = _hmac(index, data, mac);
    // Compares everything after the name with the computed MAC, in constant time, so the time
    // taken does not show where the bytes first differ.
    const bool valid = vsk::constantTimeEquals(mac, macLength, reader.position(), reader.remaining());
    OPENSSL_cleanse(mac, sizeof mac);
    return valid;
}

int32_t PersistentPasswordHMACAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    // Both descriptors are inputs: the token, then the data.
    int32_t status = openOperation(input, output, errorDocument, kOutputRead);
    if (status != VSK_S_OK) return status;
    if (m_settings.password.empty())
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    status = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                "PersistentPasswordHMACAction::unprotectData: protectedText invalid", kOutputHolding,
                                "PersistentPasswordHMACAction::unprotectData: unprotectedText invalid");
    if (status != VSK_S_OK) return status;
    const uint8_t* token = input->data;
    const size_t length = static_cast<size_t>(input->length);
    // On success nothing is written to the output; the status alone carries the result.
    if (_verifyStructured(token, length, *output)) return VSK_S_OK;

    // Not a structured token of this data: perhaps the bare HMAC.
    uint8_t mac[EVP_MAX_MD_SIZE];
    // Fallback: the whole token must equal the MAC under the default digest. This is the only
    // check a version "0" token can pass.
    const size_t macLength = _hmac(_defaultIndex(), *output, mac);
    const bool valid = vsk::constantTimeEquals(mac, macLength, token, length);
    // The computed MAC is wiped before returning, whatever the outcome.
    OPENSSL_cleanse(mac, sizeof mac);
    return valid ? VSK_S_OK : VSK_E_VERIFY_FAILED;
}
