#include "keys/CSKStoreReader.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

#include "keys/VSKCryptoCskFmFile.h"
#include "logging/VSKLog.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXFmDir.h"
#include "platform/DUXLockFile.h"
#include "core/ProviderConfiguration.h"
#include "codec/VSKBase64.h"
#include "codec/VSKRandom.h"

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

namespace {

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

CSKStoreReader::FileIdentity CSKStoreReader::identityOf(const struct stat* st) {
    FileIdentity id;
    if (st) {
        id.exists = true;
        id.device = st->st_dev;
        id.inode = st->st_ino;
        id.size = st->st_size;
        id.mtimeNs = nanoseconds(st->st_mtim);
        id.ctimeNs = nanoseconds(st->st_ctim);
    }
    return id;
}

CSKStoreReader::FileIdentity CSKStoreReader::identityOf(int fd) {
    struct stat st {};
    return identityOf(fd >= 0 && ::fstat(fd, &st) == 0 ? &st : nullptr);
}

CSKStoreReader::FileIdentity CSKStoreReader::identityOf(const std::string& path) {
    struct stat st {};
    return identityOf(::stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

void CSKStoreReader::_readFileKeys(VSKCryptoCskFmFile& file, FileKeys& out) {
    // The block reader fills the store's own map; it is lent to this file.
    struct Swap {
        CSKStoreReader& store;
        FileKeys& keys;
        Swap(CSKStoreReader& s, FileKeys& k) : store(s), keys(k) {
            std::swap(store.m_map, keys.map);
            std::swap(store.m_current, keys.current);
        }
        ~Swap() {
            std::swap(store.m_map, keys.map);
            std::swap(store.m_current, keys.current);
        }
    } swap(*this, out);

    CCryptoMessage saved = getLastErrorMessage();
    for (;;) {
        std::unique_ptr<CskEntry> entry;
        int32_t status = _readNextBlock(file, entry);
        if (status == kEndOfFile) {
            out.status = m_map.empty() ? kCrypto : kEndOfFile;
            out.noBlocks = m_map.empty() && !file.hadReadError();
            if (m_map.empty()) out.error = CCryptoMessage(kMsgBadStoreFile);
            break;
        }
        if (status != kOk) {
            out.status = kCrypto;
            out.error = getLastErrorMessage();
            char c;
            out.cutShort = !file.hadReadError() && file.readByte(c) == 0;
            break;
        }
        std::shared_ptr<const CskEntry> kept = _insertLoaded(std::move(entry));
        if (!m_current) m_current = kept;
    }
    setLastErrorMessage(saved);
}

void CSKStoreReader::_readStoreLocked(VSKCryptoCskFmFile& file, FileKeys& out, BackupState& backup) {
    out = FileKeys();
    backup = BackupState();
    if (file.isOpen()) {
        _readFileKeys(file, out);
    } else {
        out.status = kCrypto;
        out.noBlocks = true;
        out.error = CCryptoMessage(kMsgCannotOpen).add(m_fileName);
    }

    VSKCryptoCskFmFile copy;
    if (!copy.open(getBackupFileName(), DUXFmFile::OpenExisting, DUXFmFile::Read)) return;
    FileKeys old;
    _readFileKeys(copy, old);
    backup.present = true;
    backup.complete = old.status == kEndOfFile || old.cutShort;
    for (const auto& item : old.map) backup.ids.push_back(item.first);

    // An older build kept the previous content there while it rewrote the
    // store in place, new current key first. Its keys are taken only where
    // the copy is that previous content: it holds every key of a readable
    // store but the store's current one, or the store cannot be read and the
    // copy reads cleanly to its end. A copy cut short or out of step with the
    // store is left alone.
    bool adds = false;
    for (const auto& item : old.map) adds = adds || out.map.count(item.first) == 0;
    if (!adds) return;
    bool usable = false;
    if (out.status == kEndOfFile) {
        usable = old.status == kEndOfFile || old.cutShort;
        for (const auto& item : out.map) {
            if (item.second == out.current) continue;
            if (old.map.count(item.first) == 0) usable = false;
        }
    } else {
        usable = old.status == kEndOfFile;
    }
    if (!usable) {
        trace(vsklog::kAuditPersistent, kNameStore,
              "CSKStoreReader: the copy '" + getBackupFileName() +
                  "' left by an interrupted save does not match the CSK store; it is not used.");
        return;
    }
    for (auto& item : old.map) out.map.emplace(item.first, item.second);
    if (out.status != kEndOfFile) {
        // The store's own first block may be the new current key of the
        // interrupted save; otherwise the copy's is.
        if (!out.current) out.current = old.current;
        out.status = kEndOfFile;
        out.noBlocks = false;
        out.error = CCryptoMessage();
    }
}

int32_t CSKStoreReader::_loadCSK() {
    setLastErrorMessage(CCryptoMessage());
    ERR_clear_error();
    // The store is replaced by rename, so every open sees a complete file;
    // the shared lock also keeps a leftover copy from being removed while
    // it is read. Without a lock file (a folder this process cannot write)
    // the store is read all the same.
    DUXLockFile lock(getLockFileName());
    lock.readLock();
    VSKCryptoCskFmFile file;
    if (!file.open(m_fileName, DUXFmFile::OpenExisting, DUXFmFile::Read)) {
        m_loadedIdentity = identityOf(m_fileName);
        m_haveLoadedIdentity = true;
        setLastErrorMessage(CCryptoMessage(kMsgCannotOpen).add(m_fileName));
        return kCrypto;
    }
    m_loadedIdentity = identityOf(file.fd());
    m_haveLoadedIdentity = true;
    FileKeys keys;
    BackupState backup;
    _readStoreLocked(file, keys, backup);
    lock.unlock();
    file.close();

    if (keys.status == kEndOfFile) {
        m_map = std::move(keys.map);
        m_current = std::move(keys.current);
        return kEndOfFile;
    }
    // A damaged or half-read file does not take away the keys this process
    // holds: every protect and verify would fail until the file is mended.
    for (auto& item : keys.map) m_map.emplace(item.first, item.second);
    if (!m_current) m_current = keys.current;
    setLastErrorMessage(keys.error);
    return keys.status;
}

int32_t CSKStoreReader::_reloadIfChanged() {
    FileIdentity now = identityOf(m_fileName);
    if (m_haveLoadedIdentity && now == m_loadedIdentity) return 0;
    auto wait = m_nextReload - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(wait);
    m_nextReload = std::chrono::steady_clock::now() + kReloadInterval;  // until it proves useful
    return _loadCSK() < 0 ? kCrypto : 1;
}

int32_t CSKStoreReader::_mergeStoreLocked(VSKCryptoCskFmFile& file, BackupState& backup) {
    FileKeys keys;
    _readStoreLocked(file, keys, backup);
    if (keys.status != kEndOfFile && !keys.noBlocks) {
        setLastErrorMessage(keys.error);
        return kCrypto;
    }
    bool fileCurrentIsNew = keys.current && m_map.count(keys.current->identifier()) == 0;
    for (auto& item : keys.map) m_map.emplace(item.first, item.second);
    // Another process made this key current after our last load: it stays
    // current unless ours is newer, so a rotation elsewhere is not undone.
    if (keys.current && fileCurrentIsNew &&
        (!m_current || keys.current->creationTimeT() >= m_current->creationTimeT())) {
        m_current = keys.current;
    }
    return kOk;
}

void CSKStoreReader::_removeStaleTemporaries() {
    const std::string prefix = getTemporaryPrefix();
    size_t slash = prefix.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : prefix.substr(0, slash == 0 ? 1 : slash);
    const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    for (const std::string& name : DUXFmDir::readDir(directory)) {
        if (name.size() != namePrefix.size() + 6 || name.compare(0, namePrefix.size(), namePrefix) != 0) continue;
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
}

int32_t CSKStoreReader::_rewriteStoreLocked(const BackupState& backup, bool createOnly) {
    auto failed = [&](int step) {
        const std::string text = std::to_string(step) + ". An error occurred when attempting to save the C++ CSK store.";
        if (step == 1) logFailure(vsklog::kAudit, text.c_str(), kNameStore, "CSKStoreReader");
        else trace(vsklog::kAuditPersistent, kNameStore, text);
        internalLog(step == 1 ? vsklog::kAudit : vsklog::kAuditPersistent,
                    ("Called by CSKStoreReader::_storeCSK - " + text).c_str());
        return kCrypto;
    };
    // Without a current CSK there is nothing to put first: the file is left
    // as it is rather than emptied.
    if (!m_current) return failed(1);

    VSKCryptoCskFmFile temp;
    if (!temp.createTemporary(getTemporaryPrefix())) return failed(1);
    struct Cleanup {
        VSKCryptoCskFmFile& file;
        bool keep = false;
        ~Cleanup() {
            if (keep) return;
            std::string name = file.path();
            file.close();
            ::unlink(name.c_str());
        }
    } cleanup{temp};

    // The new file takes over the store's owner and mode where it may.
    struct stat old {};
    if (::stat(m_fileName.c_str(), &old) == 0) {
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
            // another account's store: it stays ours, as the old file was
        }
        ::fchmod(temp.fd(), old.st_mode & 07777);
    }

    if (_writeCSKToFile(temp, m_current.get()) != kOk) return failed(1);
    for (const auto& item : m_map) {
        if (!item.second || item.second == m_current) continue;
        if (_writeCSKToFile(temp, item.second.get()) != kOk) return failed(2);
    }
    if (!temp.flush()) return failed(2);
    FileIdentity written = identityOf(temp.fd());
    const std::string tempName = temp.path();
    temp.close();

    if (createOnly) {
        // A store that appeared meanwhile (a process of an older build does
        // not take our lock) is never replaced.
        if (::link(tempName.c_str(), m_fileName.c_str()) != 0) {
            if (errno == EEXIST) return kCrypto;
            struct stat st {};
            if (::lstat(m_fileName.c_str(), &st) == 0 || ::rename(tempName.c_str(), m_fileName.c_str()) != 0) {
                return kCrypto;
            }
        } else {
            ::unlink(tempName.c_str());
        }
    } else if (::rename(tempName.c_str(), m_fileName.c_str()) != 0) {
        return failed(2);
    }
    cleanup.keep = true;
    size_t slash = m_fileName.rfind('/');
    DUXFmFile::syncDirectory(slash == std::string::npos ? "." : m_fileName.substr(0, slash == 0 ? 1 : slash));
    m_loadedIdentity = written;
    m_haveLoadedIdentity = true;

    // The copy of an interrupted save of an older build goes once the store
    // holds every key it held.
    if (backup.present && backup.complete) {
        bool covered = true;
        for (const auto& id : backup.ids) covered = covered && m_map.count(id) != 0;
        if (covered) ::unlink(getBackupFileName().c_str());
    }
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

    DUXLockFile lock(getLockFileName());
    if (!lock.lock()) {
        trace(vsklog::kAudit, kNameStore, "Unable to open CSK store filename when attempting to store a new CSK.");
        return kCrypto;
    }
    _removeStaleTemporaries();
    VSKCryptoCskFmFile file;
    if (!file.open(m_fileName, DUXFmFile::OpenExisting, DUXFmFile::Read) && file.getLastErrorNumber() != ENOENT) {
        trace(vsklog::kAudit, kNameStore, "Unable to open CSK store filename when attempting to store a new CSK.");
        return kCrypto;
    }
    // Keys other processes added since our last load are kept; a file that
    // holds something unreadable is left as it is.
    BackupState backup;
    int32_t status = _mergeStoreLocked(file, backup);
    file.close();
    if (status != kOk) {
        trace(vsklog::kAudit, kNameStore, "Unable to open CSK store filename when attempting to store a new CSK.");
        return status;
    }
    return _rewriteStoreLocked(backup);
}

// --- Content manager ---------------------------------------------------------

int32_t CSKStoreReader::_requestRemoteCSK(std::string_view /*id*/) {
    if (m_cmURIs.empty()) return kCrypto;
    // No transport to the content manager in this build: the first URI is
    // reported as the one that did not answer.
    setLastErrorMessage(CCryptoMessage(kMsgRemoteFailed).add(m_cmURIs.front()));
    return kCrypto;
}

int32_t CSKStoreReader::_requestUnknownCSK(std::string_view id) { return _requestRemoteCSK(id); }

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
            // Unknown ids cost an attacker nothing: the file is read again
            // only when it changed, and not more often than kReloadInterval.
            int32_t reload = _reloadIfChanged();
            if (reload == 0) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-csk keystore unchanged since it was loaded");
            } else if (reload < 0) {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
                trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-error reloading the csk keystore");
            } else {
                trace(vsklog::kAuditPersistent, kNameGetCSKById,
                      "CSKStoreReader::getCSK()-reloading csk keystore in case of rollover");
                found = m_map.find(id);
                if (found == m_map.end()) {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById,
                          "CSKStoreReader::getCSK()-cannot find csk in reloaded keystore");
                } else if (!found->second) {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-NULL CSK");
                } else {
                    trace(vsklog::kAuditPersistent, kNameGetCSKById, "CSKStoreReader::getCSK()-found with find call");
                    m_nextReload = {};  // a rollover: the next one need not wait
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
        if (_requestUnknownCSK(id) != kOk) {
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
        if (_requestUnknownCSK(id) != kOk) {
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
