/*
 * Encrypts data under the store's current CSK into a PKCS#7 EncryptedData DER structure, and
 * decrypts such structures back. The data is either in memory or in files whose names come in as
 * the input. To protect, it puts a short header and a block of random bytes before the data,
 * encrypts everything under a random IV, and writes DER whose content starts with the CSK's
 * identifier. To unprotect, it parses that DER, picks the CSK by the identifier, checks that the
 * cipher agrees, decrypts, verifies the header and returns what follows it. Several things persist
 * between calls of one action object: the cipher context, the work buffer, a pool of random bytes,
 * the encoded algorithm identifier for the last cipher, and the CSK looked up last.
 */
#include "tokens/PersistentCSKEncryptAction.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "keys/OpenSSLCertManager.h"
#include "platform/AtomicOutputFile.h"
#include "codec/CipherTable.h"
#include "codec/TokenReader.h"
#include "codec/VSKRandom.h"
#include "core/MessageIds.h"
#include "codec/TokenWriter.h"

namespace {

// Used as the prefix of argument-check and trace messages.
const char kActionName[] = "PersistentCSKEncryptAction";

// Contents of the two object identifiers the writer uses.
const uint8_t kOidEncryptedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
// Written as the content type of the EncryptedContentInfo. The reader skips that field, so the
// value is never checked on input.
const uint8_t kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// Single-byte DER tags. readElement rejects high-tag-number forms, so one byte always suffices.
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagExplicit0 = 0xA0;
constexpr uint8_t kTagImplicit0 = 0x80;

// Largest block size a plaintext block may declare.
constexpr uint8_t kMaxBlockSize = 31;

// --- DER writing: sizes are computed first, then the bytes laid down once.

size_t lengthSize(size_t n) { return n < 0x80 ? 1 : n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : n <= 0xFFFFFF ? 4 : 5; }

// The full size of a DER element: one tag byte, the length field, then the content. For example,
// 300 content bytes take 1 + 3 + 300 = 304.
size_t elementSize(size_t contentLength) { return 1 + lengthSize(contentLength) + contentLength; }

// Writes a tag and a definite DER length. Lengths below 128 take one byte; above that comes a
// count byte (0x80 | n) followed by n big-endian bytes. So 300 is written as 0x82 0x01 0x2C,
// matching lengthSize(300) = 3. Writer failures are collected in out.ok().
bool putHeader(TokenWriter& out, uint8_t tag, size_t n) {
    out.writeByte(tag);
    size_t bytes = lengthSize(n) - 1;
    if (bytes == 0) return out.writeByte(static_cast<uint8_t>(n));
    out.writeByte(static_cast<uint8_t>(0x80 | bytes));
    for (size_t i = bytes; i > 0; --i) out.writeByte(static_cast<uint8_t>(n >> (8 * (i - 1))));
    return out.ok();
}

// --- DER reading, bounds-checked through TokenReader.

struct Element {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t length = 0;
};

// Reads one tag-length-value element and leaves the reader just past it. e.content points into the
// caller's buffer, not a copy. It fails on a high-tag-number tag, an indefinite or over-long
// length field, or content that runs past the end.
bool readElement(TokenReader& in, Element& e) {
    uint8_t first = 0;
    if (!in.readByte(e.tag) || (e.tag & 0x1F) == 0x1F || !in.readByte(first)) return false;
    size_t length = first;
    if (first & 0x80) {
        size_t bytes = first & 0x7F;
        if (bytes == 0 || bytes > 4) return false;  // no indefinite lengths, nothing above 4 GiB
        length = 0;
        for (size_t i = 0; i < bytes; ++i) {
            uint8_t b = 0;
            if (!in.readByte(b)) return false;
            length = (length << 8) | b;
        }
    }
    e.length = length;
    return in.readBytes(length, e.content);
}

// Requires the next element to carry exactly this tag.
bool readElement(TokenReader& in, uint8_t tag, Element& e) { return readElement(in, e) && e.tag == tag; }

// Compares the OID content bytes, not the header, so the constants hold content only.
bool isObject(const Element& e, const uint8_t* oid, size_t length) {
    return e.tag == kTagOid && e.length == length && std::memcmp(e.content, oid, length) == 0;
}

// What the reader needs of an EncryptedData.
struct Parsed {
    Element algorithm;       // OID content of the content-encryption algorithm
    Element parameters;      // its parameters; tag 0 when absent
    Element content;         // the encrypted content octets
};

// Walks the fixed nesting ContentInfo → [0] → EncryptedData → EncryptedContentInfo, giving each
// level its own reader bounded by its parent's content. A length can therefore never reach past
// its parent. The version must be the single byte 0.
bool parseEncryptedData(const uint8_t* der, size_t length, Parsed& out) {
    TokenReader in(der, length);
    Element outer, type, wrapper, encryptedData, version, info;
    if (!readElement(in, kTagSequence, outer)) return false;
    TokenReader contentInfo(outer.content, outer.length);
    if (!readElement(contentInfo, kTagOid, type) || !isObject(type, kOidEncryptedData, sizeof kOidEncryptedData) ||
        !readElement(contentInfo, kTagExplicit0, wrapper)) {
        return false;
    }
    TokenReader wrapped(wrapper.content, wrapper.length);
    if (!readElement(wrapped, kTagSequence, encryptedData)) return false;
    TokenReader data(encryptedData.content, encryptedData.length);
    if (!readElement(data, kTagInteger, version) || version.length != 1 || version.content[0] != 0 ||
        !readElement(data, kTagSequence, info)) {
        return false;
    }
    // EncryptedContentInfo: the content type may be any element or left
    // out; the algorithm and the content follow.
    TokenReader fields(info.content, info.length);
    // The first two fields decide the layout. If the second is [0], the content type was left out,
    // the first field is the algorithm, and the second is the content. Otherwise the second is the
    // algorithm and a [0] content must follow.
    Element first, second;
    if (!readElement(fields, first) || !readElement(fields, second)) return false;
    Element algorithm = first;
    out.content = second;
    if (second.tag != kTagImplicit0) {
        algorithm = second;
        if (!readElement(fields, kTagImplicit0, out.content)) return false;
    }
    if (algorithm.tag != kTagSequence) return false;
    TokenReader identifier(algorithm.content, algorithm.length);
    if (!readElement(identifier, kTagOid, out.algorithm)) return false;
    // A tag of 0 marks absent parameters, which readParameters accepts only for ciphers without an
    // IV.
    out.parameters = Element();
    if (identifier.remaining() > 0 && !readElement(identifier, out.parameters)) return false;
    return true;
}

// A small non-negative DER INTEGER.
bool readSmallInteger(const Element& e, uint32_t& value) {
    // Accepts one to three content bytes with the sign bit clear, so values run from 0 to
    // 0x7FFFFF. This keeps the shift from overflowing and rejects negative numbers.
    if (e.tag != kTagInteger || e.length == 0 || e.length > 3 || (e.content[0] & 0x80)) return false;
    value = 0;
    for (size_t i = 0; i < e.length; ++i) value = (value << 8) | e.content[i];
    return true;
}

// RC2's parameter version to effective key bits (RFC 2268).
uint32_t rc2KeyBits(uint32_t version) {
    // For example, version 58 gives 128 bits. Any value from 256 up is taken as the bit count
    // itself. Other values give 0, which readParameters rejects.
    switch (version) {
        case 160: return 40;
        case 120: return 64;
        case 58: return 128;
        default: return version >= 256 ? version : 0;
    }
}

// The IV (and, for RC2, the key bits) the parameters carry for `cipher`.
bool readParameters(const Element& parameters, const EVP_CIPHER* cipher, const uint8_t*& iv, uint32_t& rc2Bits) {
    // Expected IV size for the named cipher. The parameters must match it exactly.
    const size_t ivLength = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
    iv = nullptr;
    rc2Bits = 0;
    Element octets = parameters;
    // A cipher named by an object identifier is never an export variant, so
    // its NID is its type.
    if (EVP_CIPHER_get_nid(cipher) == NID_rc2_cbc) {
        // RC2's parameters are a SEQUENCE of version INTEGER and IV OCTET STRING with nothing
        // after them. The version sets rc2Bits, which the caller later compares against the CSK's
        // key length.
        if (parameters.tag != kTagSequence) return false;
        TokenReader in(parameters.content, parameters.length);
        Element version;
        uint32_t number = 0;
        if (!readElement(in, version) || !readSmallInteger(version, number) || !readElement(in, octets) ||
            in.remaining() != 0) {
            return false;
        }
        rc2Bits = rc2KeyBits(number);
        if (rc2Bits == 0) return false;
    } else if (ivLength == 0 && (parameters.tag == 0 || (parameters.tag == kTagNull && parameters.length == 0))) {
        return true;
    }
    // Every other case needs an OCTET STRING of exactly the IV length. A zero-length OCTET STRING
    // is thus also accepted for a cipher without an IV.
    if (octets.tag != kTagOctetString || octets.length != ivLength) return false;
    iv = octets.content;
    return true;
}

// Bumped in the child of every fork, so that a child never reuses random
// bytes its parent drew before the fork.
std::atomic<uint64_t> g_forkGeneration{1};
// Ensures pthread_atfork is registered only once per process, however many actions are built.
std::once_flag g_forkHandler;

// Runs in the child after fork. Raising the generation makes _randomBytes discard its pool on the
// child's next draw.
void onFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// The cipher argument of a re-initialisation: none when the context already
// has it, which spares OpenSSL a new set-up of the cipher.
const EVP_CIPHER* cipherToSet(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher) {
    return EVP_CIPHER_CTX_get0_cipher(context) == cipher ? nullptr : cipher;
}

// Exact, case-sensitive match of the whole string. A prefix or trailing character does not match.
template <size_t N>
bool equals(const std::string& text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// A null pointer and a zero length both count as no input.
bool isEmpty(const ProviderBuffer* buffer) { return !buffer->data || buffer->length == 0; }

// Takes the input bytes as a file name, with no terminator expected. _readInputFile rejects
// embedded NULs.
std::string bytesAsText(const ProviderBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->data), static_cast<size_t>(buffer->length));
}

}  // namespace

