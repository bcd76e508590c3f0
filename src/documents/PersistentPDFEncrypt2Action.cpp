/*
 * Encrypts and decrypts PDF content with a key given by the caller, either as one whole buffer or
 * in staged pieces, using a cipher chosen from a fixed list. applySettings must run first. It
 * prepares the encryption context for the cipher, installs the base64 key, fixes the IV (given or
 * random), publishes the IV and block size to the info document, and only then marks the action
 * ready. Whole protectData puts the IV in front of the ciphertext, while whole unprotectData
 * decrypts in place into the input buffer. Staged calls keep one context per direction running
 * across pieces, and each new message restarts it from the key and IV.
 */
#include "documents/PersistentPDFEncrypt2Action.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/VSKLog.h"
#include "codec/CipherTable.h"
#include "codec/VSKBase64.h"
#include "codec/VSKRandom.h"
#include "core/MessageIds.h"

namespace {

// The names this action takes; each is a row of the shared cipher table,
// whose first cipher column is used ("RC4-40" is RC4 with the key's length).
const char* const kAlgorithms[] = {"RC4-40", "RC4", "AES-128", "AES-128-CBC", "AES-256-CBC", "AES-256-ECB"};

// Compares the name against kAlgorithms one by one. The match is exact and case-sensitive, so
// "aes-128" is refused.
bool isKnownAlgorithm(const std::string& name) {
    for (const char* known : kAlgorithms)
        if (name == known) return true;
    return false;
}

// Decimal text as the C library's atoi reads it, without its overflow: a
// leading number, 0 when there is none.
long long leadingNumber(const std::string& text) {
    // errno is reset first because strtoll only sets it on failure. "128" gives 128, "128bits"
    // gives 128, "abc" gives 0, and a value beyond the long long range gives 0 rather than a
    // clamped value.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : value;
}

// Also past the size: a failed decode leaves its bytes in the capacity.
void wipe(std::vector<uint8_t>& bytes) {
    // Growing to capacity first brings any bytes past the size into range so they are cleansed
    // too; clear then sets the size to 0 and keeps the capacity.
    bytes.resize(bytes.capacity());
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string& text) {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler cannot remove; for a string, only
    // the bytes up to its size are covered.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

// A null buffer, null data or zero length all count as no input.
bool isEmpty(const ProviderBuffer* buffer) { return !buffer || !buffer->data || buffer->length == 0; }

// A refused call never leaves the host an old pointer to free.
void clearOutput(ProviderBuffer* output) {
    if (!output) return;
    output->data = nullptr;
    output->length = 0;
}

// `algorithm` and `keylength` directly under the root are taken by the shared
// PDFEncryptionInfo settings of the same names unless the document carries a
// PDFEncryptionInfo element; either place counts, the action's own first.

}  // namespace

// Every setting can be reset. When algorithm or keylength is unset, the shared PDF setting is
// used. applySettings writes back initVector, initVectorLength and blocksize.
const vsk::ActionDescription& PersistentPDFEncrypt2Action::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "PDFEncrypt2";
        d.meaning = "PDF content encryption with a given key, whole or staged";
        d.construct = &PersistentPDFEncrypt2Action::create;
        d.steps = vsk::kNoConfiguration;
        d.selectors = vsk::kNoSelector;
        d.settings = {
            vsk::setting("keylength", "keylength", &Settings::keylength, "key bits; unset: the shared PDF key length")
                .mayReset(),
            vsk::setting("algorithm", "algorithm", &Settings::algorithm, "cipher; unset: the shared PDF algorithm")
                .mayReset(),
            vsk::setting("mode", "mode", &Settings::mode, "cipher mode").mayReset(),
            vsk::setting("padding", "padding", &Settings::padding, "padding").mayReset(),
            vsk::setting("keydata", "keydata", &Settings::keydata, "the key, base64").mayReset(),
            vsk::setting("encryptionInfo/initializationVector", "initVector", &Settings::initVector,
                         "the IV, base64; with its length, pins the IV")
                .mayReset(),
            vsk::setting("encryptionInfo/initializationVectorLength", "initVectorLength", &Settings::initVectorLength,
                         "the IV's length, the cipher's block size")
                .mayReset(),
            vsk::setting("encryptionInfo/blocksize", "blocksize", &Settings::blocksize, "the cipher's block size")
                .mayReset(),
        };
        return d;
    }();
    return d;
}

