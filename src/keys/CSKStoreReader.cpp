#include "keys/CSKStoreReader.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "keys/VSKCryptoCskFmFile.h"
#include "logging/VSKLog.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXFileLockRW.h"
#include "provider/ProviderConfiguration.h"
#include "tokens/VSKBase64.h"
#include "tokens/VSKRandom.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = -1;
constexpr int32_t kCrypto = -13;

constexpr uint32_t kMsgUnknownCipher = 0x9573E8C7;
constexpr uint32_t kMsgBadStoreFile = 0x95770866;
constexpr uint32_t kMsgCannotDecrypt = 0x957B65E2;
constexpr uint32_t kMsgCannotOpen = 0x957888F5;
constexpr uint32_t kMsgRemoteFailed = 0x95777FFB;

constexpr uint8_t kFormatByte = 0x01;
constexpr size_t kSaltLength = 24;
constexpr int kV3Iterations = 100;
constexpr size_t kV3KeyMaterial = 32;
constexpr size_t kV3KeyLength = 24;
constexpr size_t kV4KeyLength = 16;
constexpr size_t kLineBuffer = 1024;  // a line is at most 1023 bytes
constexpr size_t kBeginLength = 24;
constexpr size_t kEndLength = 22;

const char kBeginV4[] = "-----BEGIN CSK V4.0-----";
const char kBeginV3[] = "-----BEGIN CSK V3.0-----";
const char kEndV4[] = "-----END CSK V4.0-----";
const char kEndV3[] = "-----END CSK V3.0-----";

const char kNameGetCSK[] = "CSKStoreReader::getCSK";
const char kNameGetCSKById[] = "CSKStoreReader::getCSK()";
const char kNameInit[] = "CSKStoreReader::init";
const char kNameStore[] = "CSKStoreReader::_storeCSK";
const char kNameGetCipher[] = "CSKStoreReader::getCSKCipher";

const char kStoreFailedText[] = "Call to CSKStoreReader::_storeCSK() failed.";

void trace(int index, const char* name, const std::string& text) { logDebugNamed(index, text.c_str(), name); }

bool tracing(int index) { return vsklog::isLogging(index, vsklog::kLevelDebug); }

std::string idText(std::string_view id) {
    return VSKBase64::encode(reinterpret_cast<const uint8_t*>(id.data()), id.size());
}

void wipe(ASN1_STRING* s) {
    if (s && ASN1_STRING_length(s) > 0) {
        OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(s)),
                        static_cast<size_t>(ASN1_STRING_length(s)));
    }
}

// The sequence of the encoded entry; its octet string holds the key, which is
// wiped before the memory goes back.
struct AsnSequenceDeleter {
    void operator()(STACK_OF(ASN1_TYPE) * sequence) const {
        for (int i = 0; i < sk_ASN1_TYPE_num(sequence); ++i) {
            ASN1_TYPE* element = sk_ASN1_TYPE_value(sequence, i);
            if (element && element->type == V_ASN1_OCTET_STRING && element->value.octet_string) {
                wipe(element->value.octet_string);
            }
        }
        sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
    }
};
using AsnSequencePtr = std::unique_ptr<STACK_OF(ASN1_TYPE), AsnSequenceDeleter>;

struct AsnTypeDeleter {
    void operator()(ASN1_TYPE* t) const { ASN1_TYPE_free(t); }
};
using AsnTypePtr = std::unique_ptr<ASN1_TYPE, AsnTypeDeleter>;

struct DerDeleter {
    size_t length;
    void operator()(unsigned char* p) const {
        OPENSSL_cleanse(p, length);
        OPENSSL_free(p);
    }
};

bool pushElement(STACK_OF(ASN1_TYPE) * sequence, int type, void* value) {
    AsnTypePtr element(ASN1_TYPE_new());
    if (!element) return false;
    ASN1_TYPE_set(element.get(), type, value);
    if (sk_ASN1_TYPE_push(sequence, element.get()) <= 0) return false;
    element.release();
    return true;
}

const EVP_CIPHER* cipherForNid(int nid, size_t keyLength) {
    switch (nid) {
        case NID_aes_128_cbc: return EVP_aes_128_cbc();
        case NID_aes_256_cbc: return EVP_aes_256_cbc();
        case NID_des_ede3_cbc: return EVP_des_ede3_cbc();
        case NID_des_cbc: return EVP_des_cbc();
        case NID_rc4: return keyLength == 16 ? EVP_rc4() : EVP_rc4_40();
        case NID_rc2_cbc: return keyLength == 16 ? EVP_rc2_cbc() : EVP_rc2_40_cbc();
        default: return nullptr;
    }
}