// File mode needs fileOutput. Memory mode ignores it.
std::vector<vsk::SettingDescription> PersistentCSKEncryptAction::settingDescriptions() {
    return {
        vsk::setting("dataLocation", "location", &Settings::location, "where the data is: file or memory")
            .allow({"file", "memory"}),
        vsk::setting("fileOutput", "outputFilename", &Settings::outputFilename, "the output file").mayReset(),
    };
}

const vsk::ActionDescription& PersistentCSKEncryptAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "CSKEncrypt";
        d.meaning = "encryption under the CSK";
        d.construct = &PersistentCSKEncryptAction::create;
        // Needs both the general configuration step and the CSK configuration step before it can
        // run.
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.settings = settingDescriptions();
        return d;
    }();
    return d;
}

PersistentCSKEncryptAction::PersistentCSKEncryptAction(void* hostContext, ProviderAllocFunction allocator)
    : PersistentCSKEncryptAction(hostContext, allocator, description()) {}

// Takes the description as an argument, so that the same setup can serve another action
// description.
PersistentCSKEncryptAction::PersistentCSKEncryptAction(void* hostContext, ProviderAllocFunction allocator,
                                                       const vsk::ActionDescription& description)
    : OpenSSLProviderAction(hostContext, allocator, description), m_context(EVP_CIPHER_CTX_new()) {
    // Registration happens on the first construction, not at load time, so a fork before any
    // action exists needs no handling.
    std::call_once(g_forkHandler, [] { pthread_atfork(nullptr, nullptr, &onFork); });
    useSettings(m_settings);
}