PersistentPDFEncrypt2Action::PersistentPDFEncrypt2Action(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()),
      m_encryptContext(EVP_CIPHER_CTX_new()) {
    useSettings(m_settings);
}

// The key and any decrypted bytes still in the work buffer are wiped before the vectors release
// their memory.
PersistentPDFEncrypt2Action::~PersistentPDFEncrypt2Action() {
    wipe(m_key);
    _wipeWork();
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentPDFEncrypt2Action::create(void* hostContext,
                                                                          ProviderAllocFunction allocator) {
    return std::make_unique<PersistentPDFEncrypt2Action>(hostContext, allocator);
}

// Writes the text to the persistent audit log before reporting, so each set-up failure is both
// recorded there and returned.
int32_t PersistentPDFEncrypt2Action::_fail(const char* text, int32_t status, const CCryptoMessage& message,
                                           char** errorDocument) {
    logFatal(vsklog::kAuditPersistent, text);
    return reportError(status, message, errorDocument);
}


// Clearing both flags makes the next staged piece in either direction start a new message under
// the new settings. The steps run in this order because the key length can only be set once the
// context has its cipher, and the IV is installed after the key.
int32_t PersistentPDFEncrypt2Action::applySettings(char** errorDocument) {
    m_bEncrypting = m_bDecrypting = false;
    int32_t status = _setupCipher(errorDocument);
    if (status >= 0) status = _setupKey(errorDocument);
    if (status >= 0) status = _setupIV(errorDocument);
    if (status < 0) return status;

    // The chosen IV is published, so a caller can send it back as initVector, with its length, to
    // decrypt using the same IV.
    InfoDocumentHandler& handler = getHandler();
    handler.setValue("initVectorLength", std::to_string(m_ivLength));
    // For a cipher with no IV, such as RC4 or AES-256-ECB, m_ivLength is 0 and an empty base64
    // text is published.
    handler.setValue("initVector", VSKBase64::encode(m_iv.data(), static_cast<size_t>(m_ivLength)));
    handler.setValue("blocksize", std::to_string(m_blockSize));
    m_bReady = true;
    return VSK_S_OK;
}

int32_t PersistentPDFEncrypt2Action::_setupCipher(char** errorDocument) {
    // The action's own setting takes priority; the shared PDF algorithm is used only when it is
    // unset.
    const std::string algorithm = orShared(m_settings.algorithm, sharedSettings().pdfAlgorithm);
    if (algorithm.empty()) {
        return _fail("PersistentPDFEncrypt2Action::_setupCipher - Error getting encryption algorithm.", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kMissingArgument), errorDocument);
    }
    if (!isKnownAlgorithm(algorithm)) {
        return _fail("PersistentPDFEncrypt2Action::_setupCipher - unknown encryption algorithm", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kUnsupportedCipher).add(algorithm), errorDocument);
    }
    // Null when the loaded providers lack the cipher: the context cannot be made.
    const EVP_CIPHER* cipher = CipherTable::cipherAt(CipherTable::lookup(algorithm));
    if (!cipher || !m_encryptContext ||
        EVP_EncryptInit_ex2(m_encryptContext.get(), cipher, nullptr, nullptr, nullptr) != 1) {
        return _fail("PersistentPDFEncrypt2Action::_setupCipherCtx - Error generating Encryption context", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kCipherSetupFailed), errorDocument);
    }
    // Made again, under the new cipher and key, by the first decryption.
    m_decryptContext.reset();
    m_cipher = cipher;
    // For AES-128-CBC both values are 16; for RC4 the block size is 1 and the IV length is 0.
    m_blockSize = EVP_CIPHER_get_block_size(cipher);
    m_ivLength = EVP_CIPHER_get_iv_length(cipher);
    return VSK_S_OK;
}