// One pass of a block cipher with PKCS padding.
bool runCipher(bool encrypt, const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
               size_t inLength, CskSecretBytes& out) {
    if (inLength > static_cast<size_t>(INT_MAX - 64)) return false;
    vsk::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    out.assign(inLength + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)) + 1, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in, static_cast<int>(inLength)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
    return true;
}

// Seals (encrypt) or opens the entry part of a record whose first 24 bytes
// are the salt. V3: PBKDF2-HMAC-SHA1 over the password and salt gives the
// triple-DES key and IV. V4: the first 16 bytes of SHA-256 over the password
// are the AES-128-ECB key; the salt plays no part.
bool runSeal(bool encrypt, int version, const std::string& password, const uint8_t* salt, const uint8_t* in,
             size_t inLength, CskSecretBytes& out) {
    if (password.size() > static_cast<size_t>(INT_MAX)) return false;
    if (version == 3) {
        uint8_t material[kV3KeyMaterial];
        bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                                    static_cast<int>(kSaltLength), kV3Iterations, EVP_sha1(),
                                    static_cast<int>(sizeof material), material) == 1 &&
                  runCipher(encrypt, EVP_des_ede3_cbc(), material, material + kV3KeyLength, in, inLength, out);
        OPENSSL_cleanse(material, sizeof material);
        return ok;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
    bool ok = runCipher(encrypt, EVP_aes_128_ecb(), digest, nullptr, in, inLength, out);
    static_assert(kV4KeyLength <= SHA256_DIGEST_LENGTH, "V4 key comes from the digest");
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

// A line ends after "\n" (kept) or after 1023 bytes. Returns its length; 0 at
// the end of the file or on a read error.
size_t readLine(VSKCryptoCskFmFile& file, char (&line)[kLineBuffer]) {
    size_t n = 0;
    char c;
    while (n < kLineBuffer - 1) {
        if (file.readByte(c) <= 0) break;
        line[n++] = c;
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

CSKStoreReader::CSKStoreReader(const std::string& fileName, const std::string& password,
                               const std::string& dispatcherURI, EncoderPtr encoder, int32_t lifetime, bool cached,
                               const std::string& productLocale, const std::string& installationId,
                               const std::vector<std::string>& cmURIs)
    : m_fileName(fileName.empty() ? fileName : DUXConfigurationUtils::resolveEffectivePath(fileName)),
      m_password(password),
      m_dispatcherURI(dispatcherURI),
      m_cmURIs(cmURIs),
      m_cached(cached),
      m_encoder(std::move(encoder)),
      m_lifetime(lifetime),
      m_productLocale(productLocale),
      m_installationId(installationId) {}

CSKStoreReader::~CSKStoreReader() {
    if (!m_password.empty()) OPENSSL_cleanse(&m_password[0], m_password.size());
}

CCryptoMessage CSKStoreReader::getLastErrorMessage() const {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_errorLock);
    return m_lastError;
}

void CSKStoreReader::setLastErrorMessage(const CCryptoMessage& message) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_errorLock);
    m_lastError = message;
}

// --- Entry encoding ---------------------------------------------------------

int32_t CSKStoreReader::_encodeCSK20(CskSecretBytes* out, const CskEntry* entry) {
    if (!out || !entry || !entry->key() || !entry->cipher() || !entry->creationTime()) return kFail;
    out->clear();
    const ASN1_OBJECT* oid = OBJ_nid2obj(EVP_CIPHER_get_type(entry->cipher()));
    if (!oid || OBJ_length(oid) == 0) return kCrypto;

    AsnSequencePtr sequence(sk_ASN1_TYPE_new_null());
    if (!sequence) return kCrypto;
    ASN1_OBJECT* oidCopy = OBJ_dup(oid);
    if (!oidCopy || !pushElement(sequence.get(), V_ASN1_OBJECT, oidCopy)) {
        ASN1_OBJECT_free(oidCopy);
        return kCrypto;
    }
    ASN1_STRING* time = ASN1_STRING_dup(entry->creationTime());
    if (!time || !pushElement(sequence.get(), V_ASN1_UTCTIME, time)) {
        ASN1_STRING_free(time);
        return kCrypto;
    }
    ASN1_OCTET_STRING* key = ASN1_OCTET_STRING_new();
    if (!key || !ASN1_OCTET_STRING_set(key, entry->key(), static_cast<int>(entry->cipherKeyLength())) ||
        !pushElement(sequence.get(), V_ASN1_OCTET_STRING, key)) {
        wipe(key);
        ASN1_OCTET_STRING_free(key);
        return kCrypto;
    }

    unsigned char* der = nullptr;
    int length = i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der);
    if (length <= 0 || !der) return kCrypto;
    std::unique_ptr<unsigned char, DerDeleter> derOwner(der, DerDeleter{static_cast<size_t>(length)});
    out->reserve(static_cast<size_t>(length) + 1);
    out->push_back(kFormatByte);
    out->insert(out->end(), der, der + length);
    return kOk;
}