PersistentCSKEncryptAction::~PersistentCSKEncryptAction() {
    // The work space may still hold the last plaintext, also past its size.
    m_work.resize(m_work.capacity());
    // Resizing to capacity zero-fills the unused tail, and the cleanse then covers every byte the
    // buffer has ever held.
    if (!m_work.empty()) OPENSSL_cleanse(m_work.data(), m_work.size());
}

// Hands out bytes from a per-action pool, each byte at most once. A request larger than the pool
// is drawn directly.
void PersistentCSKEncryptAction::_randomBytes(uint8_t* out, size_t n) {
    const uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (n > kRandomPool) {
        VSKRandom::bytes(out, n);
        return;
    }
    // The pool is refilled when it holds too few bytes or was filled before a fork. Leftover bytes
    // are dropped instead of being combined with new ones.
    if (m_randomLeft < n || m_randomGeneration != generation) {
        // Zeroed before drawing, so that if the draw throws (callers catch it), the pool reads as
        // empty and is refilled next time.
        m_randomLeft = 0;
        VSKRandom::bytes(m_random, kRandomPool);
        m_randomLeft = kRandomPool;
        m_randomGeneration = generation;
    }
    // Bytes are used from the front. For example, with a pool of 64 and 24 bytes left, the copy
    // starts at offset 40.
    std::memcpy(out, m_random + (kRandomPool - m_randomLeft), n);
    m_randomLeft -= n;
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentCSKEncryptAction::create(void* hostContext,
                                                                         ProviderAllocFunction allocator) {
    return std::make_unique<PersistentCSKEncryptAction>(hostContext, allocator);
}

// File locations skip the in-memory argument check, because there the input is a file name.
int32_t PersistentCSKEncryptAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = openOperation(input, output, errorDocument, kOutputResult);
    if (status != VSK_S_OK) return status;
    if (equals(m_settings.location, "memory")) {
        status = checkProtectArguments(input, output, errorDocument, kActionName, "protectData");
        if (status < 0) return status;
    }
    return _encryptWithCSK(m_settings.location, m_settings.outputFilename, input, output, m_context.get(), errorDocument);
}

