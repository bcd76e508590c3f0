/*
 * Turns the configured DS password into a service access token. protectData cuts the input at its
 * first NUL and has the cert manager decrypt that text into the password. _createToken then picks
 * a digest, stamps the current time and a random salt, hashes twice and lays the fields out with
 * TokenWriter, and the token goes back to the host as base64. The configured text, password, inner
 * digest, value and token buffer are each cleansed once used. Digests come from a process-wide
 * table that is fetched once and shared by every instance.
 */
#include "tokens/PersistentDSServiceAccessTokenAction.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>

#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "platform/VSKUniquePtr.h"
#include "core/ProviderConfiguration.h"
#include "codec/DigestTable.h"
#include "codec/TokenFields.h"
#include "codec/VSKBase64.h"
#include "codec/VSKRandom.h"
#include "core/MessageIds.h"
#include "codec/TokenWriter.h"

namespace {

constexpr size_t kMaxNameLength = 16;
// Room for the longest token: the version byte, two length-prefixed stamps, a length-prefixed
// digest of at most EVP_MAX_MD_SIZE and a length-prefixed name of at most kMaxNameLength. With a
// stamp of 8 bytes and a 64-byte digest maximum that is 1 + 2·12 + 68 + 20 = 113 bytes.
constexpr size_t kMaxTokenLength = 1 + 2 * (4 + PersistentDSServiceAccessTokenAction::kStampLength) + 4 +
                                   EVP_MAX_MD_SIZE + 4 + kMaxNameLength;

void traceText(const char* text) { logDebug(vsklog::kAuditPersistent, text); }

// The digest rows fetched once; lives until the process ends, like the
// sessions of other threads that may still use it.
const EVP_MD* fetched(int32_t row) {
    // Function-local static initialisation runs the lambda once, even when threads race to the
    // first call. Each row is fetched by its digest's name from the default library context, and a
    // failed fetch leaves nullptr in that slot. The table is never freed.
    static const auto* table = [] {
        auto* t = new std::array<EVP_MD*, DigestTable::kRows>();
        for (int32_t i = 0; i < DigestTable::kRows; ++i)
            (*t)[static_cast<size_t>(i)] = EVP_MD_fetch(nullptr, EVP_MD_get0_name(DigestTable::digestAt(i)), nullptr);
        return t;
    }();
    // A row outside the table, such as a negative index, gives nullptr, so _createToken makes no
    // token.
    if (row < 0 || row >= DigestTable::kRows) return nullptr;
    const EVP_MD* md = (*table)[static_cast<size_t>(row)];
    // A row whose fetch failed falls back to the digest the table itself holds.
    return md ? md : DigestTable::digestAt(row);
}

}  // namespace

const vsk::ActionDescription& PersistentDSServiceAccessTokenAction::description() {
    // Built once on first use. The only setting is the token version, which admits "1" or "2" and
    // defaults to "2".
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "DSServiceAccess";
        d.meaning = "service access tokens keyed by a password";
        d.construct = &PersistentDSServiceAccessTokenAction::create;
        d.steps = vsk::kConfiguration;
        d.selectors = vsk::kSelectsDigest;
        d.settings = {
            vsk::setting("version", "version", &Settings::version, "token version: 1 names no digest, 2 does")
                .allow({"1", "2"})
                .byDefault("2"),
        };
        return d;
    }();
    return d;
}

PersistentDSServiceAccessTokenAction::PersistentDSServiceAccessTokenAction(void* hostContext,
                                                                           ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentDSServiceAccessTokenAction::create(void* hostContext,
                                                                                   ProviderAllocFunction allocator) {
    return std::make_unique<PersistentDSServiceAccessTokenAction>(hostContext, allocator);
}

int32_t PersistentDSServiceAccessTokenAction::unprotectData(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}

int32_t PersistentDSServiceAccessTokenAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                          char** errorDocument) {
    // Any status other than OK is returned unchanged, before the output is touched.
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                              "PersistentDSServiceAccessTokenAction::protectData: unprotect data invalid",
                                              kOutputPresent,
                                              "PersistentDSServiceAccessTokenAction::protectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    // Cleared first so that every later return leaves the output empty unless a token is handed
    // back.
    output->data = nullptr;
    output->length = 0;
    traceText("PersistentDSServiceAccessTokenAction::protectData: validated input");

    const char* bytes = reinterpret_cast<const char*>(input->data);
    // Text stops at the first NUL, or takes the whole buffer when there is none. For example, the
    // 7 bytes "abc\0xyz" give "abc".
    const void* nul = std::memchr(bytes, 0, static_cast<size_t>(input->length));
    // A value never encrypted comes back as it is: both strings may hold the password.
    std::string configured(bytes, nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes)
                                      : static_cast<size_t>(input->length));
    std::string password;
    int32_t status = certManager().decryptSystemPassword(configured, password);
    // Cleansed straight after the decrypt, whether it succeeded or not.
    OPENSSL_cleanse(&configured[0], configured.size());
    if (status < 0) {
        // The password may hold part of a result even on failure, so it is wiped before the error
        // is reported.
        OPENSSL_cleanse(&password[0], password.size());
        traceText("PersistentDSServiceAccessTokenAction::protectData: Could not decrypt the DS password.");
        // The configured text may be a password in clear: never a parameter.
        m_lastMessage = CCryptoMessage(vsk::msg::kKeystorePassword).add("***");
        return reportError(status, m_lastMessage, errorDocument);
    }

    const std::string& version = m_settings.version;
    uint8_t token[kMaxTokenLength];
    size_t length = 0;
    // An empty version is treated like the default, "2".
    if (version.empty() || version == "2") {
        length = _createToken(2, password, token);
    } else if (version == "1") {
        length = _createToken(1, password, token);
    } else {
        // The schema admits nothing else; kept for a value stored some other way.
        traceText("PersistentDSServiceAccessTokenAction::protectData: unsupported DSService token version.");
    }
    // Wiped on every path, including the unsupported-version one where length stays 0.
    OPENSSL_cleanse(&password[0], password.size());

    // A length of 0 from any failure still reaches returnToHost with the encoding of no bytes.
    // Only the traces record why no token was made.
    const std::string text = VSKBase64::encode(token, length);
    // The whole buffer is cleared, including the unused tail past `length`.
    OPENSSL_cleanse(token, sizeof token);
    // The token is logged only when debug logging is on for this category.
    if (vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug)) {
        traceText("PersistentDSServiceAccessTokenAction::protectData: base64 encoded system key: ");
        logDebug(vsklog::kAuditPersistent, text);
    }
    return returnToHost(reinterpret_cast<const uint8_t*>(text.data()), text.size(), output, errorDocument);
}