int32_t CSKStoreReader::_decodeCSK20(const uint8_t* bytes, size_t length, std::unique_ptr<CskEntry>& entry) {
    entry.reset();
    if (!bytes || length < 9 || bytes[0] != kFormatByte || length - 1 > static_cast<size_t>(LONG_MAX)) {
        return kCrypto;
    }
    const unsigned char* p = bytes + 1;
    AsnSequencePtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(length - 1)));
    if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 3) return kCrypto;

    const ASN1_TYPE* first = sk_ASN1_TYPE_value(sequence.get(), 0);
    const ASN1_TYPE* second = sk_ASN1_TYPE_value(sequence.get(), 1);
    const ASN1_TYPE* third = sk_ASN1_TYPE_value(sequence.get(), 2);
    const ASN1_OBJECT* oid = first && first->type == V_ASN1_OBJECT ? first->value.object : nullptr;
    const ASN1_STRING* time = second && second->type == V_ASN1_UTCTIME ? second->value.utctime : nullptr;
    if (!third || third->type != V_ASN1_OCTET_STRING || !third->value.octet_string ||
        ASN1_STRING_length(third->value.octet_string) <= 0) {
        return kCrypto;
    }
    const ASN1_STRING* key = third->value.octet_string;
    size_t keyLength = static_cast<size_t>(ASN1_STRING_length(key));

    const EVP_CIPHER* cipher = oid ? cipherForNid(OBJ_obj2nid(oid), keyLength) : nullptr;
    if (!cipher) {
        char dotted[513] = "";
        if (oid) OBJ_obj2txt(dotted, sizeof dotted, oid, 1);
        setLastErrorMessage(CCryptoMessage(kMsgUnknownCipher).add(dotted));
        return kCrypto;
    }
    // Without a creation time the expiry rule cannot be applied.
    if (!time) return kCrypto;
    vsk::UniquePtr<ASN1_STRING> timeCopy(ASN1_STRING_dup(time));
    if (!timeCopy) return kCrypto;
    entry = CskEntry::create(ASN1_STRING_get0_data(key), keyLength, std::move(timeCopy), cipher);
    return entry ? kOk : kCrypto;
}

// --- Blocks -----------------------------------------------------------------

int32_t CSKStoreReader::_writeCSKToFile(VSKCryptoCskFmFile& file, const CskEntry* entry) {
    return _writeCSKToFile(file, entry, ProviderConfiguration::isFipsEnabled() ? 4 : 3);
}

int32_t CSKStoreReader::_writeCSKToFile(VSKCryptoCskFmFile& file, const CskEntry* entry, int version) {
    try {
        if (version != 3 && version != 4) return kCrypto;
        CskSecretBytes encoded;
        if (_encodeCSK20(&encoded, entry) != kOk) return kCrypto;
        uint8_t salt[kSaltLength];
        VSKRandom::bytes(salt, sizeof salt);
        CskSecretBytes ciphertext;
        if (!runSeal(true, version, m_password, salt, encoded.data(), encoded.size(), ciphertext)) return kCrypto;
        std::vector<uint8_t> record(salt, salt + sizeof salt);
        record.insert(record.end(), ciphertext.begin(), ciphertext.end());
        const std::string body = VSKBase64::encode(record);

        const char* begin = version == 4 ? kBeginV4 : kBeginV3;
        const char* end = version == 4 ? kEndV4 : kEndV3;
        const struct {
            const char* data;
            size_t length;
            const char* failure;
        } writes[] = {
            {begin, std::strlen(begin),
             "CSKStoreReader::_writeCSKToFile - Error! 1. No permission to write the C CSK file"},
            {"\n", 1, "CSKStoreReader::_writeCSKToFile - Error! 2. No permission to write the C CSK file"},
            {body.data(), body.size(),
             "CSKStoreReader::_writeCSKToFile - Error! 3. No permission to write the C CSK file"},
            {"\n", 1, "CSKStoreReader::_writeCSKToFile - Error! 4. No permission to write the C CSK file"},
            {end, std::strlen(end), "CSKStoreReader::_writeCSKToFile - Error! 5. No permission to write the C CSK file"},
            {"\n", 1, "CSKStoreReader::_writeCSKToFile - Error! 6. No permission to write the C CSK file"},
        };
        for (const auto& w : writes) {
            if (!file.write(w.data, w.length)) {
                logDebug(vsklog::kAudit, w.failure);
                return kCrypto;
            }
        }
        return kOk;
    } catch (...) {
        return kCrypto;
    }
}