int32_t PersistentCSKEncryptAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                  char** errorDocument) {
    int32_t status = openOperation(input, output, errorDocument, kOutputResult);
    if (status != VSK_S_OK) return status;
    if (equals(m_settings.location, "memory")) {
        status = checkProtectArguments(input, output, errorDocument, kActionName, "unprotectData");
        if (status < 0) return status;
    }
    return _decryptWithCSK(m_settings.location, m_settings.outputFilename, input, output, errorDocument);
}

// Reading the input file (by name) into out. Any non-negative status counts as success.
int32_t PersistentCSKEncryptAction::_readInputFile(const std::string& name, std::vector<uint8_t>& out,
                                                   bool protecting, char** errorDocument) {
    // A name with a NUL in it would open some other file.
    int32_t status = name.find('\0') == std::string::npos ? readFile(name.c_str(), &out) : VSK_E_CRYPTO;
    if (status >= 0) return VSK_S_OK;
    // Only protect reports an empty file with its own message. For unprotect, the read status and
    // file name go into the general not-read message.
    if (protecting && status == VSK_E_NO_DATA) {
        return reportError(status, CCryptoMessage(vsk::msg::kInputFileEmpty).add(name), errorDocument);
    }
    return reportError(status, CCryptoMessage(vsk::msg::kInputFileNotRead).add(name).add(std::to_string(status)),
                       errorDocument);
}

// The host gets the output file's name, not the data.
int32_t PersistentCSKEncryptAction::_writeOutputFile(const std::string& outputFilename, const uint8_t* data,
                                                     size_t length, ProviderBuffer* output, char** errorDocument) {
    // Written beside the target and put in its place only when the rest
    // has worked; a failed write names the file all the same.
    AtomicOutputFile file;
    // returnToHost gets the error document only when the data was written. Otherwise the write
    // failure is reported below instead.
    bool written = file.open(outputFilename) && file.write(data, length);
    const int32_t named = returnToHost(reinterpret_cast<const uint8_t*>(outputFilename.data()), outputFilename.size(),
                                       output, written ? errorDocument : nullptr);
    // Failing to hand the name back is reported before the file is committed.
    if (written && named < 0) return named;
    // commit is reached only when open, write and the name hand-off all worked. It puts the file
    // in place of the target.
    written = written && file.commit();
    if (!written) {
        trace(std::string(kActionName) + "::_writeOutputFile: cannot write " + outputFilename + ": " +
              file.getLastErrorMessage());
        return reportError(
            VSK_E_CRYPTO,
            CCryptoMessage(vsk::msg::kOutputFileNotWritten).add(outputFilename).add(std::to_string(VSK_E_CRYPTO)),
            errorDocument);
    }
    return named;
}

