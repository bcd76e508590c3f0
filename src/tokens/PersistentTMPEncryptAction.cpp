/*
 * Encrypts and decrypts in-memory data under a random key and IV that selectCipher draws and keeps
 * only inside the object. selectCipher must succeed before protectData or unprotectData can do
 * anything, because until then _crypt sees no cipher and key and refuses. Both data calls check
 * their arguments and the dataLocation setting, run _crypt into the reused m_work buffer, and copy
 * the result to the host through returnToHost. Decrypted bytes are cleansed from m_work after each
 * call, and the destructor wipes the key, IV and work buffer.
 */
#include "tokens/PersistentTMPEncryptAction.h"

#include <openssl/crypto.h>

#include <string>

#include "codec/CipherTable.h"
#include "codec/VSKRandom.h"
#include "core/MessageIds.h"

namespace {

const char kActionName[] = "PersistentTMPEncryptAction";

}  // namespace

// Built once, in a function-local static set up by a lambda. It asks for both the configuration
// and the CSK configuration steps, and its only setting, dataLocation, accepts nothing but
// "memory".
const vsk::ActionDescription& PersistentTMPEncryptAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "TMPEncrypt";
        d.meaning = "encryption under a key that lives as long as the session";
        d.construct = &PersistentTMPEncryptAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kSelectsCipher;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
        };
        return d;
    }();
    return d;
}

// If EVP_CIPHER_CTX_new returns null, construction still succeeds, and every later _crypt call
// returns false. useSettings binds m_settings, so setting values land in its fields.
PersistentTMPEncryptAction::PersistentTMPEncryptAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()), m_context(EVP_CIPHER_CTX_new()) {
    useSettings(m_settings);
}

PersistentTMPEncryptAction::~PersistentTMPEncryptAction() {
    _wipeKey();
    if (!m_work.empty()) OPENSSL_cleanse(m_work.data(), m_work.size());
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentTMPEncryptAction::create(void* hostContext,
                                                                         ProviderAllocFunction allocator) {
    return std::make_unique<PersistentTMPEncryptAction>(hostContext, allocator);
}

// Cleanses the whole fixed arrays, not just the used lengths. Setting the lengths to zero is what
// _crypt reads as "no key".
void PersistentTMPEncryptAction::_wipeKey() {
    OPENSSL_cleanse(m_key, sizeof m_key);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
    m_keyLength = 0;
    m_ivLength = 0;
}

int32_t PersistentTMPEncryptAction::selectCipher(const std::string& name, char** errorDocument) {
    const int32_t index = CipherTable::lookup(name);
    // A row whose cipher the loaded providers do not offer is refused like
    // an unknown name.
    const EVP_CIPHER* cipher = CipherTable::cipherAt(index);
    if (!cipher)
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnsupportedCipher).add(name), errorDocument);

    const int keyLength = EVP_CIPHER_get_key_length(cipher);
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    // The checks keep the random draws inside m_key and m_iv. For example, a cipher with a 32-byte
    // key and a 16-byte IV passes.
    if (keyLength <= 0 || keyLength > EVP_MAX_KEY_LENGTH || ivLength < 0 || ivLength > EVP_MAX_IV_LENGTH) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnsupportedCipher).add(name), errorDocument);
    }
    // The old key goes before the new draw. If a draw throws, all cipher state is reset, so a
    // failed reselection leaves no usable cipher behind.
    _wipeKey();
    try {
        VSKRandom::bytes(m_iv, static_cast<size_t>(ivLength));
        VSKRandom::bytes(m_key, static_cast<size_t>(keyLength));
    } catch (...) {
        _wipeKey();
        m_cipher = nullptr;
        m_confAlgIndex = -1;
        m_blockSize = 0;
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    // The state is set only after both random draws have succeeded.
    m_confAlgIndex = index;
    m_cipher = cipher;
    m_blockSize = EVP_CIPHER_get_block_size(cipher);
    m_ivLength = static_cast<size_t>(ivLength);
    m_keyLength = static_cast<size_t>(keyLength);
    return VSK_S_OK;
}

bool PersistentTMPEncryptAction::_crypt(bool encrypt, const uint8_t* data, size_t length, size_t& produced) {
    produced = 0;
    if (!m_cipher || !m_context || m_keyLength == 0) return false;  // no cipher chosen yet
    const size_t blockSize = m_blockSize > 0 ? static_cast<size_t>(m_blockSize) : 1;
    // Encryption padding can add up to one block. For example, 30 input bytes with a 16-byte block
    // get a 46-byte buffer and yield 32 bytes. A block size of 0 counts as 1.
    m_work.resize(length + blockSize);
    int first = 0, last = 0;
    // A cipher without an IV gets a null IV pointer.
    const uint8_t* iv = m_ivLength ? m_iv : nullptr;
    bool ok = EVP_CipherInit_ex2(m_context.get(), m_cipher, m_key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(m_context.get(), m_work.data(), &first, data, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(m_context.get(), m_work.data() + first, &last) == 1;
    if (ok) produced = static_cast<size_t>(first) + static_cast<size_t>(last);
    return ok;
}

int32_t PersistentTMPEncryptAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = checkProtectArguments(input, output, errorDocument, kActionName, "protectData", kOutputResult);
    if (status < 0) return status;
    // OpenSSL takes the length as an int, so the input must stay below 0x7FFFFFFF minus ten
    // blocks. With a 16-byte block, the limit is 2147483487.
    const uint64_t limit = 0x7FFFFFFFull - 10 * static_cast<uint64_t>(m_blockSize > 0 ? m_blockSize : 0);
    if (limit <= input->length) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    if (m_settings.location != "memory") {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoDataLocation), errorDocument);
    }
    size_t produced = 0;
    if (!_crypt(true, input->data, static_cast<size_t>(input->length), produced)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    // The host frees what it is given with its own allocator's counterpart,
    // so the ciphertext, like every result, comes from that allocator.
    return returnToHost(m_work.data(), produced, output, errorDocument);
}

int32_t PersistentTMPEncryptAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                  char** errorDocument) {
    int32_t status = checkProtectArguments(input, output, errorDocument, kActionName, "unprotectData", kOutputResult);
    if (status < 0) return status;
    if (m_settings.location != "memory") {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoDataLocation), errorDocument);
    }
    size_t produced = 0;
    // The bound is fixed at two maximum blocks below 0x7FFFFFFF. On any failure, m_work is
    // cleansed, since a partial decryption may have left plaintext in it.
    if (input->length > 0x7FFFFFFFull - 2 * EVP_MAX_BLOCK_LENGTH ||
        !_crypt(false, input->data, static_cast<size_t>(input->length), produced)) {
        if (!m_work.empty()) OPENSSL_cleanse(m_work.data(), m_work.size());
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);
    }
    status = returnToHost(m_work.data(), produced, output, errorDocument);
    // Runs whatever returnToHost returned.
    OPENSSL_cleanse(m_work.data(), m_work.size());
    return status;
}