int32_t CSKStoreReader::_readNextBlock(VSKCryptoCskFmFile& file, std::unique_ptr<CskEntry>& entry) {
    entry.reset();
    char line[kLineBuffer];
    int version = 0;
    while (version == 0) {
        size_t n = readLine(file, line);
        if (n == 0) {
            if (file.hadReadError()) {
                setLastErrorMessage(CCryptoMessage(kMsgCannotOpen).add(file.path()));
                return kCrypto;
            }
            return kEndOfFile;
        }
        if (n >= kBeginLength && std::memcmp(line, kBeginV4, kBeginLength) == 0) version = 4;
        else if (n >= kBeginLength && std::memcmp(line, kBeginV3, kBeginLength) == 0) version = 3;
    }

    size_t n = readLine(file, line);
    if (n == 0 || (version == 3 && ProviderConfiguration::isFipsEnabled())) {
        setLastErrorMessage(file.hadReadError() ? CCryptoMessage(kMsgCannotOpen).add(file.path())
                                                : CCryptoMessage(kMsgBadStoreFile));
        return kCrypto;
    }
    // The last character is the line's "\n" (or, for an overlong line, a
    // character of the text: such a record then fails to open).
    std::vector<uint8_t> record;
    if (!VSKBase64::decode(line, n - 1, record) || record.size() < kSaltLength) {
        setLastErrorMessage(CCryptoMessage(kMsgBadStoreFile));
        return kCrypto;
    }
    CskSecretBytes encoded;
    if (!runSeal(false, version, m_password, record.data(), record.data() + kSaltLength,
                 record.size() - kSaltLength, encoded)) {
        setLastErrorMessage(CCryptoMessage(kMsgCannotDecrypt).add(file.path()));
        return kCrypto;
    }
    CCryptoMessage before = getLastErrorMessage();
    if (_decodeCSK20(encoded.data(), encoded.size(), entry) != kOk) {
        // An undecodable entry is a damaged file unless decoding said more.
        CCryptoMessage after = getLastErrorMessage();
        if (after.getId() == before.getId() && after.getParameters() == before.getParameters()) {
            setLastErrorMessage(CCryptoMessage(kMsgBadStoreFile));
        }
        return kCrypto;
    }

    // The block counts only when it is complete, so a half-read block adds
    // nothing to the map.
    const char* end = version == 4 ? kEndV4 : kEndV3;
    for (;;) {
        n = readLine(file, line);
        if (n == 0) {
            entry.reset();
            setLastErrorMessage(file.hadReadError() ? CCryptoMessage(kMsgCannotOpen).add(file.path())
                                                    : CCryptoMessage(kMsgBadStoreFile));
            return kCrypto;
        }
        if (n >= kEndLength && std::memcmp(line, end, kEndLength) == 0) return kOk;
    }
}

std::shared_ptr<const CskEntry> CSKStoreReader::_insertLoaded(std::unique_ptr<CskEntry> entry) {
    const std::string& id = entry->identifier();
    auto found = m_map.find(id);
    if (found != m_map.end() && found->second) return found->second;  // the first one read stays
    if (tracing(vsklog::kAuditPersistent)) {
        logDebug(vsklog::kAuditPersistent, "loading CSK with ID '" + idText(id) + "' from local CSK keystore");
    }
    std::shared_ptr<const CskEntry> shared(std::move(entry));
    m_map[shared->identifier()] = shared;
    return shared;
}