// Builds the DER AlgorithmIdentifier for cipher, with a marker where the IV goes, and keeps it
// until another cipher is asked for.
bool PersistentCSKEncryptAction::_prepareAlgorithmIdentifier(const EVP_CIPHER* cipher) {
    if (cipher == m_algorithmCipher) return true;
    // The cache is dropped first, so that any failure below leaves no identifier from an earlier
    // cipher.
    m_algorithmCipher = nullptr;
    m_algorithmIdentifier.clear();

    // A cipher whose type has no object, or whose object has no encoding, cannot be named in the
    // DER.
    const ASN1_OBJECT* object = OBJ_nid2obj(EVP_CIPHER_get_type(cipher));
    const unsigned char* oid = object ? OBJ_get0_data(object) : nullptr;
    const size_t oidLength = object ? OBJ_length(object) : 0;
    if (!oid || oidLength == 0) return false;  // no ASN.1 identifier

    // Let OpenSSL lay out the parameters once, with a marker IV, and keep
    // where the IV went: it is the parameters' last bytes for every cipher
    // the table knows.
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    const int blockSize = EVP_CIPHER_get_block_size(cipher);
    // The IV must fit in the blockSize random bytes drawn for it by _makeEncryptedData (8 when the
    // cipher reports a block size below 1), and in EVP_MAX_IV_LENGTH.
    if (ivLength < 0 || ivLength > EVP_MAX_IV_LENGTH || ivLength > (blockSize < 1 ? 8 : blockSize)) return false;
    uint8_t key[EVP_MAX_KEY_LENGTH] = {0};
    uint8_t marker[EVP_MAX_IV_LENGTH];
    // Each byte differs from its neighbours, so finding the marker at the end of the encoded
    // parameters shows where the IV lies.
    for (int i = 0; i < EVP_MAX_IV_LENGTH; ++i) marker[i] = static_cast<uint8_t>(0xA5 ^ i);
    vsk::UniquePtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex2(context.get(), cipher, key, marker, nullptr) != 1) return false;

    std::vector<uint8_t> parameters;
    vsk::UniquePtr<ASN1_TYPE> type(ASN1_TYPE_new());
    if (!type) return false;
    // If OpenSSL cannot encode parameters, they stay empty. The check below then accepts that only
    // when the IV length is zero.
    if (EVP_CIPHER_param_to_asn1(context.get(), type.get()) > 0) {
        int n = i2d_ASN1_TYPE(type.get(), nullptr);
        if (n <= 0) return false;
        parameters.resize(static_cast<size_t>(n));
        unsigned char* p = parameters.data();
        if (i2d_ASN1_TYPE(type.get(), &p) != n) return false;
    }
    const size_t iv = static_cast<size_t>(ivLength);
    // The IV must be the trailing bytes of the parameters, so that each call can swap the marker
    // for a fresh IV without re-encoding.
    if (parameters.size() < iv || std::memcmp(parameters.data() + parameters.size() - iv, marker, iv) != 0) {
        return false;  // the IV cannot be expressed as parameters
    }

    // SEQUENCE { OID, parameters }. The parameters are already a complete DER element, so they are
    // added as they are.
    const size_t body = elementSize(oidLength) + parameters.size();
    m_algorithmIdentifier.resize(elementSize(body));
    TokenWriter out(m_algorithmIdentifier.data(), m_algorithmIdentifier.size());
    putHeader(out, kTagSequence, body);
    putHeader(out, kTagOid, oidLength);
    out.writeBytes(oid, oidLength);
    if (!out.writeBytes(parameters.data(), parameters.size())) return false;
    // Set last, so the cache marks a cipher only after its identifier has been written in full.
    m_ivLength = iv;
    m_algorithmCipher = cipher;
    return true;
}

