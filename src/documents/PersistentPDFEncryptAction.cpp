/*
 * Implements a single protect step that checks the settings in a fixed order: revision, file
 * identifier, passwords, permissions, then algorithm with key length, object numbers and input
 * size. Any failure returns before a key is made. It then derives O, the file key, U and the
 * object key, each built from the values before it. Every MD5 goes through one digest context and
 * every RC4 or AES step through one cipher context; the action owns both and reuses them on each
 * call. Key material sits in wiping holders, and the finished token is handed to the host in a
 * single returnToHost call.
 */
#include "documents/PersistentPDFEncryptAction.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "logging/VSKLog.h"
#include "action/CCryptoError.h"
#include "codec/CipherTable.h"
#include "codec/TokenFields.h"
#include "codec/VSKRandom.h"
#include "core/MessageIds.h"
#include "codec/TokenWriter.h"

// Token (integers little-endian):
//   "V5KCRYP70" | 0x01 | u32 O length | O | u32 U length | U |
//   u32 data length | data (the IV first for AES) | u32 key bits | u8 algorithm (1 RC4, 2 AES) | "V5KCRYP70"

namespace {

const uint8_t kMagic[PersistentPDFEncryptAction::kMagicLength] = {'V', '5', 'K', 'C', 'R', 'Y', 'P', '7', '0'};

// The standard's password padding.
const uint8_t kPadding[PersistentPDFEncryptAction::kPasswordLength] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Appended to the object key input for AES (AESV2 crypt filter).
const uint8_t kAesSalt[4] = {'s', 'A', 'l', 'T'};

// An MD5 digest is 16 bytes, which also caps every key this handler derives.
constexpr size_t kDigestLength = 16;
constexpr size_t kAesBlock = 16;

// A failed fetch leaves this null for the whole process, so every later _md5 call returns false
// and every protect fails.
const EVP_MD* md5() {
    // Fetched once; other sessions may still use it while the process exits.
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return digest;
}

// The four Allow settings (print, copy, annotate, edit), in the order they
// are checked, with their bits.
struct Allow {
    int32_t bit;
    uint32_t message;
    const char* text;
};
// The bits are the PDF P flags a false value clears: print 4, copy 16, annotate 32, edit 8.
const Allow kAllows[] = {
    {4, vsk::msg::kPdfPermissionsNotSet,
     "PersistentPDFEncryptAction::protectData - bad allowprint value - not true of false"},
    {16, vsk::msg::kBadAllowCopyContent,
     "PersistentPDFEncryptAction::protectData - bad allowcopy value - not true of false"},
    {32, vsk::msg::kBadAllowEditAnnotation,
     "PersistentPDFEncryptAction::protectData - bad alloweditannotation value - not true of false"},
    {8, vsk::msg::kBadAllowEditContent,
     "PersistentPDFEncryptAction::protectData - bad allowedit value - not true of false"},
};

// A whole decimal number in [min, max]; empty text is not one.
bool parseNumber(const std::string& text, long long min, long long max, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // A missing or partial parse counts as a failure, so "12x" or " 5" is refused, and so is any
    // value outside [min, max].
    if (errno == ERANGE || !end || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts upper and lower case digits; odd-length text or any non-hex character fails. Empty text
// succeeds with an empty result, but protectData refuses an empty FileId before it gets here.
bool fromHex(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// Holds the handler's copy of a password or key and wipes it when done.
struct Secret {
    // The settings' password is copied into this string so the copy can be cleansed on every
    // return path of protectData.
    std::string text;
    explicit Secret(std::string value) : text(std::move(value)) {}
    ~Secret() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// Wipes fixed-size key material when the protect ends, on every path.
template <size_t N>
struct SecretBytes {
    // Zero-initialised, so unused tail bytes of a key holder are known zeros.
    uint8_t bytes[N] = {};
    ~SecretBytes() { OPENSSL_cleanse(bytes, N); }
    uint8_t* data() { return bytes; }
};

// Takes at most 32 password bytes and fills the rest from the padding table. For example, a 5-byte
// password gives those 5 bytes followed by the first 27 padding bytes, and a longer password is
// cut at 32.
void padPassword(const std::string& password, uint8_t out[PersistentPDFEncryptAction::kPasswordLength]) {
    const size_t used = std::min(password.size(), PersistentPDFEncryptAction::kPasswordLength);
    if (used) std::memcpy(out, password.data(), used);
    std::memcpy(out + used, kPadding, PersistentPDFEncryptAction::kPasswordLength - used);
}

// The four bytes come from TokenWriter, so their byte order is the same as every other integer in
// the token.
void putInt(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t field[4];
    TokenWriter(field, sizeof field).writeInt(value);
    out.insert(out.end(), field, field + 4);
}

void putBytes(std::vector<uint8_t>& out, const uint8_t* data, size_t length) {
    out.insert(out.end(), data, data + length);
}

}  // namespace

const vsk::ActionDescription& PersistentPDFEncryptAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "PDFEncrypt";
        d.meaning = "PDF standard-security encryption of one object at a time";
        d.construct = &PersistentPDFEncryptAction::create;
        d.steps = vsk::kConfiguration;
        d.selectors = vsk::kNoSelector;
        // Every setting here is text, including the Allow flags and numbers; protectData parses
        // and checks them itself at each call.
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: memory").allow({"memory"}),
            vsk::setting("PDFRevision", "revision", &Settings::revision, "security handler revision, 2 to 4"),
            vsk::setting("OwnerPassword", "ownerpassword", &Settings::ownerPassword, "the owner password"),
            vsk::setting("UserPassword", "userpassword", &Settings::userPassword, "the user password"),
            vsk::setting("FileId", "fileid", &Settings::fileId, "the document's file ID, hex"),
            vsk::setting("AllowCopyContent", "copy", &Settings::allowCopy, "true or false: copying allowed"),
            vsk::setting("AllowEditAnnotation", "editanno", &Settings::allowEditAnnotation,
                         "true or false: annotating allowed"),
            vsk::setting("AllowEditContent", "edit", &Settings::allowEdit, "true or false: editing allowed"),
            vsk::setting("AllowPrint", "print", &Settings::allowPrint, "true or false: printing allowed"),
            vsk::setting("object", "object", &Settings::object, "the number of the object encrypted next").mayReset(),
            vsk::setting("generation", "generation", &Settings::generation, "that object's generation"),
            vsk::setting("permissions", "permissions", &Settings::permissions, "the permission bits, when given whole"),
        };
        return d;
    }();
    return d;
}

// Either context may come back null. _md5 and _rc4 test for that and fail rather than use it.
PersistentPDFEncryptAction::PersistentPDFEncryptAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()),
      m_context(EVP_CIPHER_CTX_new()),
      m_digest(EVP_MD_CTX_new()) {
    useSettings(m_settings);
}