int32_t CSKStoreReader::_readNextCSKFromFile(VSKCryptoCskFmFile& file) {
    try {
        std::unique_ptr<CskEntry> entry;
        int32_t status = _readNextBlock(file, entry);
        if (status == kEndOfFile) {
            if (!m_map.empty()) return kEndOfFile;
            setLastErrorMessage(CCryptoMessage(kMsgBadStoreFile));
            return kCrypto;
        }
        if (status != kOk) return status;
        std::shared_ptr<const CskEntry> kept = _insertLoaded(std::move(entry));
        if (!m_current) m_current = kept;
        return kOk;
    } catch (...) {
        return kCrypto;
    }
}

// --- Whole file -------------------------------------------------------------

int32_t CSKStoreReader::_readStoreLocked(VSKCryptoCskFmFile& file) {
    m_map.clear();
    m_current.reset();
    int32_t status;
    while ((status = _readNextCSKFromFile(file)) == kOk) {
    }
    // A copy left by an interrupted rewrite holds what the file held before.
    VSKCryptoCskFmFile backup;
    if (backup.open(getBackupFileName(), DUXFmFile::OpenExisting, DUXFmFile::Read)) {
        int32_t backupStatus;
        while ((backupStatus = _readNextCSKFromFile(backup)) == kOk) {
        }
        if (status < 0 && backupStatus >= 0) status = backupStatus;
    }
    return status;
}

int32_t CSKStoreReader::_loadCSK() {
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    VSKCryptoCskFmFile file;
    if (!file.open(m_fileName, DUXFmFile::OpenExisting, DUXFmFile::Read)) {
        setLastErrorMessage(CCryptoMessage(kMsgCannotOpen).add(m_fileName));
        return kCrypto;
    }
    DUXFileLockRW lock(file);
    lock.readLock();
    int32_t status = _readStoreLocked(file);
    lock.unlock();
    file.close();
    return status;
}

int32_t CSKStoreReader::_mergeStoreLocked(VSKCryptoCskFmFile& file) {
    // Bad blocks are skipped here; they are not this caller's failure.
    CCryptoMessage saved = getLastErrorMessage();
    std::shared_ptr<const CskEntry> fileCurrent;
    bool fileCurrentIsNew = false;

    auto mergeFrom = [&](VSKCryptoCskFmFile& source, bool isStoreFile) -> bool {
        bool firstBlock = isStoreFile;
        for (;;) {
            std::unique_ptr<CskEntry> entry;
            int32_t status = _readNextBlock(source, entry);
            if (status == kEndOfFile) return true;
            if (status != kOk) {
                if (source.hadReadError()) return false;
                firstBlock = false;
                continue;
            }
            bool known = m_map.count(entry->identifier()) != 0;
            std::shared_ptr<const CskEntry> kept = _insertLoaded(std::move(entry));
            if (firstBlock) {
                fileCurrent = kept;
                fileCurrentIsNew = !known;
                firstBlock = false;
            }
        }
    };

    bool ok = file.rewind() && mergeFrom(file, true);
    if (ok) {
        VSKCryptoCskFmFile backup;
        if (backup.open(getBackupFileName(), DUXFmFile::OpenExisting, DUXFmFile::Read)) mergeFrom(backup, false);
    }
    setLastErrorMessage(saved);
    if (!ok) return kCrypto;

    // Another process made this key current after our last load: it stays
    // current unless ours is newer, so a rotation elsewhere is not undone.
    if (fileCurrent && fileCurrentIsNew &&
        (!m_current || fileCurrent->creationTimeT() >= m_current->creationTimeT())) {
        m_current = fileCurrent;
    }
    return kOk;
}