// Builds the whole EncryptedData into der in one pass: sizes first, then bytes, then encryption in
// place at the reserved spot. context is reused: the action's own is re-initialised on every call,
// while a caller's is left ready to go on.
int32_t PersistentCSKEncryptAction::_makeEncryptedData(const CskEntry& csk, const uint8_t* data, size_t length,
                                                       EVP_CIPHER_CTX* context, std::vector<uint8_t>& der,
                                                       char** errorDocument) {
    // The store hands out OpenSSL's built-in cipher objects; the table's
    // fetched one spares each initialisation a provider lookup.
    const EVP_CIPHER* cipher = CipherTable::fetched(csk.cipher());
    if (!cipher || !context) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);

    // A block size below 1 is treated as 8, both for the random prefix and for the IV draw.
    const int cipherBlockSize = EVP_CIPHER_get_block_size(cipher);
    const size_t blockSize = cipherBlockSize < 1 ? 8 : static_cast<size_t>(cipherBlockSize);
    // Larger sizes would overflow the head and random buffers, which are sized from kMaxBlockSize.
    if (blockSize > kMaxBlockSize)
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    // Keeps every length below 2^31, so the int casts for OpenSSL hold. For example, 16-byte
    // blocks give a limit of 2147483647 − 160 = 2147483487. The data plus the header plus 16 must
    // stay below that.
    const uint64_t limit = 0x7FFFFFFFull - 10 * blockSize;
    if (length >= limit || limit <= kBlockHeaderLength + blockSize + length) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    // Header, then blockSize random bytes, then the data. The decryptor reads the random count
    // back from the header's index-6 byte.
    const size_t plainLength = kBlockHeaderLength + blockSize + length;
    // Block ciphers always add padding of one to a full block. For example, 40 plain bytes with
    // 16-byte blocks give 48, and 48 give 64. Stream ciphers keep the length as it is.
    const size_t cipherLength =
        cipherBlockSize > 1 ? (plainLength / cipherBlockSize + 1) * static_cast<size_t>(cipherBlockSize) : plainLength;

    if (!_prepareAlgorithmIdentifier(cipher)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncodeFailed), errorDocument);
    }

    // The block's header and random bytes, then the IV, from one draw.
    uint8_t head[kBlockHeaderLength + kMaxBlockSize] = {0x00, 0x56, 0x53, 0x4B, 0x00, 0x01,
                                                       static_cast<uint8_t>(blockSize)};
    uint8_t iv[kMaxBlockSize + 1];
    // The head array holds the header bytes (index 5 is version 1, index 6 the random count) and
    // then the random prefix. One draw of 2 × blockSize bytes supplies the prefix and then the IV.
    try {
        uint8_t random[2 * kMaxBlockSize];
        _randomBytes(random, 2 * blockSize);
        std::memcpy(head + kBlockHeaderLength, random, blockSize);
        std::memcpy(iv, random + blockSize, blockSize);
    } catch (...) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }

    // Written in clear at the start of the content, so that the decryptor can find the CSK before
    // decrypting.
    const std::string& digest = csk.identifier();
    // Sizes are worked out from the inside out, so that each header can be written once with its
    // final length.
    const size_t contentLength = digest.size() + cipherLength;
    const size_t infoLength = elementSize(sizeof kOidData) + m_algorithmIdentifier.size() + elementSize(contentLength);
    // The 3 bytes are the version INTEGER 02 01 00 written below.
    const size_t encryptedDataLength = 3 + elementSize(infoLength);
    const size_t wrapperLength = elementSize(encryptedDataLength);
    const size_t outerLength = elementSize(sizeof kOidEncryptedData) + elementSize(wrapperLength);

    der.resize(elementSize(outerLength));
    TokenWriter out(der.data(), der.size());
    putHeader(out, kTagSequence, outerLength);
    putHeader(out, kTagOid, sizeof kOidEncryptedData);
    out.writeBytes(kOidEncryptedData, sizeof kOidEncryptedData);
    putHeader(out, kTagExplicit0, wrapperLength);
    putHeader(out, kTagSequence, encryptedDataLength);
    // Version 0, written as a whole element.
    out.writeByte(kTagInteger);
    out.writeByte(1);
    out.writeByte(0);
    putHeader(out, kTagSequence, infoLength);
    // OpenSSL will not encode an undefined object; pkcs7-data stands in the
    // content type, as in OpenSSL's own EncryptedData.
    putHeader(out, kTagOid, sizeof kOidData);
    out.writeBytes(kOidData, sizeof kOidData);
    // The identifier's parameters end in the IV, where it holds a marker.
    out.writeBytes(m_algorithmIdentifier.data(), m_algorithmIdentifier.size() - m_ivLength);
    out.writeBytes(iv, m_ivLength);
    putHeader(out, kTagImplicit0, contentLength);
    out.writeBytes(digest.data(), digest.size());
    // The ciphertext is encrypted straight into der at this spot. A null result means the sizes
    // did not add up, and nothing has been encrypted yet.
    uint8_t* p = out.reserve(cipherLength);
    if (!p) {
        OPENSSL_cleanse(head, sizeof head);
        der.clear();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }

    int first = 0, second = 0, last = 0;
    // The header and random prefix are encrypted first, then the data, then the padding. The total
    // must come to the predicted cipherLength, or the DER lengths would be wrong. Empty data skips
    // the middle update.
    bool ok = EVP_EncryptInit_ex2(context, cipherToSet(context, cipher), csk.key(), iv, nullptr) == 1 &&
              EVP_EncryptUpdate(context, p, &first, head, static_cast<int>(kBlockHeaderLength + blockSize)) == 1 &&
              (length == 0 || EVP_EncryptUpdate(context, p + first, &second, data, static_cast<int>(length)) == 1) &&
              EVP_EncryptFinal_ex(context, p + first + second, &last) == 1 &&
              static_cast<size_t>(first) + second + last == cipherLength;
    // The plaintext header and random prefix are wiped whether or not encryption succeeded.
    OPENSSL_cleanse(head, sizeof head);
    // A caller's context goes on under the same key and IV (the stream
    // action); the action's own is initialised afresh on every call.
    if (ok && context != m_context.get()) ok = EVP_EncryptInit_ex2(context, nullptr, csk.key(), iv, nullptr) == 1;
    if (!ok) {
        der.clear();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    return VSK_S_OK;
}