int32_t PersistentPDFEncrypt2Action::_setupKey(char** errorDocument) {
    // The expected key size in bytes, taken from the bit count: keylength "128" gives 16 and "40"
    // gives 5, while a value with no leading number gives 0.
    const long long expected = leadingNumber(orShared(m_settings.keylength, sharedSettings().pdfKeylength)) / 8;
    std::string keydata = m_settings.keydata.get();
    if (keydata.empty()) {
        return _fail("PersistentPDFEncrypt2Action::_setupKey - Error getting PDF key. No Key provided", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kPdfSettingMissing).add("keydata"), errorDocument);
    }
    // The previous key is wiped before decoding writes into the same vector.
    wipe(m_key);
    const bool decoded = VSKBase64::decode(keydata, m_key);
    // The base64 text of the key is cleared once it has been decoded, whether decoding worked or
    // not.
    wipe(keydata);
    // An empty key would leave a stream cipher reading key bytes that are not there.
    if (!decoded || m_key.empty()) {
        wipe(m_key);
        return _fail("PersistentPDFEncrypt2Action::_setupKey - Error getting PDF key. Error base64 decoding key",
                     VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kPdfSettingMissing).add("keydata"), errorDocument);
    }
    // A size mismatch is only logged; set-up continues with the decoded key at its actual length.
    if (static_cast<long long>(m_key.size()) != expected) {
        logFatal(vsklog::kAuditPersistent,
                 "PersistentPDFEncrypt2Action::_setupKey - extracted keylength does not given keylength.");
    }
    // OpenSSL takes the key length as an int, so a key larger than INT_MAX bytes is refused here.
    const int length = m_key.size() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(m_key.size());
    if (length < 0 || EVP_CIPHER_CTX_set_key_length(m_encryptContext.get(), length) != 1) {
        return _fail("PersistentPDFEncrypt2Action::_setupCipherCtx - Error setting key length", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kCipherSetupFailed), errorDocument);
    }
    // Passing a null cipher keeps the one set by _setupCipher, and only the key is installed.
    if (EVP_EncryptInit_ex2(m_encryptContext.get(), nullptr, m_key.data(), nullptr, nullptr) != 1) {
        return _fail("PersistentPDFEncrypt2Action::_setupCipherCtx - Error setting key", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kCipherSetupFailed), errorDocument);
    }
    return VSK_S_OK;
}

int32_t PersistentPDFEncrypt2Action::_setupIV(char** errorDocument) {
    const size_t blockSize = static_cast<size_t>(m_blockSize);
    // Sized one byte larger than the block size and filled with zeros; for a cipher with no IV it
    // stays all zero.
    m_iv.assign(blockSize + 1, 0);
    // "Given" means sent in this document: the value left from an earlier
    // document (or published by get-info) must not pin the IV for good.
    if (wasSent("initVectorLength")) {
        const std::string& lengthText = m_settings.initVectorLength;
        // The given length must equal the block size, for example "16" for AES. A mismatch fails
        // before the IV text is examined.
        if (leadingNumber(lengthText) != m_blockSize) {
            return _fail(
                "PersistentPDFEncrypt2Action::_setupIV - initialization vector length is not the block size",
                VSK_E_CRYPTO,
                CCryptoMessage(vsk::msg::kBadInitializationVector).add(lengthText).add(std::to_string(m_blockSize)),
                errorDocument);
        }
        // An initVector left over from an earlier document is ignored unless it is sent again in
        // this one.
        const std::string text = wasSent("initVector") ? m_settings.initVector : "";
        if (text.empty()) {
            return _fail(
                "PersistentPDFEncrypt2Action::_setupIV - no initialization vector given", VSK_E_FAIL,
                CCryptoMessage(vsk::msg::kBadInitializationVector).add(lengthText).add(std::to_string(m_blockSize)),
                errorDocument);
        }
        std::vector<uint8_t> iv;
        // The decoded IV must be exactly one block long; for AES that is 16 bytes, which is 24
        // base64 characters.
        if (!VSKBase64::decode(text, iv) || iv.size() != blockSize) {
            return _fail(
                "PersistentPDFEncrypt2Action::_setupIV - initialization vector is not base64 of the block "
                "size",
                VSK_E_CRYPTO,
                CCryptoMessage(vsk::msg::kBadInitializationVector).add(lengthText).add(std::to_string(m_blockSize)),
                errorDocument);
        }
        std::memcpy(m_iv.data(), iv.data(), blockSize);
    } else if (m_ivLength > 0) {
        // When no IV is given, each applySettings draws a fresh random one, which is then
        // published so it can be sent back for decryption.
        VSKRandom::bytes(m_iv.data(), blockSize);
    }
    // Ciphers with no IV skip this step. Otherwise the IV is installed into the encryption
    // context, keeping the cipher and key already set.
    if (m_ivLength > 0 && (static_cast<size_t>(m_ivLength) > blockSize ||
                           EVP_EncryptInit_ex2(m_encryptContext.get(), nullptr, nullptr, m_iv.data(), nullptr) != 1)) {
        return _fail("PersistentPDFEncrypt2Action::_setupCipherCtx - Error setting iv", VSK_E_CRYPTO,
                     CCryptoMessage(vsk::msg::kCipherSetupFailed), errorDocument);
    }
    return VSK_S_OK;
}