int32_t CSKStoreReader::_rewriteStoreLocked(VSKCryptoCskFmFile& file) {
    // Without a current CSK there is nothing to put first: the file is left
    // as it is rather than emptied.
    if (!m_current) {
        logFailure(vsklog::kAudit, "1. An error occurred when attempting to save the C++ CSK store.", kNameStore,
                   "CSKStoreReader");
        internalLog(vsklog::kAudit,
                    "Called by CSKStoreReader::_storeCSK - 1. An error occurred when attempting to save the C++ CSK "
                    "store.");
        return kCrypto;
    }

    // Keep the previous content until the new one is on disk. A copy that
    // exists already is older and complete: it is kept as it is.
    const std::string backupName = getBackupFileName();
    bool haveBackup = fileExists(backupName);
    if (!haveBackup && file.rewind()) {
        int64_t length = file.getLength();
        if (length > 0) {
            std::string old(static_cast<size_t>(length), '\0');
            int64_t n = file.readFully(&old[0], old.size());
            VSKCryptoCskFmFile backup;
            if (n == length && backup.open(backupName, DUXFmFile::CreateAlways, DUXFmFile::Write) &&
                backup.write(old.data(), old.size()) && backup.flush()) {
                haveBackup = true;
            } else {
                backup.close();
                ::unlink(backupName.c_str());
                trace(vsklog::kAuditPersistent, kNameStore,
                      "CSKStoreReader::_storeCSK: could not keep a copy of the CSK store while rewriting it.");
            }
        }
    }

    if (!file.rewind() || !file.truncate(0) || _writeCSKToFile(file, m_current.get()) != kOk) {
        logFailure(vsklog::kAudit, "1. An error occurred when attempting to save the C++ CSK store.", kNameStore,
                   "CSKStoreReader");
        internalLog(vsklog::kAudit,
                    "Called by CSKStoreReader::_storeCSK - 1. An error occurred when attempting to save the C++ CSK "
                    "store.");
        return kCrypto;
    }
    for (const auto& item : m_map) {
        if (!item.second || item.second == m_current) continue;
        if (_writeCSKToFile(file, item.second.get()) != kOk) {
            trace(vsklog::kAuditPersistent, kNameStore,
                  "2. An error occurred when attempting to save the C++ CSK store.");
            internalLog(vsklog::kAuditPersistent,
                        "Called by CSKStoreReader::_storeCSK - 2. An error occurred when attempting to save the C++ "
                        "CSK store.");
            return kCrypto;
        }
    }
    if (!file.flush()) return kCrypto;
    if (haveBackup) ::unlink(backupName.c_str());
    return kOk;
}

int32_t CSKStoreReader::_storeCSK() {
    if (!m_cached) {
        trace(vsklog::kAuditPersistent, kNameStore, "NOT storing newly obtained CSK.");
        return kOk;
    }
    size_t slash = m_fileName.rfind('/');
    if (slash == std::string::npos) {
        trace(vsklog::kAudit, kNameStore, "CSK store filename was invalid when attempting to store a new CSK.");
        return kCrypto;
    }
    if (slash > 0) ::mkdir(m_fileName.substr(0, slash).c_str(), 0700);

    VSKCryptoCskFmFile file;
    if (!file.open(m_fileName, DUXFmFile::OpenAlways, DUXFmFile::ReadWrite)) {
        trace(vsklog::kAudit, kNameStore, "Unable to open CSK store filename when attempting to store a new CSK.");
        return kCrypto;
    }
    DUXFileLockRW lock(file);
    if (!lock.lock()) {
        trace(vsklog::kAudit, kNameStore, "Unable to open CSK store filename when attempting to store a new CSK.");
        return kCrypto;
    }
    // Keys other processes added since our last load are kept.
    int32_t status = _mergeStoreLocked(file);
    if (status == kOk) {
        status = _rewriteStoreLocked(file);
    } else {
        trace(vsklog::kAudit, kNameStore, "Unable to open CSK store filename when attempting to store a new CSK.");
    }
    lock.unlock();
    file.close();
    return status;
}

// --- Content manager ---------------------------------------------------------

int32_t CSKStoreReader::_requestRemoteCSK(std::string_view /*id*/) {
    if (m_cmURIs.empty()) return kCrypto;
    // No transport to the content manager in this build: the first URI is
    // reported as the one that did not answer.
    setLastErrorMessage(CCryptoMessage(kMsgRemoteFailed).add(m_cmURIs.front()));
    return kCrypto;
}

void CSKStoreReader::_addObtainedCSK(std::string_view id, std::shared_ptr<const CskEntry> entry) {
    if (!entry) return;
    if (id.empty()) {
        m_map.insert_or_assign(entry->identifier(), entry);
        m_current = std::move(entry);
    } else {
        m_map.insert_or_assign(std::string(id), std::move(entry));
    }
}

// --- Key operations -------------------------------------------------------------

bool CSKStoreReader::_isExpired(const CskEntry& entry) const {
    // The product wraps like the 32-bit arithmetic it has always used.
    int32_t span = static_cast<int32_t>(static_cast<uint32_t>(m_lifetime) * 86400u);
    return entry.creationTimeT() < std::time(nullptr) - static_cast<time_t>(span);
}