PersistentPDFEncryptAction::~PersistentPDFEncryptAction() = default;

std::unique_ptr<IOpenSSLProviderImpl> PersistentPDFEncryptAction::create(void* hostContext,
                                                                         ProviderAllocFunction allocator) {
    return std::make_unique<PersistentPDFEncryptAction>(hostContext, allocator);
}

// Decryption is not offered; the reply, status and error document all come from notOffered.
int32_t PersistentPDFEncryptAction::unprotectData(ProviderBuffer*, ProviderBuffer* output, char** errorDocument) {
    return notOffered(output, errorDocument);
}

// Every failure through here is reported as VSK_E_CRYPTO, with the fatal audit line written first.
int32_t PersistentPDFEncryptAction::_fail(const char* text, const CCryptoMessage& message, char** errorDocument) {
    logFatal(vsklog::kAuditPersistent, text);
    return reportError(VSK_E_CRYPTO, message, errorDocument);
}

// A bad Allow value stops the scan and takes precedence over everything else. Otherwise a
// non-empty permissions value wins over the Allow flags. The flags are used only when all four are
// set, and anything else is an error.
int32_t PersistentPDFEncryptAction::_permissions(int32_t& p, char** errorDocument) {
    // The Allow settings in kAllows's order.
    const std::string* const values[] = {&m_settings.allowPrint, &m_settings.allowCopy,
                                         &m_settings.allowEditAnnotation, &m_settings.allowEdit};
    static_assert(sizeof values / sizeof values[0] == sizeof kAllows / sizeof kAllows[0], "one value per Allow");
    const Allow* bad = nullptr;
    const char* text = nullptr;
    bool all = true;
    // -4 is 0xFFFFFFFC, every bit set but the two lowest. Each false flag subtracts a bit that is
    // still set, which clears it. For example, all true gives -4, print false gives -8, and all
    // four false gives -64.
    int32_t built = -4;
    for (size_t i = 0; i < sizeof kAllows / sizeof kAllows[0]; ++i) {
        const Allow& allow = kAllows[i];
        const std::string& value = *values[i];
        // One unset flag is not an error by itself, but it rules out building P from the flags.
        if (value.empty()) {
            all = false;
        } else if (value == "false") {
            built -= allow.bit;
        } else if (value != "true") {
            bad = &allow;
            text = allow.text;
            break;
        }
    }
    const std::string& permissions = m_settings.permissions;
    long long given = 0;
    // With no bad flag the cause is reported as permissions not set, for both the unparsable and
    // the incomplete case.
    uint32_t message = bad ? bad->message : vsk::msg::kPdfPermissionsNotSet;
    if (!bad) {
        if (!permissions.empty()) {
            // Readers write P signed; its unsigned form is accepted as well.
            if (parseNumber(permissions, INT32_MIN, UINT32_MAX, given)) {
                // Both spellings give the same bits: "-3904" and "4294963392" both become
                // 0xFFFFF0C0, so p is -3904 either way.
                p = static_cast<int32_t>(static_cast<uint32_t>(given));
                return VSK_S_OK;
            }
            text = "PersistentPDFEncryptAction::protectData - bad permissions value in SetInfo Document";
        } else if (all) {
            p = built;
            return VSK_S_OK;
        } else {
            text = "PersistentPDFEncryptAction::protectData - permissions settings in SetInfo Document";
        }
    }
    logFatal(vsklog::kAuditPersistent, text);
    logFatal(vsklog::kAuditPersistent, "PersistentPDFEncryptAction::protectData-error setting up permissions.");
    // The cause first, the failed step above it.
    if (errorDocument) {
        CCryptoError error(allocator());
        error.setLocale(getProductLocale());
        error.add(VSK_E_CRYPTO, CCryptoMessage(message));
        error.add(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kPdfPermissionsFailed));
        error.serialise(errorDocument);
    }
    return VSK_E_CRYPTO;
}