// Rewinds a context to the start of a message with the stored key and IV; -1 keeps the context's
// direction. A null context gives false, which is how a failed _decryptContext shows up to
// callers.
bool PersistentPDFEncrypt2Action::_restart(EVP_CIPHER_CTX* context) {
    // The key again too: a stream cipher's state is its position in the key stream.
    return context && EVP_CipherInit_ex2(context, nullptr, m_key.data(), m_ivLength > 0 ? m_iv.data() : nullptr, -1,
                                         nullptr) == 1;
}

// Built lazily on the first decryption and kept until _setupCipher drops it. The key and IV are
// supplied later by _restart. On failure it logs and returns null.
EVP_CIPHER_CTX* PersistentPDFEncrypt2Action::_decryptContext() {
    if (m_decryptContext) return m_decryptContext.get();
    // The encryption context took the same cipher and key length at set-up.
    vsk::UniquePtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex2(context.get(), m_cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(m_key.size())) != 1) {
        logFatal(vsklog::kAuditPersistent,
                 "PersistentPDFEncrypt2Action::_setupCipherCtx - Error generating Decrypting context");
        return nullptr;
    }
    m_decryptContext = std::move(context);
    return m_decryptContext.get();
}

void PersistentPDFEncrypt2Action::_wipeWork() {
    // Only the used span can hold decrypted bytes, so only that span is cleansed.
    if (m_workUsed) OPENSSL_cleanse(m_work.data(), m_workUsed);
    m_workUsed = 0;
}

int32_t PersistentPDFEncrypt2Action::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                 char** errorDocument) {
    // Cleared first so that no refusal leaves the host an old pointer.
    clearOutput(output);
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentPDFEncrypt2Action::protectData: unprotect data invalid",
                                               kOutputPresent,
                                               "PersistentPDFEncrypt2Action::protectData: protectedText invalid");
    if (checked != VSK_S_OK) return checked;
    if (!m_bReady) {
        trace("PersistentPDFEncrypt2Action::protectData: ctx not initialized");
        return VSK_E_CRYPTO;
    }
    // Protects the int casts below by keeping the input length plus IV and final block under
    // INT_MAX; for a 16-byte block the limit is INT_MAX - 160.
    if (input->length >= static_cast<uint64_t>(INT_MAX - 10 * m_blockSize)) {
        trace("PersistentPDFEncrypt2Action::protectData: buffer overflow");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }

    // A whole message always starts afresh, also after an unfinished staged one.
    m_bEncrypting = false;
    // The output starts with the IV in clear. For example, AES-128-CBC with 100 input bytes needs
    // 16 + 100 + 16 = 132 bytes; the update gives 96 and final gives 16, so 16 + 112 = 128 bytes
    // are returned.
    const size_t prefix = static_cast<size_t>(m_ivLength);
    const size_t need = prefix + static_cast<size_t>(input->length) + static_cast<size_t>(m_blockSize);
    if (m_work.size() < need) m_work.resize(need);
    std::memcpy(m_work.data(), m_iv.data(), prefix);
    int produced = 0, last = 0;
    EVP_CIPHER_CTX* context = m_encryptContext.get();
    // The restart rewinds to the key and IV, so no earlier whole or staged message affects this
    // one.
    if (!_restart(context) ||
        EVP_EncryptUpdate(context, m_work.data() + prefix, &produced, input->data, static_cast<int>(input->length)) !=
            1 ||
        EVP_EncryptFinal_ex(context, m_work.data() + prefix + produced, &last) != 1) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    return returnToHost(m_work.data(), prefix + static_cast<size_t>(produced) + static_cast<size_t>(last), output,
                        errorDocument);
}