int32_t CSKStoreReader::init() {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (m_cached && !m_current) _loadCSK();  // a failure here is not yet an error
        if (!m_current) {
            int32_t status = _requestRemoteCSK(std::string_view());
            if (status == kOk) return _storeCSK();
            trace(vsklog::kAudit, kNameInit,
                  "Could not load CSK store and requesting the current CSK from the remote CM failed.");
            return status;
        }
        return kOk;
    } catch (...) {
        return kCrypto;
    }
}

std::shared_ptr<const CskEntry> CSKStoreReader::getCSK() {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (m_current && !_isExpired(*m_current)) return m_current;
        if (m_current) {
            trace(vsklog::kAuditPersistent, kNameGetCSK, "The current CSK has expired. Asking CM for a new one.");
        }
        if (_requestRemoteCSK(std::string_view()) != kOk) {
            trace(vsklog::kAudit, kNameGetCSK,
                  "Could not load current CSK locally and failed when trying to get it from the remote CM.");
            return nullptr;
        }
        if (_storeCSK() != kOk) {
            trace(vsklog::kAudit, kNameGetCSK, kStoreFailedText);
            return nullptr;
        }
        return m_current;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<const CskEntry> CSKStoreReader::getCSK(std::string_view id) {
    try {
        const bool detail = tracing(vsklog::kAuditPersistent);
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (detail) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - looking for id " + idText(id));
        }
        auto found = m_map.find(id);
        if (found != m_map.end()) {
            if (found->second) {
                if (detail) trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - found CSK with find call");
                return found->second;
            }
            trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK() - NULL CSK");
        } else if (m_cached) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById,
                  "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
            if (_loadCSK() < 0) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-error reloading the csk keystore");
            } else {
                found = m_map.find(id);
                if (found == m_map.end()) {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById,
                          "CSKStoreReader::getCSK()-cannot find csk in reloaded keystore");
                } else if (!found->second) {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-NULL CSK");
                } else {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-found with find call");
                    return found->second;
                }
            }
        }

        if (tracing(vsklog::kAuditPersistent)) {
            trace(vsklog::kAuditPersistent, kNameGetCSKById,
                  "CSKStoreReader:getCSK - Could not load CSK with ID '" + idText(id) + "' from local CSK keystore");
            for (const auto& item : m_map) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader:getCSK knows about " + idText(item.first));
            }
        }
        if (_requestRemoteCSK(id) != kOk) {
            trace(vsklog::kAudit, kNameGetCSKById,
                  "CSKStoreReader:getCSK - Could not load CSK with ID '" + idText(id) +
                      "' locally and failed when trying to get it from the remote CM.");
            return nullptr;
        }
        if (_storeCSK() != kOk) {
            trace(vsklog::kAudit, kNameGetCSKById, kStoreFailedText);
            return nullptr;
        }
        found = m_map.find(id);
        return found == m_map.end() ? nullptr : found->second;
    } catch (...) {
        return nullptr;
    }
}

void CSKStoreReader::getCSKDigest(std::string& out) {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
    if (m_current) out = m_current->identifier();
}

const EVP_CIPHER* CSKStoreReader::getCSKCipher() {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        if (m_current) return m_current->cipher();
        if (_requestRemoteCSK(std::string_view()) != kOk) {
            trace(vsklog::kAudit, kNameGetCipher,
                  "Could not load current CSK locally and failed when trying to get it from the remote CM.");
            return nullptr;
        }
        if (_storeCSK() != kOk) {
            trace(vsklog::kAudit, kNameGetCipher, kStoreFailedText);
            return nullptr;
        }
        return m_current ? m_current->cipher() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

const EVP_CIPHER* CSKStoreReader::getCSKCipher(std::string_view id) {
    try {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        auto found = m_map.find(id);
        if (found != m_map.end() && found->second) return found->second->cipher();
        if (_requestRemoteCSK(id) != kOk) {
            trace(vsklog::kAudit, kNameGetCipher,
                  "Could not load CSK with ID '" + idText(id) +
                      "' locally and failed when trying to get it from the remote CM.");
            return nullptr;
        }
        if (_storeCSK() != kOk) {
            trace(vsklog::kAudit, kNameGetCipher, kStoreFailedText);
            return nullptr;
        }
        found = m_map.find(id);
        return found == m_map.end() || !found->second ? nullptr : found->second->cipher();
    } catch (...) {
        return nullptr;
    }
}