// Shared by protect and any caller that brings its own context. The result is left in m_work,
// whose capacity is reused across calls.
int32_t PersistentCSKEncryptAction::_encryptWithCSK(const std::string& location, const std::string& outputFilename,
                                                    ProviderBuffer* input, ProviderBuffer* output,
                                                    EVP_CIPHER_CTX* context, char** errorDocument) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;
    if (location.empty()) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoDataLocation), errorDocument);

    // The current CSK is taken on each call, so a rotated key is used from the next protect
    // onwards.
    vsk::Result<std::shared_ptr<const CskEntry>> current = certManager().getCSK();
    if (!current) return reportError(VSK_E_CRYPTO, current.message(), errorDocument);
    const std::shared_ptr<const CskEntry> csk = std::move(current);

    const bool toFile = equals(location, "file");
    std::vector<uint8_t> fileData;
    const uint8_t* data = input->data;
    size_t length = static_cast<size_t>(input->length);
    // In file mode the input holds the name of the file to encrypt, and the result is written to
    // fileOutput.
    if (toFile) {
        if (outputFilename.empty())
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoOutputFile), errorDocument);
        if (isEmpty(input))
            return reportError(VSK_E_INVALID_DATA, CCryptoMessage(vsk::msg::kNoInputFile), errorDocument);
        int32_t status = _readInputFile(bytesAsText(input), fileData, true, errorDocument);
        if (status < 0) return status;
        data = fileData.data();
        length = fileData.size();
    } else if (!equals(location, "memory")) {
        // A location other than file or memory fails without an error document.
        return VSK_E_FAIL;
    } else if (!data) {
        // Null data in memory mode encrypts an empty input whatever length was given.
        length = 0;
    }

    int32_t status = _makeEncryptedData(*csk, data, length, context, m_work, errorDocument);
    if (status < 0) return status;
    // The DER is written to the output file, and the host gets the file name back.
    if (toFile) return _writeOutputFile(outputFilename, m_work.data(), m_work.size(), output, errorDocument);
    return returnToHost(m_work.data(), m_work.size(), output, errorDocument);
}