int32_t PersistentPDFEncrypt2Action::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                   char** errorDocument) {
    clearOutput(output);
    const int32_t checked = checkDataArguments(input, output, errorDocument, VSK_E_CRYPTO,
                                               "PersistentCDSSignAction::unprotectData: protectedText data invalid",
                                               kOutputPresent,
                                               "PersistentCDSSignAction::unprotectData: unprotectedText invalid");
    if (checked != VSK_S_OK) return checked;
    if (!m_bReady) {
        trace("PersistentCDSSignAction::unprotectData: ctx not initialized");
        return VSK_E_CRYPTO;
    }
    // Without the host allocator it returns VSK_E_FAIL before any decryption.
    if (!allocator()) return VSK_E_FAIL;
    if (input->length >= static_cast<uint64_t>(INT_MAX - 10 * m_blockSize)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);
    }

    // A whole decryption always starts afresh, which ends any staged decryption that was under
    // way.
    m_bDecrypting = false;
    const size_t length = static_cast<size_t>(input->length);
    const size_t need = length + static_cast<size_t>(m_blockSize);
    if (m_work.size() < need) m_work.resize(need);
    // Set before decrypting so that every exit path wipes the whole span that may hold plaintext.
    m_workUsed = need;
    int produced = 0, last = 0;
    EVP_CIPHER_CTX* context = _decryptContext();
    // Unlike protectData's output, this input has no IV in front; the stored m_iv is used.
    const bool ok = _restart(context) &&
                    EVP_DecryptUpdate(context, m_work.data(), &produced, input->data, static_cast<int>(length)) == 1 &&
                    EVP_DecryptFinal_ex(context, m_work.data() + produced, &last) == 1;
    const size_t plain = ok ? static_cast<size_t>(produced) + static_cast<size_t>(last) : 0;
    // The plaintext is copied back into the input buffer, so it must fit; a size larger than the
    // input is treated as a failure.
    if (!ok || plain > length) {
        _wipeWork();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);
    }
    // The result is returned in input->data, and output carries only its length.
    std::memcpy(input->data, m_work.data(), plain);
    _wipeWork();
    output->length = plain;
    return VSK_S_OK;
}

// Continue and Finish in both directions all go through _stagedStep; only the two flags differ.
int32_t PersistentPDFEncrypt2Action::protectDataContinue(ProviderBuffer* input, ProviderBuffer* output,
                                                         char** errorDocument) {
    return _stagedStep(true, false, input, output, errorDocument);
}

int32_t PersistentPDFEncrypt2Action::protectDataFinish(ProviderBuffer*, ProviderBuffer* output, char** errorDocument) {
    return _stagedStep(true, true, nullptr, output, errorDocument);
}

int32_t PersistentPDFEncrypt2Action::unprotectDataContinue(ProviderBuffer* input, ProviderBuffer* output,
                                                           char** errorDocument) {
    return _stagedStep(false, false, input, output, errorDocument);
}