bool PersistentPDFEncryptAction::_md5(const uint8_t* const* parts, const size_t* lengths, size_t count,
                                      uint8_t* out) {
    // Reinitialising on every call lets the one digest context serve each hash in turn.
    if (!md5() || !m_digest || EVP_DigestInit_ex2(m_digest.get(), md5(), nullptr) != 1) return false;
    for (size_t i = 0; i < count; ++i)
        if (lengths[i] && EVP_DigestUpdate(m_digest.get(), parts[i], lengths[i]) != 1) return false;
    unsigned int length = 0;
    // The output buffer must hold 16 bytes, and anything but a full 16-byte digest counts as
    // failure.
    return EVP_DigestFinal_ex(m_digest.get(), out, &length) == 1 && length == kDigestLength;
}

bool PersistentPDFEncryptAction::_rc4(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t n,
                                      uint8_t* out) {
    // The table row is looked up once per process; a missing cipher makes every call fail.
    static const int32_t row = CipherTable::lookup("RC4");
    const EVP_CIPHER* rc4 = CipherTable::cipherAt(row);
    int produced = 0;
    // The key length must be set on the context between choosing the cipher and giving the key.
    // Otherwise RC4 would take its default length and a 40-bit (5-byte) key would not be honoured.
    // A fresh init per call also restarts the keystream, so each value is encrypted from the
    // start.
    return rc4 && m_context && keyLength > 0 && n <= static_cast<size_t>(INT_MAX) &&
           EVP_EncryptInit_ex2(m_context.get(), rc4, nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_key_length(m_context.get(), static_cast<int>(keyLength)) == 1 &&
           EVP_EncryptInit_ex2(m_context.get(), nullptr, key, nullptr, nullptr) == 1 &&
           EVP_EncryptUpdate(m_context.get(), out, &produced, in, static_cast<int>(n)) == 1 &&
           static_cast<size_t>(produced) == n;
}

bool PersistentPDFEncryptAction::_rc4Passes(const uint8_t* key, size_t keyLength, int revision, uint8_t* data,
                                            size_t n) {
    if (!_rc4(key, keyLength, data, n, data)) return false;
    if (revision < 3) return true;
    // Holds at most 16 key bytes, so keyLength must not exceed kDigestLength; the n used here is 5
    // or 16.
    SecretBytes<kDigestLength> altered;
    // Pass k uses each key byte XORed with k, applied in place over the output of the pass before.
    for (uint8_t pass = 1; pass <= 19; ++pass) {
        for (size_t i = 0; i < keyLength; ++i) altered.bytes[i] = static_cast<uint8_t>(key[i] ^ pass);
        if (!_rc4(altered.data(), keyLength, data, n, data)) return false;
    }
    return true;
}

int32_t PersistentPDFEncryptAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = checkProtectArguments(input, output, errorDocument, "PersistentPDFEncryptAction", "protectData",
                                           kOutputResultFirst);
    // A negative status has already been reported by the argument check.
    if (status < 0) return status;

    long long revision = 0;
    if (!parseNumber(m_settings.revision, 2, 4, revision)) {
        return _fail("PersistentPDFEncryptAction::protectData-Error getting revision. Revisions 2 to 4 are supported.",
                     CCryptoMessage(vsk::msg::kPdfSettingMissing).add("PDFRevision"), errorDocument);
    }
    const std::string& fileIdText = m_settings.fileId;
    if (fileIdText.empty()) {
        return _fail("PersistentPDFEncryptAction::protectData-Error getting file identifier. No FileId given.",
                     CCryptoMessage(vsk::msg::kPdfSettingMissing).add("FileId"), errorDocument);
    }
    std::vector<uint8_t> fileId;
    if (!fromHex(fileIdText, fileId)) {
        return _fail("PersistentPDFEncryptAction::protectData-Error getting file identifier. FileId is not hex text.",
                     CCryptoMessage(vsk::msg::kPdfSettingMissing).add("FileId"), errorDocument);
    }
    // From here both copies are wiped on every return. An empty user password is allowed as long
    // as an owner password is given, and the reverse holds too.
    const Secret user(m_settings.userPassword.get());
    const Secret owner(m_settings.ownerPassword.get());
    if (user.text.empty() && owner.text.empty()) {
        return _fail("PersistentPDFEncryptAction::protectData - No owner or user password.",
                     CCryptoMessage(vsk::msg::kNoPdfPassword), errorDocument);
    }
    int32_t p = 0;
    status = _permissions(p, errorDocument);
    if (status < 0) return status;

    // The cipher is settled before any key is made: the key length drives every step.
    const std::string& algorithm = sharedSettings().pdfAlgorithm;
    const std::string& keyBitsText = sharedSettings().pdfKeylength;
    long long keyBits = 0;
    // The result is ignored on purpose: an unparsable length leaves keyBits at 0, which the checks
    // below refuse.
    parseNumber(keyBitsText, 0, INT_MAX, keyBits);
    // 40 bits give n = 5 and 128 bits give n = 16.
    const size_t n = static_cast<size_t>(keyBits / 8);
    const bool aes = algorithm == "AES";
    uint8_t algorithmCode = 0;
    // Only RC4 at 40 or 128 bits and AES at 128 bits pass; the code is written into the token.
    if (algorithm == "RC4" && (keyBits == 40 || keyBits == 128)) {
        algorithmCode = 1;
    } else if (aes && keyBits == 128) {
        algorithmCode = 2;
    } else {
        return _fail("PersistentPDFEncryptAction::protectData - unknown encryption algorithm or key length",
                     CCryptoMessage(vsk::msg::kUnsupportedCipher).add(algorithm + " " + keyBitsText), errorDocument);
    }
    long long object = 0, generation = 0;
    const std::string &objectText = m_settings.object, &generationText = m_settings.generation;
    // An empty object or generation counts as 0. Values are range-checked to 32 bits here, though
    // only their low bytes reach the object key.
    if ((!objectText.empty() && !parseNumber(objectText, 0, UINT32_MAX, object)) ||
        (!generationText.empty() && !parseNumber(generationText, 0, UINT32_MAX, generation))) {
        return _fail("PersistentPDFEncryptAction::protectData-Error getting object or generation number.",
                     CCryptoMessage(vsk::msg::kPdfSettingMissing).add(objectText.empty() ? "generation" : "object"),
                     errorDocument);
    }
    // Leaves room for the AES IV and one padding block inside an int. This lets the length go to
    // EVP_EncryptUpdate and keeps length + 32 from overflowing the output count.
    if (input->length > static_cast<uint64_t>(INT_MAX - 2 * kAesBlock)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }

    SecretBytes<kPasswordLength> paddedUser, paddedOwner;
    padPassword(user.text, paddedUser.data());
    // Without an owner password the user password stands in for it.
    padPassword(owner.text.empty() ? user.text : owner.text, paddedOwner.data());

    // O: RC4 of the padded user password under a key from the owner password.
    uint8_t o[kPasswordLength];
    SecretBytes<kDigestLength> ownerKey;
    {
        const uint8_t* parts[] = {paddedOwner.data()};
        const size_t lengths[] = {kPasswordLength};
        // Revision 2 uses this single digest as it is; the loop below runs only for revisions 3
        // and 4.
        bool ok = _md5(parts, lengths, 1, ownerKey.data());
        // Each round hashes only the first key-length bytes of the last
        // digest, as the file key's rounds do.
        for (int pass = 0; ok && revision >= 3 && pass < 50; ++pass) {
            const uint8_t* again[] = {ownerKey.data()};
            const size_t againLength[] = {n};
            ok = _md5(again, againLength, 1, ownerKey.data());
        }
        // O starts as the padded user password and is encrypted in place under the first n bytes
        // of the owner key.
        std::memcpy(o, paddedUser.data(), kPasswordLength);
        if (!ok || !_rc4Passes(ownerKey.data(), n, static_cast<int>(revision), o, kPasswordLength)) {
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
        }
    }

    // The file key.
    SecretBytes<kDigestLength> fileKey;
    {
        // P goes in as its 32-bit two's-complement form, four bytes written by TokenWriter.
        uint8_t pBytes[4];
        TokenWriter(pBytes, sizeof pBytes).writeInt(static_cast<uint32_t>(p));
        const uint8_t* parts[] = {paddedUser.data(), o, pBytes, fileId.data()};
        const size_t lengths[] = {kPasswordLength, kPasswordLength, 4, fileId.size()};
        // The order is fixed: padded user password, O, P, then the file identifier. A change in
        // any of them changes the file key.
        bool ok = _md5(parts, lengths, 4, fileKey.data());
        for (int pass = 0; ok && revision >= 3 && pass < 50; ++pass) {
            const uint8_t* again[] = {fileKey.data()};
            const size_t againLength[] = {n};
            ok = _md5(again, againLength, 1, fileKey.data());
        }
        if (!ok) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }

    // U: revision 2 encrypts the padding; later revisions a digest of it and
    // the file identifier, padded to 32 bytes.
    uint8_t u[kPasswordLength] = {};
    {
        bool ok = true;
        if (revision < 3) {
            // Revision 2 encrypts all 32 bytes of padding under the file key.
            std::memcpy(u, kPadding, kPasswordLength);
            ok = _rc4(fileKey.data(), n, u, kPasswordLength, u);
        } else {
            // For revisions 3 and 4 only the 16-byte digest is encrypted; the last 16 bytes of U
            // stay zero from its initialiser.
            const uint8_t* parts[] = {kPadding, fileId.data()};
            const size_t lengths[] = {kPasswordLength, fileId.size()};
            ok = _md5(parts, lengths, 2, u) && _rc4Passes(fileKey.data(), n, static_cast<int>(revision), u,
                                                          kDigestLength);
        }
        if (!ok) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }

    // The object key.
    SecretBytes<kDigestLength> objectKey;
    // RC4 object keys are n + 5 bytes, capped at 16. For example, 40 bits give 10 bytes and 128
    // bits give 16. AES always uses the full 16-byte digest.
    const size_t objectKeyLength = std::min(n + 5, kDigestLength);
    {
        // Three bytes of the object number and two of the generation, as TokenWriter writes them
        // with those widths.
        uint8_t numbers[5];
        TokenWriter out(numbers, sizeof numbers);
        out.writeInt(static_cast<uint32_t>(object), 3);
        out.writeInt(static_cast<uint32_t>(generation), 2);
        const uint8_t* parts[] = {fileKey.data(), numbers, kAesSalt};
        const size_t lengths[] = {n, sizeof numbers, sizeof kAesSalt};
        // The salt is hashed in only for AES, where three parts are passed instead of two.
        if (!_md5(parts, lengths, aes ? 3 : 2, objectKey.data())) {
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
        }
    }

    // The object's data: RC4, or AES-128-CBC behind a fresh IV.
    const size_t length = static_cast<size_t>(input->length);
    // The buffer is kept across calls; AES needs 16 bytes for the IV plus up to one block of
    // padding.
    m_encrypted.resize(length + (aes ? 2 * kAesBlock : 0));
    size_t encryptedLength = 0;
    if (aes) {
        static const int32_t row = CipherTable::lookup("AES-128");
        const EVP_CIPHER* cipher = CipherTable::cipherAt(row);
        // A fresh random IV is written straight into the output's first block and used from there
        // as the cipher's IV.
        VSKRandom::bytes(m_encrypted.data(), kAesBlock);
        int produced = 0, last = 0;
        if (!cipher ||
            EVP_EncryptInit_ex2(m_context.get(), cipher, objectKey.data(), m_encrypted.data(), nullptr) != 1 ||
            EVP_EncryptUpdate(m_context.get(), m_encrypted.data() + kAesBlock, &produced, input->data,
                              static_cast<int>(length)) != 1 ||
            EVP_EncryptFinal_ex(m_context.get(), m_encrypted.data() + kAesBlock + produced, &last) != 1) {
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
        }
        // Padding always adds a block's worth, up to 16 bytes. For example, 20 input bytes give 32
        // bytes of ciphertext, so 48 with the IV.
        encryptedLength = kAesBlock + static_cast<size_t>(produced) + static_cast<size_t>(last);
    } else {
        // RC4 keeps the length, so the output is exactly as long as the input.
        if (!_rc4(objectKey.data(), objectKeyLength, input->data, length, m_encrypted.data())) {
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
        }
        encryptedLength = length;
    }

    std::vector<uint8_t> token;
    // The exact token size: two magics, the version byte, three length-prefixed fields, then key
    // bits and the algorithm byte.
    token.reserve(2 * kMagicLength + 1 + 4 + kPasswordLength + 4 + kPasswordLength + 4 + encryptedLength + 4 + 1);
    putBytes(token, kMagic, kMagicLength);
    // The version byte that follows the opening magic.
    token.push_back(1);
    putInt(token, kPasswordLength);
    putBytes(token, o, kPasswordLength);
    putInt(token, kPasswordLength);
    putBytes(token, u, kPasswordLength);
    putInt(token, static_cast<uint32_t>(encryptedLength));
    putBytes(token, m_encrypted.data(), encryptedLength);
    putInt(token, static_cast<uint32_t>(keyBits));
    token.push_back(algorithmCode);
    putBytes(token, kMagic, kMagicLength);
    // The token is built in a local buffer and handed over in a single returnToHost call, which
    // produces the host's output.
    return returnToHost(token.data(), token.size(), output, errorDocument);
}