// Decrypts a CSKEncrypt result, from memory or from the file named by the input, and returns the
// plaintext after its header. The plaintext is left in m_work.
int32_t PersistentCSKEncryptAction::_decryptWithCSK(const std::string& location, const std::string& outputFilename,
                                                    ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;
    if (location.empty()) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoDataLocation), errorDocument);

    const bool toFile = equals(location, "file");
    std::vector<uint8_t> fileData;
    const uint8_t* der = input->data;
    // A null pointer is read as empty, so parsing below fails instead of reading through it.
    size_t derLength = der ? static_cast<size_t>(input->length) : 0;
    if (toFile) {
        if (outputFilename.empty())
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoOutputFile), errorDocument);
        // An empty input gives an empty file name, which the read reports as a failure.
        int32_t status = _readInputFile(isEmpty(input) ? std::string() : bytesAsText(input), fileData, false,
                                        errorDocument);
        if (status < 0) return status;
        der = fileData.data();
        derLength = fileData.size();
    } else if (!equals(location, "memory")) {
        return VSK_E_FAIL;
    }

    Parsed parsed;
    const EVP_CIPHER* named = nullptr;
    const uint8_t* iv = nullptr;
    uint32_t rc2Bits = 0;
    // Any structural fault, an algorithm OID the table does not know, or parameters that do not
    // fit that cipher all give the same not-EncryptedData report.
    if (!parseEncryptedData(der, derLength, parsed) ||
        !(named = CipherTable::cipherByObject(parsed.algorithm.content, parsed.algorithm.length)) ||
        !readParameters(parsed.parameters, named, iv, rc2Bits)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNotEncryptedData), errorDocument);
    }

    // Identifiers in this store are all SHA-1 digests.
    const size_t digestLength = CskEntry::kIdentifierLength;
    // Content too short to hold an identifier cannot name any CSK.
    if (parsed.content.length < digestLength) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnknownCsk), errorDocument);
    }
    // Points into the DER buffer. The lookup below uses it before the buffer changes.
    const std::string_view digest(reinterpret_cast<const char*>(parsed.content.content), digestLength);
    // Repeated decrypts under the same CSK reuse the last lookup and its fetched cipher.
    if (!m_lastCSK || m_lastCSK->identifier() != digest) {
        // Cleared first, so that a failed lookup leaves no CSK from an earlier call matched to
        // this identifier.
        m_lastCSK.reset();
        m_lastCSK = certManager().getCSK(digest);
        m_lastCSKCipher = m_lastCSK ? CipherTable::fetched(m_lastCSK->cipher()) : nullptr;
        m_lastCSKType = m_lastCSKCipher ? EVP_CIPHER_get_type(m_lastCSKCipher) : NID_undef;
    }
    if (!m_lastCSK) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnknownCsk), errorDocument);
    const CskEntry* csk = m_lastCSK.get();

    // The CSK's own cipher decrypts (so a 40-bit key gets its export
    // variant); it must be the one the DER names.
    const EVP_CIPHER* cipher = m_lastCSKCipher;
    EVP_CIPHER_CTX* context = m_context.get();
    // The CSK's cipher type must equal the NID of the cipher the DER names. For RC2 the declared
    // bits must also match, so version 58 (128 bits) needs a 16-byte key.
    if (!cipher || !context || m_lastCSKType != EVP_CIPHER_get_nid(named) ||
        (rc2Bits && rc2Bits != static_cast<uint32_t>(EVP_CIPHER_get_key_length(cipher)) * 8)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);
    }

    const uint8_t* ciphertext = parsed.content.content + digestLength;
    const size_t cipherLength = parsed.content.length - digestLength;
    const int blockSize = EVP_CIPHER_get_block_size(cipher);
    // Keeps the length within an int for EVP_DecryptUpdate, with room for two blocks.
    if (cipherLength > static_cast<size_t>(0x7FFFFFFF - 2 * EVP_MAX_BLOCK_LENGTH)) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);
    }
    // One extra block of space, because the update and the final step can together write up to one
    // block beyond the ciphertext length.
    m_work.resize(cipherLength + static_cast<size_t>(blockSize > 0 ? blockSize : 1));
    uint8_t* plain = m_work.data();
    int produced = 0, last = 0;
    // cipherToSet keeps the cipher already set in the context. An IV of null is passed for ciphers
    // without one.
    bool ok = EVP_DecryptInit_ex2(context, cipherToSet(context, cipher), csk->key(), iv, nullptr) == 1 &&
              (cipherLength == 0 ||
               EVP_DecryptUpdate(context, plain, &produced, ciphertext, static_cast<int>(cipherLength)) == 1) &&
              EVP_DecryptFinal_ex(context, plain + produced, &last) == 1;
    const size_t plainLength = ok ? static_cast<size_t>(produced) + static_cast<size_t>(last) : 0;
    if (!ok) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);

    // The first five header bytes, which the encryptor writes at the start of head.
    static const uint8_t kMagic[5] = {0x00, 0x56, 0x53, 0x4B, 0x00};
    // Checks the header in full before the skip is computed: the fixed bytes, version 0 or 1, a
    // random count from 1 to 31, and a length that covers the header plus the random prefix.
    if (plainLength < kBlockHeaderLength || std::memcmp(plain, kMagic, sizeof kMagic) != 0 || plain[5] >= 2 ||
        plain[6] < 1 || plain[6] > kMaxBlockSize || plainLength < kBlockHeaderLength + plain[6]) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kBadTokenLayout), errorDocument);
    }
    // The header and the random prefix are dropped. Only the data that followed them is returned.
    const size_t skip = kBlockHeaderLength + plain[6];
    // In file mode the plaintext goes to fileOutput, and the host gets the file name.
    if (toFile) return _writeOutputFile(outputFilename, plain + skip, plainLength - skip, output, errorDocument);
    return returnToHost(plain + skip, plainLength - skip, output, errorDocument);
}