size_t PersistentDSServiceAccessTokenAction::_createToken(uint8_t version, const std::string& password,
                                                          uint8_t* out) {
    // Until set-info names a digest, the default token digest.
    const EVP_MD* defaultDigest = ProviderConfiguration::defaultDigest();
    // Version 1 always uses the default digest, even when a digest was selected. A negative
    // selectedDigest() means none was chosen.
    int32_t row = version == 2 && selectedDigest() >= 0 ? selectedDigest()
                                                     : DigestTable::indexOf(defaultDigest);
    const EVP_MD* digest = fetched(row);
    // The name by the reverse lookup: "SHA-1" configured is written "SHA1".
    const char* name = DigestTable::nameOf(digest);
    // A null digest or a digest with no name in the table ends here with 0, before any time or
    // salt is drawn.
    if (!digest || !name) return 0;
    const size_t nameLength = std::strlen(name);

    const time_t now = std::time(nullptr);
    // std::time reports failure as (time_t)-1.
    if (now == static_cast<time_t>(-1)) {
        traceText("PersistentDSServiceAccessTokenAction::protectData: error getting current time.");
        return 0;
    }
    uint8_t timestamp[kStampLength], salt[kStampLength];
    // The cast keeps only the low 32 bits of the time, which are then written over kStampLength
    // bytes.
    TokenWriter(timestamp, sizeof timestamp).writeInt(static_cast<uint32_t>(now), kStampLength);
    try {
        // VSKRandom::bytes signals failure by throwing. Any exception means no token.
        VSKRandom::bytes(salt, sizeof salt);
    } catch (...) {
        traceText("PersistentDSServiceAccessTokenAction::protectData: error drawing the salt.");
        return 0;
    }

    vsk::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    uint8_t inner[EVP_MAX_MD_SIZE], value[EVP_MAX_MD_SIZE];
    unsigned int innerLength = 0, valueLength = 0;
    // inner = M(version byte ‖ timestamp ‖ salt ‖ password). The && chain stops at the first
    // failing step, leaving done false.
    bool done = context && EVP_DigestInit_ex2(context.get(), digest, nullptr) == 1 &&
                EVP_DigestUpdate(context.get(), &version, 1) == 1 &&
                EVP_DigestUpdate(context.get(), timestamp, sizeof timestamp) == 1 &&
                EVP_DigestUpdate(context.get(), salt, sizeof salt) == 1 &&
                EVP_DigestUpdate(context.get(), password.data(), password.size()) == 1 &&
                EVP_DigestFinal_ex(context.get(), inner, &innerLength) == 1;
    if (done) {
        traceText("PersistentDSServiceAccessTokenAction::protectData: digest second stage");
        if (vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug)) {
            logDebug(vsklog::kAuditPersistent,
                     std::string(version == 1 ? "PersistentDSServiceAccessTokenAction::protectData - create version "
                                                "1 token using algorithm: "
                                              : "PersistentDSServiceAccessTokenAction::createToken2 - create version "
                                                "2 token using algorithm: ") +
                         name);
        }
        // The same context is reinitialised for the second stage, value = M(password ‖ inner).
        done = EVP_DigestInit_ex2(context.get(), digest, nullptr) == 1 &&
               EVP_DigestUpdate(context.get(), password.data(), password.size()) == 1 &&
               EVP_DigestUpdate(context.get(), inner, innerLength) == 1 &&
               EVP_DigestFinal_ex(context.get(), value, &valueLength) == 1;
    }
    // Wiped whether or not the second stage ran.
    OPENSSL_cleanse(inner, sizeof inner);
    if (!done) {
        traceText("PersistentDSServiceAccessTokenAction::protectData: error computing the digest.");
        return 0;
    }

    // Fields in the layout the header gives: the version byte, then the length-prefixed timestamp,
    // salt and value.
    TokenWriter writer(out, kMaxTokenLength);
    writer.writeByte(version);
    writer.writeLengthPrefixed(timestamp, sizeof timestamp);
    writer.writeLengthPrefixed(salt, sizeof salt);
    writer.writeLengthPrefixed(value, valueLength);
    // Only version 2 names its digest. A version 1 token implies the default digest.
    if (version == 2) writer.writeLengthPrefixed(name, nameLength);
    OPENSSL_cleanse(value, sizeof value);
    // A writer that ran out of room yields 0, the same as any other failure.
    return writer.ok() ? writer.written() : 0;
}
