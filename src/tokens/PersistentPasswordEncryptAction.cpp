/*
 * Encrypts and decrypts a block of memory under a key derived from the configured password. A
 * token is a version byte 0x01, then a random salt, then AES-128-ECB ciphertext starting at
 * kHeaderLength. The key is PBKDF2 with SHA-1 over the password and that salt. Both directions
 * build their output in the session's work buffer m_work: _reserveWork grows it, _wipeWork clears
 * it and _releaseLargeWork frees it when large. Keys come from _deriveKey, whose cached KDF
 * context beforeSetInfo drops before the settings may change.
 */
#include "tokens/PersistentPasswordEncryptAction.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "codec/VSKRandom.h"
#include "core/MessageIds.h"

namespace {

constexpr size_t kBlockLength = 16;
// Work buffers up to this size stay with the session between calls.
constexpr size_t kKeptWorkLength = 64 * 1024;

// Fetched once; sessions of other threads may still use them while the
// process exits.
struct Algorithms {
    // A failed fetch leaves the pointer empty; _deriveKey and _cipher check it on every call.
    std::unique_ptr<EVP_KDF, void (*)(EVP_KDF*)> pbkdf2{EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), &EVP_KDF_free};
    vsk::UniquePtr<EVP_CIPHER> aes{EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)};
};
const Algorithms& algorithms() {
    // Allocated on first use and never deleted, so the algorithms are still valid while the
    // process exits.
    static const Algorithms* fetched = new Algorithms();
    return *fetched;
}

}  // namespace

const vsk::ActionDescription& PersistentPasswordEncryptAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "PasswordEncrypt";
        d.meaning = "encryption keyed by a password";
        d.construct = &PersistentPasswordEncryptAction::create;
        d.steps = vsk::kNoConfiguration;
        d.selectors = vsk::kNoSelector;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("EncryptionPassword", "encryptionPassword", &Settings::password, "the encryption password"),
            vsk::setting("version", "version", &Settings::version, "token version: 1").allow({"1"}),
        };
        return d;
    }();
    return d;
}

PersistentPasswordEncryptAction::PersistentPasswordEncryptAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()), m_cipherContext(EVP_CIPHER_CTX_new()) {
    useSettings(m_settings);
}

// The work buffer may still hold a token or plaintext, so it is wiped before the vector frees it.
PersistentPasswordEncryptAction::~PersistentPasswordEncryptAction() { _wipeWork(); }

std::unique_ptr<IOpenSSLProviderImpl> PersistentPasswordEncryptAction::create(void* hostContext,
                                                                              ProviderAllocFunction allocator) {
    return std::make_unique<PersistentPasswordEncryptAction>(hostContext, allocator);
}

// Dropping the cached KDF context makes the next _deriveKey call read the password again.
void PersistentPasswordEncryptAction::beforeSetInfo() {
    // The password may change with any document, also one that fails later.
    m_kdf.reset();
}

bool PersistentPasswordEncryptAction::_reserveWork(size_t length) {
    // The buffer only grows; an existing buffer that is already large enough is reused as it is.
    if (m_work.size() >= length) return true;
    try {
        // Plaintext may be in the old buffer: wipe it before it is released.
        std::vector<uint8_t> fresh(length);
        _wipeWork();
        // After the swap, fresh holds the wiped old buffer and frees it at the end of the try
        // block. If the allocation throws, m_work is left untouched and false is returned.
        m_work.swap(fresh);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PersistentPasswordEncryptAction::_releaseLargeWork() {
    // Buffers up to 64 KiB are kept for the next call. Larger ones are wiped, and swapping with an
    // empty vector gives their memory back.
    if (m_work.size() <= kKeptWorkLength) return;
    _wipeWork();
    std::vector<uint8_t>().swap(m_work);
}

void PersistentPasswordEncryptAction::_wipeWork() {
    if (!m_work.empty()) OPENSSL_cleanse(m_work.data(), m_work.size());
}

// PBKDF2's first block alone gives the first 16 bytes of its 32-byte output,
// which are the AES-128 key: deriving 16 bytes gives the same key at half the cost.
bool PersistentPasswordEncryptAction::_deriveKey(const uint8_t* salt, uint8_t* key) {
    // The context holding password, digest and iteration count is built once and then reused for
    // every salt until beforeSetInfo resets it.
    if (!m_kdf) {
        if (!algorithms().pbkdf2) return false;
        vsk::UniquePtr<EVP_KDF_CTX> context(EVP_KDF_CTX_new(algorithms().pbkdf2.get()));
        // The password is copied into a local string so that the copy can be cleansed once
        // set_params has taken it.
        std::string password = m_settings.password.get();
        unsigned int iterations = kIterations;
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, &password[0], password.size()),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
            OSSL_PARAM_construct_end(),
        };
        // If building the context or setting its parameters fails, m_kdf stays empty, so the next
        // call tries again from scratch.
        const bool ok = context && EVP_KDF_CTX_set_params(context.get(), params) == 1;
        OPENSSL_cleanse(&password[0], password.size());
        if (!ok) return false;
        m_kdf = std::move(context);
    }
    // Only the salt changes from call to call; it is read as kSaltLength bytes.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), kSaltLength),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(m_kdf.get(), key, kKeyLength, params) == 1;
}