int32_t PersistentPDFEncrypt2Action::unprotectDataFinish(ProviderBuffer*, ProviderBuffer* output,
                                                         char** errorDocument) {
    return _stagedStep(false, true, nullptr, output, errorDocument);
}

int32_t PersistentPDFEncrypt2Action::_stagedStep(bool encrypting, bool finishing, ProviderBuffer* input,
                                                 ProviderBuffer* output, char** errorDocument) {
    // Both outputs are cleared first so that no failure leaves old values for the host.
    if (errorDocument) *errorDocument = nullptr;
    clearOutput(output);
    const char* name = encrypting ? (finishing ? "PersistentPDFEncrypt2Action::protectDataFinish"
                                               : "PersistentPDFEncrypt2Action::protectDataContinue")
                                  : (finishing ? "PersistentPDFEncrypt2Action::unprotectDataFinish"
                                               : "PersistentPDFEncrypt2Action::unprotectDataContinue");
    // A finishing step takes no input; only a continuing step needs data.
    if (!finishing && isEmpty(input)) {
        trace(std::string(name) + (encrypting ? ": unprotect data invalid" : ": protectedText data invalid"));
        return VSK_E_CRYPTO;
    }
    if (!output) {
        trace(std::string(name) + (encrypting ? ": protectedText invalid" : ": unprotectedText invalid"));
        return VSK_E_CRYPTO;
    }
    if (!m_bReady) {
        trace(std::string(name) + ": ctx not initialized");
        return VSK_E_CRYPTO;
    }
    const CCryptoMessage failure(encrypting ? vsk::msg::kEncryptFailed : vsk::msg::kDecryptFailed);
    const size_t length = finishing ? 0 : static_cast<size_t>(input->length);
    // The same INT_MAX guard as the whole-buffer calls, applied to each piece.
    if (!finishing && input->length >= static_cast<uint64_t>(INT_MAX - 10 * m_blockSize)) {
        trace(std::string(name) + ": buffer overflow");
        return reportError(VSK_E_CRYPTO, failure, errorDocument);
    }

    // Encryption and decryption have separate contexts and flags, so a staged message can be in
    // progress in each direction at the same time.
    EVP_CIPHER_CTX* context = encrypting ? m_encryptContext.get() : _decryptContext();
    bool& underWay = encrypting ? m_bEncrypting : m_bDecrypting;
    // Only the first piece of a message rewinds the context; later pieces carry on from where the
    // previous one stopped.
    if (!underWay && !_restart(context)) return reportError(VSK_E_CRYPTO, failure, errorDocument);
    // A failed or final step ends the message; the next piece starts a new one.
    underWay = !finishing;

    // An update holds back at most one block, so it gives at most a block more than it takes.
    const size_t need = length + static_cast<size_t>(m_blockSize);
    if (m_work.size() < need) m_work.resize(need);
    // Decrypted output is plaintext, so its span is marked for wiping; encrypted output is not
    // wiped.
    if (!encrypting) m_workUsed = need;
    int produced = 0;
    int ok = 0;
    // Final releases the held-back block, adding padding when encrypting and checking it when
    // decrypting.
    if (finishing) {
        ok = encrypting ? EVP_EncryptFinal_ex(context, m_work.data(), &produced)
                        : EVP_DecryptFinal_ex(context, m_work.data(), &produced);
    } else {
        ok = encrypting ? EVP_EncryptUpdate(context, m_work.data(), &produced, input->data, static_cast<int>(length))
                        : EVP_DecryptUpdate(context, m_work.data(), &produced, input->data, static_cast<int>(length));
    }
    int32_t status = VSK_S_OK;
    // A failed step also ends the message, so the next piece restarts the context.
    if (ok != 1) {
        underWay = false;
        status = reportError(VSK_E_CRYPTO, failure, errorDocument);
    } else if (produced > 0) {
        status = returnToHost(m_work.data(), static_cast<size_t>(produced), output, errorDocument);
    }
    // Plaintext from a decryption step is wiped once it has been handed to the host.
    if (!encrypting) _wipeWork();
    return status;
}