int64_t PersistentPasswordEncryptAction::_cipher(bool encrypt, const uint8_t* key, const uint8_t* in, size_t length,
                                                 uint8_t* out) {
    EVP_CIPHER_CTX* context = m_cipherContext.get();
    int first = 0, last = 0;
    // Lengths above INT_MAX - 16 are refused, so both the int cast and the padded output length
    // fit in an int. out needs room for length + 16 bytes: with padding, 100 bytes encrypt to 112,
    // and 96 bytes also encrypt to 112.
    if (!context || !algorithms().aes || length > static_cast<size_t>(INT_MAX - kBlockLength) ||
        EVP_CipherInit_ex2(context, algorithms().aes.get(), key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(context, out, &first, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(context, out + first, &last) != 1)
        return -1;
    // The sum is the total written: ciphertext length when encrypting, plaintext length after
    // padding removal when decrypting.
    return static_cast<int64_t>(first) + last;
}

int32_t PersistentPasswordEncryptAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                     char** errorDocument) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;
    if (input->length >= kMaxDataLength) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    if (m_settings.password.empty())
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    const int32_t checked =
        checkProtectArguments(input, output, errorDocument, "PersistentPasswordEncryptAction", "protectData");
    if (checked != VSK_S_OK) return checked;
    const std::string& version = m_settings.version;
    // An empty version setting is accepted as version 1.
    if (!version.empty() && version != "1") {
        trace("PersistentPasswordEncryptAction::protectData: unsupported PersistentPasswordEncryptAction token "
              "version.");
        return VSK_E_UNSUPPORTED_VERSION;
    }

    const size_t length = static_cast<size_t>(input->length);
    // Reserves room for the header, the data and up to one block of padding.
    if (!_reserveWork(kHeaderLength + length + kBlockLength)) {
        trace("PersistentPasswordEncryptAction::protectData: out of memory.");
        return VSK_E_CRYPTO;
    }
    uint8_t* token = m_work.data();
    token[0] = 0x01;
    try {
        // A new salt is drawn for every token. A throw from the random source fails the call.
        VSKRandom::bytes(token + 1, kSaltLength);
    } catch (...) {
        trace("PersistentPasswordEncryptAction::protectData: error generating the salt.");
        return VSK_E_CRYPTO;
    }
    uint8_t key[kKeyLength];
    const bool derived = _deriveKey(token + 1, key);
    // Encryption is skipped when derivation fails, and the key is cleansed on both paths.
    const int64_t cipherLength = derived ? _cipher(true, key, input->data, length, token + kHeaderLength) : -1;
    OPENSSL_cleanse(key, sizeof key);
    if (cipherLength < 0) {
        trace("PersistentPasswordEncryptAction::protectData: encryption failed.");
        return VSK_E_CRYPTO;
    }
    const int32_t status = returnToHost(token, kHeaderLength + static_cast<size_t>(cipherLength), output, errorDocument);
    // Unless the buffer is above the kept size, the token stays in m_work until the next growth or
    // the session ends, and is wiped at that point.
    _releaseLargeWork();
    return status;
}

int32_t PersistentPasswordEncryptAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                       char** errorDocument) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;
    if (m_settings.password.empty())
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoPassword), errorDocument);
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentPasswordEncryptAction::unprotectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    // The version byte is not looked at; a token without a whole salt is.
    if (input->length <= kHeaderLength || input->length - kHeaderLength > INT_MAX - kBlockLength) {
        trace("PersistentPasswordEncryptAction::unprotectData: protectedText has a bad length");
        return VSK_E_CRYPTO;
    }
    const size_t cipherLength = static_cast<size_t>(input->length) - kHeaderLength;
    if (!_reserveWork(cipherLength + kBlockLength)) {
        trace("PersistentPasswordEncryptAction::unprotectData: out of memory.");
        return VSK_E_CRYPTO;
    }
    uint8_t key[kKeyLength];
    // The salt is read from the token, starting right after its version byte.
    const bool derived = _deriveKey(input->data + 1, key);
    const int64_t plainLength =
        derived ? _cipher(false, key, input->data + kHeaderLength, cipherLength, m_work.data()) : -1;
    OPENSSL_cleanse(key, sizeof key);
    int32_t status = VSK_E_CRYPTO;
    if (plainLength < 0) {
        // A wrong password shows here, as a padding failure.
        trace("PersistentPasswordEncryptAction::unprotectData: decryption failed.");
    } else {
        status = returnToHost(m_work.data(), static_cast<size_t>(plainLength), output, errorDocument);
    }
    // The whole region that may have been written, plaintext included, is wiped after returnToHost
    // and before a large buffer is released.
    OPENSSL_cleanse(m_work.data(), cipherLength + kBlockLength);
    _releaseLargeWork();
    return status;
}
