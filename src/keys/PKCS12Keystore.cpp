/*
 * Loads and saves a PKCS#12 keystore file with three named slots (the CA alias, then two slots
 * under the encryption alias), per-slot histories of earlier pairs, a chain-building store and a
 * trusted store. A load checks each declared key-derivation cost against a per-load budget,
 * verifies the MAC, parses bags recursively into slots, history and stores, then attaches
 * issuer-and-serial history bags to slots. A failed load records the file stamp, so an unchanged
 * file fails again without being parsed. A save rebuilds every bag from slot histories and the
 * chain store and writes them to a locked temporary file, which is then renamed or linked into
 * place; ensureLockedAndFresh holds a separate lock file until unlock.
 */
#include "keys/PKCS12Keystore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/FailureCause.h"
#include "keys/KeyAudit.h"
#include "logging/VSKLog.h"
#include "platform/DUXFmDir.h"
#include "core/MessageIds.h"

namespace {

using SafeBagStackPtr = vsk::UniquePtr<STACK_OF(PKCS12_SAFEBAG)>;
using PKCS7StackPtr = vsk::UniquePtr<STACK_OF(PKCS7)>;
using SafeBagPtr = vsk::UniquePtr<PKCS12_SAFEBAG>;
using PKCS8Ptr = vsk::UniquePtr<PKCS8_PRIV_KEY_INFO>;
using OpenSSLStringPtr = vsk::OpenSSLMemory<char>;

// On save, the certificate safe is encrypted with the first algorithm and each shrouded key bag
// with the second. A load accepts whatever algorithms the file declares, as long as their cost
// stays within the caps below.
constexpr int kNidCertSafePbe = NID_pbe_WithSHA1And40BitRC2_CBC;
constexpr int kNidKeyBagPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
// These asserts stop the build if the linked OpenSSL gives these two algorithms numbers other than
// the ones the asserts expect.
static_assert(kNidCertSafePbe == 149, "PBE-SHA1-RC2-40");
static_assert(kNidKeyBagPbe == 146, "PBE-SHA1-3DES");

// Safe-contents bags nest; the ASN.1 decoder bounds the depth already, this
// keeps the recursion bounded whatever it accepts.
constexpr int kMaxBagDepth = 16;

// Key derivation a keystore may ask for. Files written here use 2048
// iterations, other tools some thousands to ten thousand; a count far beyond
// that only makes a load slow (a declared 2^31 keeps the thread busy for
// minutes), so it is refused before any derivation runs. At the cap the
// costliest file loads in well under a second (bench/KeystoreBench). Fuzz
// builds cap lower: under AddressSanitizer each derivation round goes
// through the sanitizer's allocator and takes ten times as long, and a fuzz
// input may take one second.
#ifdef VSK_FUZZ_BUILD
constexpr uint64_t kMaxIterations = 10000;
#else
constexpr uint64_t kMaxIterations = 100000;
#endif
// The whole budget of one load is four derivations at the cap, for example 400000 iterations
// outside fuzz builds. The MAC, every encrypted safe and every shrouded key bag draw from it, so a
// file whose individual costs are each allowed can still be refused once their sum passes the
// budget.
constexpr uint64_t kMaxIterationsPerLoad = 4 * kMaxIterations;
// This value exceeds both caps, so _chargeIterations refuses it whatever budget remains.
constexpr uint64_t kRefusedCost = UINT64_MAX;

// An explicit zero is also charged as 1. A value that does not fit an unsigned 64-bit number, for
// example a negative or a 9-byte count, becomes kRefusedCost and refuses the load.
uint64_t integerCost(const ASN1_INTEGER* value) {
    uint64_t n = 0;
    if (!value) return 1;  // absent: the default of one
    if (ASN1_INTEGER_get_uint64(&n, value) != 1) return kRefusedCost;
    return n ? n : 1;
}

// The work a password-based algorithm declares, in iterations (scrypt: N*r*p
// block mixes); 1 for parameters OpenSSL will refuse on its own.
uint64_t derivationCost(const X509_ALGOR* algorithm) {
    // With no algorithm or no parameters there is nothing to measure. The cost is 1, and any
    // refusal is left to OpenSSL when it derives the key.
    if (!algorithm || !algorithm->algorithm || !algorithm->parameter) return 1;
    const ASN1_TYPE* parameter = algorithm->parameter;
    // Any non-PBES2 algorithm is read as a PBEPARAM (salt and iteration count). A parameter that
    // does not parse as one is charged 1.
    if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
        std::unique_ptr<PBEPARAM, void (*)(PBEPARAM*)> pbe(
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameter)), PBEPARAM_free);
        return pbe ? integerCost(pbe->iter) : 1;
    }
    std::unique_ptr<PBE2PARAM, void (*)(PBE2PARAM*)> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameter)), PBE2PARAM_free);
    // PBES2 nests its key-derivation function, so the cost comes from the parameters of the key
    // function rather than from the outer algorithm.
    if (!pbe2 || !pbe2->keyfunc || !pbe2->keyfunc->algorithm || !pbe2->keyfunc->parameter) return 1;
    const ASN1_TYPE* kdfParameter = pbe2->keyfunc->parameter;
    switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
        case NID_id_pbkdf2: {
            std::unique_ptr<PBKDF2PARAM, void (*)(PBKDF2PARAM*)> kdf(
                static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdfParameter)),
                PBKDF2PARAM_free);
            return kdf ? integerCost(kdf->iter) : 1;
        }
        case NID_id_scrypt: {
            std::unique_ptr<SCRYPT_PARAMS, void (*)(SCRYPT_PARAMS*)> kdf(
                static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdfParameter)),
                SCRYPT_PARAMS_free);
            if (!kdf) return 1;
            // Each scrypt factor is checked alone before any product is formed, so nothing can
            // overflow 64 bits. The || short-circuits, so nr*p is computed only after nr is known
            // to be within the cap. Example: N=16384 and r=8 give nr=131072, above 100000, so the
            // load is refused outside fuzz builds.
            const uint64_t n = integerCost(kdf->costParameter), r = integerCost(kdf->blockSize),
                           p = integerCost(kdf->parallelizationParameter);
            if (n > kMaxIterations || r > kMaxIterations || p > kMaxIterations) return kRefusedCost;
            const uint64_t nr = n * r;
            return nr > kMaxIterations || nr * p > kMaxIterations ? kRefusedCost : nr * p;
        }
        // Any other key-derivation function is charged 1.
        default:
            return 1;
    }
}

// kFailure is the general failure code. kUnknownAlias is returned only by rolloverCert, for an
// alias that no slot carries.
constexpr int32_t kFailure = -13;
constexpr int32_t kUnknownAlias = -1;

const char* const kTrace = "PKCS12Keystore::";

// Takes an extra reference on the certificate, so the caller's pointer and the holder's pointer
// are freed independently. A null input or a failed up-ref gives null; the two overloads below
// work the same way for keys and stores.
vsk::UniquePtr<X509> share(X509* cert) {
    if (cert && X509_up_ref(cert) == 1) return vsk::UniquePtr<X509>(cert);
    return nullptr;
}

vsk::UniquePtr<EVP_PKEY> share(EVP_PKEY* key) {
    if (key && EVP_PKEY_up_ref(key) == 1) return vsk::UniquePtr<EVP_PKEY>(key);
    return nullptr;
}

vsk::UniquePtr<X509_STORE> share(X509_STORE* store) {
    if (store && X509_STORE_up_ref(store) == 1) return vsk::UniquePtr<X509_STORE>(store);
    return nullptr;
}

// Writes the entered operation to the persistent audit channel, prefixed with kTrace.
void traceEntry(const char* operation) {
    std::string text = kTrace;
    text += operation;
    logDebug(vsklog::kAuditPersistent, text);
}

// Only spaces and tabs are trimmed. An all-blank string gives an empty string.
std::string trimBlanks(const std::string& s) {
    const char* blanks = " \t";
    size_t begin = s.find_first_not_of(blanks);
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(blanks);
    return s.substr(begin, end - begin + 1);
}

// The reason of the newest OpenSSL error, for traces (never carries secrets).
std::string openSSLReason() {
    // ERR_peek_last_error reads the error without removing it, so the OpenSSL error queue stays as
    // it was for later checks.
    unsigned long code = ERR_peek_last_error();
    if (code == 0) return "no OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The SHA-1 digest of the certificate. A save writes it as the localKeyID on both bags of a pair,
// which ties each key bag to its certificate bag.
bool certificateDigest(X509* cert, unsigned char (&digest)[EVP_MAX_MD_SIZE], unsigned int& length) {
    length = 0;
    return X509_digest(cert, EVP_sha1(), digest, &length) == 1 && length > 0;
}

bool addFriendlyName(PKCS12_SAFEBAG* bag, const std::string& name) {
    if (name.size() > INT_MAX) return false;
    if (PKCS12_add_friendlyname_utf8(bag, name.c_str(), static_cast<int>(name.size())) == 1) return true;
    // Subject values are not always UTF-8 (a raw BMPString, Latin-1 text):
    // keep them byte for byte rather than fail the save.
    ERR_clear_error();
    // The ASCII variant stores the bytes as given, so a name that is not valid UTF-8 still gets
    // saved.
    return PKCS12_add_friendlyname_asc(bag, name.c_str(), static_cast<int>(name.size())) == 1;
}

}  // namespace

// The lock file is the keystore name with ".lock" appended. Either store may come out null if
// allocation fails; load and rolloverCert check for this.
PKCS12Keystore::PKCS12Keystore(const std::string& fileName, const std::string& password)
    : m_lockFileName(fileName + ".lock"),
      m_fileName(fileName),
      m_password(password),
      m_chainStore(X509_STORE_new()),
      m_trustedStore(X509_STORE_new()) {
    // Slot order matters: _findSlot returns the first match, so kEncryptionAlias always resolves
    // to slot 1.
    m_slots[0].alias = kCAAlias;
    m_slots[1].alias = kEncryptionAlias;
    // The signing slot carries the same alias as the encryption slot, so
    // every lookup resolves to the encryption slot and this one stays empty.
    m_slots[2].alias = kEncryptionAlias;
}

// The file lock is released before its file is closed. The password is wiped from memory before
// the string is freed.
PKCS12Keystore::~PKCS12Keystore() {
    m_fileLock.reset();
    m_lockFile.close();
    if (!m_password.empty()) OPENSSL_cleanse(&m_password[0], m_password.size());
}

// The stamp records the file's identity (device and inode), its size, and its modification and
// change times to the nanosecond. A replacement by rename (new inode) and a rewrite in place (new
// change time) both produce a different stamp.
PKCS12Keystore::FileStamp PKCS12Keystore::FileStamp::of(const struct stat& status) {
    FileStamp stamp;
    stamp.present = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedSeconds = status.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = status.st_mtim.tv_nsec;
    stamp.changedSeconds = status.st_ctim.tv_sec;
    stamp.changedNanoseconds = status.st_ctim.tv_nsec;
    return stamp;
}

// Absent stamps hold default field values, so two absent stamps compare equal, and an absent stamp
// never equals a present one.
bool PKCS12Keystore::FileStamp::operator==(const FileStamp& other) const {
    return present == other.present && device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds &&
           changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds;
}

// If stat fails, for example because the file is missing, the stamp comes back with present false.
PKCS12Keystore::FileStamp PKCS12Keystore::currentFileStamp() const {
    struct stat status {};
    if (::stat(m_fileName.c_str(), &status) != 0) return FileStamp();
    return FileStamp::of(status);
}

// The new instance has the same file and password but nothing loaded and no lock held.
std::unique_ptr<PKCS12Keystore> PKCS12Keystore::reopen() const {
    return std::make_unique<PKCS12Keystore>(m_fileName, m_password);
}

bool PKCS12Keystore::isLocked() const { return m_fileLock && m_fileLock->isLocked(); }

// Linear search over the three slots. The first slot whose alias matches wins.
PKCS12Keystore::Slot* PKCS12Keystore::_findSlot(const std::string& alias) {
    for (Slot& slot : m_slots) {
        if (slot.alias == alias) return &slot;
    }
    return nullptr;
}

// Builds the message from the id, adds the keystore file name as its argument, and records it as
// the current failure cause.
void PKCS12Keystore::_setLastError(uint32_t id) {
    m_lastError = CCryptoMessage(id);
    m_lastError.add(m_fileName);
    vsk::cause::note(m_lastError);
}

// Clears everything that was read from the file. The failure memory (m_failedStamp and its
// companions) and the file lock are left untouched.
void PKCS12Keystore::_resetContents() {
    m_loaded = false;
    m_loadedStamp = FileStamp();
    m_chainStore.reset(X509_STORE_new());
    m_trustedStore.reset(X509_STORE_new());
    for (Slot& slot : m_slots) {
        slot.history.clear();
        slot.cert.reset();
        slot.key.reset();
    }
    m_historyBags.clear();
}

namespace {

// The issuer as X509_NAME_oneline prints it, components trimmed and joined with ",".
std::string issuerAliasPart(const X509_NAME* issuer) {
    // Example: an issuer printed as "/C=AA/O= Ex Co /CN=CA" becomes "C=AA,O=Ex Co,CN=CA". A null
    // issuer, or a failed print, gives an empty part. The printed text is limited by the 1024-byte
    // buffer.
    char line[1024];
    line[0] = '\0';
    if (!issuer || !X509_NAME_oneline(issuer, line, sizeof line)) line[0] = '\0';
    std::string text = line;
    if (!text.empty() && text[0] == '/') text.erase(0, 1);

    std::string alias;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        std::string component = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (start > 0) alias += ',';
        alias += trimBlanks(component);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return alias;
}

// The serial as the first releases wrote it: read as a signed long (a serial
// too large for it reads as -1) and printed as an unsigned 32-bit number.
std::string cutDownSerial(const ASN1_INTEGER* serial) {
    // The error mark discards any error ASN1_INTEGER_get queues for an oversized serial, so it
    // does not leak into later error checks. Example: a serial read as -1 prints as "4294967295".
    long value = 0;
    if (serial) {
        ERR_set_mark();
        value = ASN1_INTEGER_get(serial);
        ERR_pop_to_mark();
    }
    return std::to_string(static_cast<uint32_t>(value));
}

// The whole serial in decimal; the cut-down form where that is the same
// number, so that the names of existing files stay as they are.
std::string fullSerial(const ASN1_INTEGER* serial) {
    // Serials from 0 to UINT32_MAX print as plain decimal. Larger or negative ones go through a
    // BIGNUM; for example 2^40 prints as "1099511627776". If that conversion fails, the cut-down
    // form is used.
    if (!serial) return "0";
    uint64_t value = 0;
    ERR_set_mark();
    bool small = ASN1_INTEGER_get_uint64(&value, serial) == 1 && value <= UINT32_MAX;
    ERR_pop_to_mark();
    if (small) return std::to_string(value);
    vsk::UniquePtr<BIGNUM> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    OpenSSLStringPtr text(bn ? BN_bn2dec(bn.get()) : nullptr);
    return text ? std::string(text.get()) : cutDownSerial(serial);
}

}  // namespace

// The history name of a pair has the form "issuer;serial", for example "C=AA,CN=CA;12".
std::string PKCS12Keystore::_getNormalizedIssuerSerialAlias(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
    return issuerAliasPart(issuer) + ';' + fullSerial(serial);
}

// The same name in the older serial form. It is only used to recognise pairs in files written that
// way.
std::string PKCS12Keystore::_getCutDownIssuerSerialAlias(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
    return issuerAliasPart(issuer) + ';' + cutDownSerial(serial);
}

// Replaces the in-memory contents with what the file holds now. On success it returns 0 and sets
// m_loaded and m_loadedStamp. On failure it returns kFailure (or the status of the parse) and
// leaves nothing loaded.
int32_t PKCS12Keystore::_loadKeystore() {
    traceEntry("loadKeystore");
    // Clears the previous message and the OpenSSL error queue, so an earlier error is not reported
    // against this load.
    m_lastError = CCryptoMessage();
    ERR_clear_error();
    // Contents are reset first, so every early return below leaves m_loaded false and both stores
    // empty.
    _resetContents();
    if (!m_chainStore || !m_trustedStore) {
        _setLastError(vsk::msg::kKeystoreFile);
        return kFailure;
    }

    // If the file has not changed since the last failed load, the stored status, message and trace
    // are replayed without reading or deriving anything. A replaced or touched file gets a fresh
    // attempt. A missing file gives an absent stamp, which never equals a recorded failure.
    if (m_failedStamp.present && currentFileStamp() == m_failedStamp) {
        if (m_failedTrace) logDebug(vsklog::kAuditPersistent, m_failedTrace);
        m_lastError = m_failedError;
        return m_failedStatus;
    }

    // Stale temporaries from an interrupted save are removed before the read.
    _removeStaleTemporaries();
    // The stamp comes from the file actually read, whatever replaces it meanwhile.
    FILE* opened = std::fopen(m_fileName.c_str(), "rbe");
    struct stat fileStatus {};
    // fstat runs on the open descriptor, so the stamp describes the bytes being read. With
    // BIO_CLOSE the BIO takes ownership of the FILE.
    vsk::UniquePtr<BIO> file(opened && ::fstat(fileno(opened), &fileStatus) == 0 ? BIO_new_fp(opened, BIO_CLOSE)
                                                                                 : nullptr);
    // If fstat or BIO creation failed, the FILE was never handed over and is closed here.
    if (!file && opened) std::fclose(opened);
    // An open failure is not recorded in m_failedStamp, so every later load tries the file again.
    if (!file) {
        logFatal(vsklog::kAuditPersistent, "PKCS12Keystore::loadKeystore(): could not open keystore file");
        _setLastError(vsk::msg::kKeystoreFile);
        return kFailure;
    }
    logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::loadKeystore(): successfully opened keystore file");
    // Every failure from here on depends only on the file read and the password.
    auto failed = [this, &fileStatus](int32_t status, const char* traceText) {
        m_failedStamp = FileStamp::of(fileStatus);
        m_failedStatus = status;
        m_failedError = m_lastError;
        m_failedTrace = traceText;
        return status;
    };
    static const char kUnreadable[] = "PKCS12Keystore::loadKeystore(): error processing PKCS12 information in keystore file";
    static const char kBadPassword[] = "PKCS12Keystore::loadKeystore(): bad keystore password";

    // file.reset() closes the keystore file as soon as the DER has been read.
    vsk::UniquePtr<PKCS12> p12(d2i_PKCS12_bio(file.get(), nullptr));
    file.reset();
    if (!p12) {
        logDebug(vsklog::kAuditPersistent, kUnreadable);
        _setLastError(vsk::msg::kKeystoreFile);
        return failed(kFailure, kUnreadable);
    }

    // OpenSSL takes the password length as an int.
    if (m_password.size() > INT_MAX) {
        _setLastError(vsk::msg::kKeystorePassword);
        return failed(kFailure, nullptr);
    }
    const char* password = m_password.c_str();
    int passwordLength = static_cast<int>(m_password.size());
    // The budget is refilled at the start of each load, never carried over from an earlier one.
    m_iterationBudget = kMaxIterationsPerLoad;
    const ASN1_OCTET_STRING* macValue = nullptr;
    const X509_ALGOR* macAlgorithm = nullptr;
    const ASN1_OCTET_STRING* macSalt = nullptr;
    const ASN1_INTEGER* macIterations = nullptr;
    // A file with no iteration count leaves macIterations null, which integerCost charges as 1.
    PKCS12_get0_mac(&macValue, &macAlgorithm, &macSalt, &macIterations, p12.get());
    // Up to two tries (no password, empty password) when none is configured.
    const uint64_t macCost = integerCost(macIterations);
    // With no password configured, two MAC checks may run, so the cost is charged twice. For
    // example, 2048 iterations take 4096 from the budget.
    if (!_chargeIterations(macCost) || (m_password.empty() && !_chargeIterations(macCost))) {
        _setLastError(vsk::msg::kKeystoreFile);
        return failed(kFailure, nullptr);
    }
    if (!m_password.empty()) {
        // A MAC mismatch is reported as a password failure and is remembered against this file
        // stamp.
        if (PKCS12_verify_mac(p12.get(), password, passwordLength) != 1) {
            logDebug(vsklog::kAuditPersistent, kBadPassword);
            _setLastError(vsk::msg::kKeystorePassword);
            return failed(kFailure, kBadPassword);
        }
    } else if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
        // A MAC made with no password at all: the bags have none either.
        password = nullptr;
    } else if (PKCS12_verify_mac(p12.get(), "", 0) == 1) {
        // The MAC matched the empty string, so the bags are decrypted with the empty string as
        // well. passwordLength stays 0 in both of the no-password cases.
        password = "";
    } else {
        logDebug(vsklog::kAuditPersistent, kBadPassword);
        _setLastError(vsk::msg::kKeystorePassword);
        return failed(kFailure, kBadPassword);
    }

    // Bags are opened with whichever password form verified the MAC.
    int32_t status = _parse_pk12(p12.get(), password, passwordLength);
    if (status != 0) {
        // A more specific message already set during parsing is kept. The reset ensures a
        // half-parsed file leaves nothing loaded.
        if (!m_lastError.isSet()) _setLastError(vsk::msg::kKeystoreFile);
        _resetContents();
        return failed(status, nullptr);
    }
    // History bags are resolved only after every bag has been read, because slot certificates can
    // appear anywhere in the file.
    _resolveHistoryBags();
    ERR_clear_error();
    m_loaded = true;
    // The loaded stamp comes from the fstat taken at open time, and a success clears the failure
    // memory.
    m_loadedStamp = FileStamp::of(fileStatus);
    m_failedStamp = FileStamp();
    vsk::audit::keystoreLoaded(m_fileName);
    return 0;
}

// Data safes are unpacked in the clear. Encrypted safes are charged first and then decrypted with
// the password. Other content types are skipped. The first failing safe or bag stops the whole
// load.
int32_t PKCS12Keystore::_parse_pk12(PKCS12* p12, const char* password, int passwordLength) {
    PKCS7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) {
        logDebugFormat(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_pk12: cannot unpack the safes: %s",
                       openSSLReason().c_str());
        return kFailure;
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (!safe || !safe->type) continue;
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                break;
            case NID_pkcs7_encrypted:
                // An encrypted safe with no content, or one whose cost is refused, fails the load
                // before any derivation runs.
                if (!safe->d.encrypted || !safe->d.encrypted->enc_data ||
                    !_chargeIterations(derivationCost(safe->d.encrypted->enc_data->algorithm))) {
                    return kFailure;
                }
                bags.reset(PKCS12_unpack_p7encdata(safe, password, passwordLength));
                break;
            default:
                continue;
        }
        if (!bags) {
            logDebugFormat(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_pk12: cannot unpack safe %d: %s", i,
                           openSSLReason().c_str());
            return kFailure;
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            int32_t status = _parse_bag(sk_PKCS12_SAFEBAG_value(bags.get(), j), password, passwordLength, 0);
            if (status != 0) return status;
        }
    }
    return 0;
}

// Routes one bag by its type. A bag with no friendly name gets an empty name, and then a key is
// dropped while a certificate only goes into the stores.
int32_t PKCS12Keystore::_parse_bag(PKCS12_SAFEBAG* bag, const char* password, int passwordLength, int depth) {
    if (!bag) return kFailure;
    OpenSSLStringPtr friendlyName(PKCS12_get_friendlyname(bag));
    std::string name = friendlyName ? std::string(friendlyName.get()) : std::string();

    switch (PKCS12_SAFEBAG_get_nid(bag)) {
        // Plain key bags are kept only when named, and only in slot 0's history; the first key
        // seen under a name wins. They never become a slot's current key.
        case NID_keyBag: {
            const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
            vsk::UniquePtr<EVP_PKEY> key(p8 ? EVP_PKCS82PKEY(p8) : nullptr);
            if (!key) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_bag: cannot convert a key bag");
                return kFailure;
            }
            if (!name.empty()) {
                auto& history = m_slots[0].history;
                if (history.find(name) == history.end()) history[name].key = std::move(key);
            }
            return 0;
        }
        // The derivation cost is charged before decryption. For a slot alias, the key becomes the
        // slot's current key and is also stored in history under the same name. Any other name
        // waits in m_historyBags until _resolveHistoryBags places it.
        case NID_pkcs8ShroudedKeyBag: {
            const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
            const X509_ALGOR* algorithm = nullptr;
            if (shrouded) X509_SIG_get0(shrouded, &algorithm, nullptr);
            if (!shrouded || !_chargeIterations(derivationCost(algorithm))) return kFailure;
            PKCS8Ptr p8(PKCS12_decrypt_skey(bag, password, passwordLength));
            if (!p8) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_bag: cannot decrypt a shrouded key bag");
                return kFailure;
            }
            vsk::UniquePtr<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
            if (!key) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_bag: cannot convert a shrouded key bag");
                return kFailure;
            }
            if (name.empty()) return 0;
            if (Slot* slot = _findSlot(name)) {
                slot->key = share(key.get());
                slot->history[name].key = std::move(key);
            } else {
                m_historyBags[name].key = std::move(key);
            }
            return 0;
        }
        // Only X.509 certificate bags are read. A localKeyID attribute is copied onto the
        // certificate, and the friendly name becomes its alias.
        case NID_certBag: {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return 0;
            vsk::UniquePtr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
            if (!cert) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_bag: cannot decode a certificate bag");
                return kFailure;
            }
            const ASN1_TYPE* keyId = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
            if (keyId && keyId->type == V_ASN1_OCTET_STRING && keyId->value.octet_string) {
                const ASN1_OCTET_STRING* id = keyId->value.octet_string;
                if (!X509_keyid_set1(cert.get(), ASN1_STRING_get0_data(id), ASN1_STRING_length(id))) return kFailure;
            }
            // Unnamed certificates serve chain building. Like every certificate, they also reach
            // the trusted store at the end.
            if (name.empty()) {
                if (!X509_STORE_add_cert(m_chainStore.get(), cert.get())) return kFailure;
            } else {
                if (name.size() > INT_MAX ||
                    !X509_alias_set1(cert.get(), reinterpret_cast<const unsigned char*>(name.data()),
                                     static_cast<int>(name.size()))) {
                    return kFailure;
                }
                // A later bag with a slot alias replaces both the current certificate and the
                // history entry under that name.
                if (Slot* slot = _findSlot(name)) {
                    slot->cert = share(cert.get());
                    slot->history[name].cert = share(cert.get());
                } else {
                    // Only the first certificate seen under a given name is kept for history
                    // resolution.
                    if (!m_historyBags[name].cert) m_historyBags[name].cert = share(cert.get());
                    // Named the way a save names the chain store's certificates:
                    // it was one of them, and builds chains again.
                    std::string chainName;
                    if (_buildTrustedCertName(cert.get(), chainName, false) && name == chainName &&
                        !X509_STORE_add_cert(m_chainStore.get(), cert.get())) {
                        return kFailure;
                    }
                }
            }
            // Every X.509 certificate bag ends up in the trusted store, including slot
            // certificates and history certificates.
            if (!X509_STORE_add_cert(m_trustedStore.get(), cert.get())) return kFailure;
            return 0;
        }
        case NID_safeContentsBag: {
            // Depth counts nested safe-contents bags below the top level. The sixteenth nesting
            // level is refused.
            if (depth >= kMaxBagDepth) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::_parse_bag: safe contents nested too deeply");
                return kFailure;
            }
            const STACK_OF(PKCS12_SAFEBAG)* inner = PKCS12_SAFEBAG_get0_safes(bag);
            for (int i = 0; i < sk_PKCS12_SAFEBAG_num(inner); ++i) {
                int32_t status = _parse_bag(sk_PKCS12_SAFEBAG_value(inner, i), password, passwordLength, depth + 1);
                if (status != 0) return status;
            }
            return 0;
        }
        // Other bag types, such as CRL or secret bags, are ignored without failing the load.
        default:
            return 0;
    }
}

// Pairs saved under an issuer-and-serial alias are the history of a slot.
// The file does not say which one: it is the slot whose current certificate
// has the same subject (a rollover keeps the subject), preferring the one
// with the same issuer as well. Other names are plain trusted certificates.
void PKCS12Keystore::_resolveHistoryBags() {
    for (auto& bag : m_historyBags) {
        const std::string& name = bag.first;
        KeyPair& pair = bag.second;
        // An entry holding only a key has no certificate to place. It is dropped by the clear at
        // the end.
        if (!pair.cert) continue;
        const X509_NAME* issuer = X509_get_issuer_name(pair.cert.get());
        const ASN1_INTEGER* serial = X509_get0_serialNumber(pair.cert.get());
        // Older files named large serials in a cut-down form; such a pair
        // takes its full name here and keeps it on the next save.
        const std::string alias = _getNormalizedIssuerSerialAlias(issuer, serial);
        // The name must be one of the two issuer-and-serial forms of the entry's own certificate.
        // Any other name is a plain trusted certificate, already added to the trusted store during
        // parsing.
        if (name != alias && name != _getCutDownIssuerSerialAlias(issuer, serial)) continue;
        Slot* best = nullptr;
        int bestScore = 0;
        for (Slot& slot : m_slots) {
            // Slots with no certificate are skipped, and so is a slot whose current certificate is
            // this very certificate.
            if (!slot.cert || X509_cmp(slot.cert.get(), pair.cert.get()) == 0) continue;
            if (X509_NAME_cmp(X509_get_subject_name(slot.cert.get()), X509_get_subject_name(pair.cert.get())) != 0) {
                continue;
            }
            // A slot needs the same subject; the same issuer scores 2 and a different issuer 1.
            // Because the comparison is strict, the earlier slot wins a tie.
            int score = X509_NAME_cmp(X509_get_issuer_name(slot.cert.get()),
                                      X509_get_issuer_name(pair.cert.get())) == 0 ? 2 : 1;
            if (score > bestScore) {
                best = &slot;
                bestScore = score;
            }
        }
        // If the slot already has an entry under the normalised name, that entry stays. A full and
        // a cut-down copy of the same pair therefore never overwrite each other.
        if (!best || best->history.count(alias)) continue;
        if (pair.key && X509_check_private_key(pair.cert.get(), pair.key.get()) != 1) {
            logDebugFormat(vsklog::kAuditPersistent,
                           "PKCS12Keystore::loadKeystore(): the key saved under %s does not belong to its "
                           "certificate; keeping the certificate only", name.c_str());
            pair.key.reset();
        }
        // The pair is stored under the normalised name even when it was read under the cut-down
        // one.
        best->history[alias] = std::move(pair);
    }
    m_historyBags.clear();
}

// A single cost above the cap is refused even when the budget could cover it. A refusal leaves the
// budget unchanged.
bool PKCS12Keystore::_chargeIterations(uint64_t cost) {
    if (cost <= kMaxIterations && cost <= m_iterationBudget) {
        m_iterationBudget -= cost;
        return true;
    }
    logDebug(vsklog::kAuditPersistent,
             "PKCS12Keystore::loadKeystore(): the keystore asks for more key derivation work than is allowed");
    return false;
}

// The alias built so far plus the next value may total at most 256 bytes.
bool PKCS12Keystore::_checkAliasLength(const std::string& alias, const std::string& value, bool trace) {
    if (alias.size() + value.size() <= 256) return true;
    if (trace) logDebug(vsklog::kAuditPersistent, "PKCS12Keystore:_checkAliasLength: invalid buffer size - " + value);
    return false;
}

// Builds the name a save gives to chain-store certificates. Example: subject C=AA, O=Ex, CN=Root
// with a 16-byte serial gives "C=AA,O=Ex,CN=Root;16". The components are written in this fixed
// order whatever order the subject uses, and absent ones are left out.
bool PKCS12Keystore::_buildTrustedCertName(X509* cert, std::string& name, bool trace) {
    static const struct {
        int nid;
        const char* prefix;
    } kComponents[] = {
        {NID_organizationName, ",O="},   {NID_organizationalUnitName, ",OU="}, {NID_localityName, ",L="},
        {NID_stateOrProvinceName, ",st="}, {NID_commonName, ",CN="},
    };
    const X509_NAME* subject = X509_get_subject_name(cert);
    char buffer[256];

    // The country is always written, empty when the subject has none.
    buffer[0] = '\0';
    // A negative return means the subject has no country. The text is cut to the buffer, and only
    // the first entry for each NID is used.
    if (!subject || X509_NAME_get_text_by_NID(subject, NID_countryName, buffer, sizeof buffer) < 0) buffer[0] = '\0';
    name = "C=";
    if (!_checkAliasLength(name, buffer, trace)) return false;
    name += buffer;

    for (const auto& component : kComponents) {
        if (!subject || X509_NAME_get_text_by_NID(subject, component.nid, buffer, sizeof buffer) < 0) continue;
        if (!_checkAliasLength(name, buffer, trace)) return false;
        name += component.prefix;
        name += buffer;
    }

    // Only a label: the length of the serial in bytes, not its value.
    int serialBytes = 0;
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert)) {
        vsk::UniquePtr<BIGNUM> bn(ASN1_INTEGER_to_BN(serial, nullptr));
        if (!bn) return false;
        serialBytes = BN_num_bytes(bn.get());
    }
    name += ';';
    name += std::to_string(serialBytes);
    return true;
}

// Overwrites the existing keystore file, or creates it when none exists.
int32_t PKCS12Keystore::_saveKeystore2() {
    traceEntry("saveKeystore2");
    return _save(false, nullptr);
}

// Fails with *existed set when the keystore file is already there, so an existing keystore is
// never replaced.
int32_t PKCS12Keystore::_saveNewKeystore(bool* existed) {
    traceEntry("saveNewKeystore");
    return _save(true, existed);
}

// Writes every slot's history entries and the chain store. A current pair reaches the file because
// parsing and rolloverCert also record it in history under the slot alias. Nothing is written
// until the whole PKCS#12 has been built.
int32_t PKCS12Keystore::_save(bool exclusive, bool* existed) {
    if (existed) *existed = false;
    m_lastError = CCryptoMessage();
    ERR_clear_error();
    // A password too long for OpenSSL's int length fails without setting a message.
    if (m_password.size() > INT_MAX) return kFailure;
    const char* password = m_password.c_str();
    const int passwordLength = static_cast<int>(m_password.size());

    SafeBagStackPtr certBags(sk_PKCS12_SAFEBAG_new_null());
    SafeBagStackPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
    if (!certBags || !keyBags) return kFailure;

    // The stack takes ownership only when the push succeeds. Otherwise the bag is still held by
    // its SafeBagPtr and freed there.
    auto pushBag = [](STACK_OF(PKCS12_SAFEBAG) * bags, SafeBagPtr& bag) {
        if (!sk_PKCS12_SAFEBAG_push(bags, bag.get())) return false;
        bag.release();
        return true;
    };

    for (const Slot& slot : m_slots) {
        for (const auto& entry : slot.history) {
            const std::string& alias = entry.first;
            X509* cert = entry.second.cert.get();
            EVP_PKEY* key = entry.second.key.get();
            unsigned char keyId[EVP_MAX_MD_SIZE];
            unsigned int keyIdLength = 0;
            if (cert && key) {
                // A pair whose key does not match its certificate aborts the whole save, and the
                // file stays as it was.
                if (X509_check_private_key(cert, key) != 1) {
                    logDebugFormat(vsklog::kAuditPersistent,
                                   "PKCS12Keystore::saveKeystore2: the key of %s does not belong to its certificate",
                                   alias.c_str());
                    return kFailure;
                }
            }
            if (cert) {
                // Only complete pairs get a localKeyID. A certificate without a key, or a key
                // without a certificate, is written without one.
                if (key && !certificateDigest(cert, keyId, keyIdLength)) {
                    logDebug(vsklog::kAuditPersistent, "PKCS12Keystore failure making cert bag.");
                    return kFailure;
                }
                SafeBagPtr bag(PKCS12_SAFEBAG_create_cert(cert));
                if (!bag || !addFriendlyName(bag.get(), alias) ||
                    (key && !PKCS12_add_localkeyid(bag.get(), keyId, static_cast<int>(keyIdLength))) ||
                    !pushBag(certBags.get(), bag)) {
                    logDebug(vsklog::kAuditPersistent, "PKCS12Keystore failure making cert bag.");
                    return kFailure;
                }
            }
            if (key) {
                PKCS8Ptr p8(EVP_PKEY2PKCS8(key));
                // A null salt with length 0 lets OpenSSL generate a random salt. p8 is freed right
                // away, so the unencrypted key structure does not outlive the encryption.
                SafeBagPtr bag(p8 ? PKCS12_SAFEBAG_create_pkcs8_encrypt(kNidKeyBagPbe, password, passwordLength,
                                                                         nullptr, 0, kIterations, p8.get())
                                  : nullptr);
                p8.reset();
                if (!bag || !addFriendlyName(bag.get(), alias) ||
                    (cert && !PKCS12_add_localkeyid(bag.get(), keyId, static_cast<int>(keyIdLength))) ||
                    !pushBag(keyBags.get(), bag)) {
                    logDebug(vsklog::kAuditPersistent, "PKCS12Keystore failure making key bag.");
                    return kFailure;
                }
            }
        }
    }

    // The objects can include CRLs, for which get0_X509 returns null; they are skipped. Chain
    // certificates are written under built names, with no localKeyID.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(m_chainStore.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (!cert) continue;
        std::string name;
        // A name that passes the length limit makes the whole save fail.
        if (!_buildTrustedCertName(cert, name)) return kFailure;
        SafeBagPtr bag(PKCS12_SAFEBAG_create_cert(cert));
        if (!bag || !addFriendlyName(bag.get(), name) || !pushBag(certBags.get(), bag)) {
            logDebug(vsklog::kAuditPersistent, "PKCS12Keystore failure making cert bag.");
            return kFailure;
        }
    }

    // Certificates go into one encrypted safe. Keys go into a plain data safe, since each key bag
    // is already encrypted on its own. An empty stack produces no safe at all.
    PKCS7StackPtr safes(sk_PKCS7_new_null());
    if (!safes) return kFailure;
    if (sk_PKCS12_SAFEBAG_num(certBags.get()) > 0) {
        vsk::UniquePtr<PKCS7> safe(PKCS12_pack_p7encdata(kNidCertSafePbe, password, passwordLength, nullptr, 0,
                                                         kIterations, certBags.get()));
        if (!safe) {
            logDebugFormat(vsklog::kAuditPersistent, "PKCS12Keystore: failed to generate authsafe from certbag. (%s)",
                           openSSLReason().c_str());
            return kFailure;
        }
        if (!sk_PKCS7_push(safes.get(), safe.get())) {
            logDebug(vsklog::kAuditPersistent, "PKCS12Keystore: failed to add certbags to collection of safes.");
            return kFailure;
        }
        safe.release();
    }
    if (sk_PKCS12_SAFEBAG_num(keyBags.get()) > 0) {
        vsk::UniquePtr<PKCS7> safe(PKCS12_pack_p7data(keyBags.get()));
        if (!safe) {
            logDebug(vsklog::kAuditPersistent, "PKCS12Keystore: failed to generate authsafe from keybag.");
            return kFailure;
        }
        if (!sk_PKCS7_push(safes.get(), safe.get())) {
            logDebug(vsklog::kAuditPersistent, "PKCS12Keystore: failed to add keybags to collection of safes.");
            return kFailure;
        }
        safe.release();
    }

    vsk::UniquePtr<PKCS12> p12(PKCS12_init(NID_pkcs7_data));
    // The MAC uses SHA-1 over the packed safes, with a random salt and kIterations.
    if (!p12 || !PKCS12_pack_authsafes(p12.get(), safes.get()) ||
        !PKCS12_set_mac(p12.get(), password, passwordLength, nullptr, 0, kIterations, EVP_sha1())) {
        logDebug(vsklog::kAuditPersistent, "PKCS12Keystore: error generating PKCS12 objectl.");
        return kFailure;
    }

    unsigned char* der = nullptr;
    // i2d_PKCS12 allocates the DER buffer, and derOwner frees it on every path.
    int derLength = i2d_PKCS12(p12.get(), &der);
    vsk::OpenSSLMemory<unsigned char> derOwner(der);
    if (derLength <= 0 || !der) {
        logDebug(vsklog::kAuditPersistent, "PKCS12Keystore: error generating PKCS12 objectl.");
        return kFailure;
    }
    return _writeKeystoreFile(der, static_cast<size_t>(derLength), exclusive, existed);
}

namespace {

// Six random bytes give the 12 hex digits of a temporary name.
constexpr size_t kTempRandomBytes = 6;

// "<keystore name>.tmp" followed by 12 lower-case hex digits.
bool isTemporaryOf(const std::string& entry, const std::string& base) {
    // Example: for "ks.p12", the name "ks.p12.tmp0a1b2c3d4e5f" matches. Upper-case hex, or any
    // other length, does not.
    const std::string prefix = base + ".tmp";
    if (entry.size() != prefix.size() + 2 * kTempRandomBytes || entry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(entry[i])) && (entry[i] < 'a' || entry[i] > 'f')) return false;
    }
    return true;
}

// Whether `path` still names the file open on `fd`.
bool namesOpenFile(const std::string& path, int fd) {
    // lstat is used, so a symlink placed at the path does not count as the open file.
    struct stat opened {}, named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Example: "dir/ks.p12" gives "dir/" and "ks.p12"; "ks.p12" alone gives "." and "ks.p12". The
// directory keeps its trailing slash, so joining a name to it is plain concatenation.
void splitPath(const std::string& path, std::string& directory, std::string& base) {
    size_t slash = path.rfind('/');
    directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A save holds an flock on its temporary file from before its first byte
// until the file is renamed, so a temporary nobody holds was left by a save
// that never finished (a killed process) and can go. One that another live
// process (or thread) is writing stays: its lock is held.
void PKCS12Keystore::_removeStaleTemporaries() {
    std::string directory, base;
    splitPath(m_fileName, directory, base);
    for (const std::string& entry : DUXFmDir::readDir(directory)) {
        if (!isTemporaryOf(entry, base)) continue;
        // For the current directory, the bare entry name is used.
        const std::string path = (directory == "." ? std::string() : directory) + entry;
        // O_NOFOLLOW skips symlinks, and O_NONBLOCK keeps the open from waiting on a FIFO.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        // A temporary is removed only if it is a regular file, its lock is taken without waiting,
        // and the path still names the opened file. Closing the descriptor releases the lock.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            namesOpenFile(path, fd) && ::unlink(path.c_str()) == 0) {
            logDebugFormat(vsklog::kAuditPersistent,
                           "PKCS12Keystore: removed %s, left behind by a save that did not finish", entry.c_str());
        }
        ::close(fd);
    }
}

// The keystore is replaced as a whole: written to a new file in the same
// directory and renamed over it (linked to the keystore's name when it must
// be new), so that a failed save (full disk, crash) never leaves a truncated
// keystore behind.
int32_t PKCS12Keystore::_writeKeystoreFile(const unsigned char* der, size_t length, bool exclusive, bool* existed) {
    if (existed) *existed = false;
    _removeStaleTemporaries();
    DUXFmFile temp;
    std::string tempName;
    // Up to eight random names are tried. A name that already exists (EEXIST) tries another; any
    // other open error, or a RAND failure, stops with no file written.
    for (int attempt = 0; attempt < 8 && !temp.isOpen(); ++attempt) {
        unsigned char random[kTempRandomBytes];
        if (RAND_bytes(random, sizeof random) != 1) break;
        char suffix[2 * sizeof random + 1];
        // Each call writes two hex digits plus the terminator at its own position, which the next
        // call then overwrites.
        for (size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
        tempName = m_fileName + ".tmp" + suffix;
        if (!temp.open(tempName, DUXFmFile::CreateNew, DUXFmFile::Write)) {
            if (temp.getLastErrorNumber() != EEXIST) break;
            continue;
        }
        // Locked before anything is written. A cleaner that came in between
        // saw an empty file nobody held and removed it: start again.
        if (::flock(temp.fd(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                temp.close();  // the cleaner holding it removes it
                continue;
            }
            // No flock on this file system: written unlocked, as before.
        } else if (!namesOpenFile(tempName, temp.fd())) {
            temp.close();
        }
    }
    bool written = temp.isOpen();
    int error = 0;
    if (written) {
        // Keep the permissions of the file being replaced.
        struct stat existing {};
        // A replacement copies every permission bit of the old file, setuid and sticky included. A
        // new keystore keeps the mode the file was created with.
        if (!exclusive && ::stat(m_fileName.c_str(), &existing) == 0) ::fchmod(temp.fd(), existing.st_mode & 07777);
        written = temp.write(der, length) && temp.flush();
        if (written) {
            // link fails with EEXIST when the keystore already exists, so an exclusive save never
            // overwrites one. rename replaces the old file in one step.
            written = (exclusive ? ::link(tempName.c_str(), m_fileName.c_str())
                                 : ::rename(tempName.c_str(), m_fileName.c_str())) == 0;
            error = written ? 0 : errno;
        }
        // The name goes before the lock: nobody else ever removes it.
        if (exclusive || !written) ::unlink(tempName.c_str());
        temp.close();
    }
    if (written) {
        // Best effort: make the rename itself durable.
        std::string directoryName, base;
        splitPath(m_fileName, directoryName, base);
        DUXFmFile directory;
        // Flushing the opened directory is meant to make the rename durable. A failure here is
        // ignored.
        if (directory.open(directoryName, DUXFmFile::OpenExisting, DUXFmFile::Read)) directory.flush();
    }
    if (!written) {
        // existed is set only for EEXIST from link. Failures while creating or writing the
        // temporary leave error at 0.
        if (exclusive && error == EEXIST) {
            if (existed) *existed = true;
            logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::saveNewKeystore: the keystore file exists already");
        } else {
            logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::saveKeystore2: could not write keystore file");
        }
        _setLastError(vsk::msg::kKeystoreFile);
        return kFailure;
    }
    exclusive ? vsk::audit::keystoreCreated(m_fileName) : vsk::audit::keystoreSaved(m_fileName);
    return 0;
}

// Takes the lock file and then always reloads the keystore, so the contents reflect anything saved
// before the lock was taken. A failed reload releases the lock, while a successful one keeps it
// until unlock. Exceptions from the file classes drop the lock and report kKeystoreFile.
int32_t PKCS12Keystore::_ensureLockedAndFresh() {
    traceEntry("ensureLockedAndFresh");
    try {
        // A second call while locked keeps the lock: opening the file again
        // would wait for our own lock.
        if (!m_fileLock || !m_fileLock->isLocked()) {
            // A lock object that no longer holds its lock is discarded before the file is
            // reopened.
            m_fileLock.reset();
            if (!m_lockFile.open(m_lockFileName, DUXFmFile::OpenAlways, DUXFmFile::ReadWrite)) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::ensureLockedAndFresh: cannot open the lock file");
                _setLastError(vsk::msg::kKeystoreFile);
                return kFailure;
            }
            m_fileLock.reset(new DUXFileLockRW(m_lockFile));
            if (!m_fileLock->lock()) {
                logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::ensureLockedAndFresh: cannot lock the lock file");
                m_fileLock.reset();
                m_lockFile.close();
                _setLastError(vsk::msg::kKeystoreFile);
                return kFailure;
            }
        }
        // The reload can be answered from the failure memory if the file has not changed since its
        // last failed load.
        int32_t status = _loadKeystore();
        if (status != 0) {
            m_fileLock.reset();
            m_lockFile.close();
        }
        return status;
    } catch (...) {
    }
    m_fileLock.reset();
    m_lockFile.close();
    _setLastError(vsk::msg::kKeystoreFile);
    return kFailure;
}

// Releases the lock and closes the lock file. Only an exception makes this fail.
int32_t PKCS12Keystore::_unlock() {
    traceEntry("unlock");
    try {
        m_fileLock.reset();
        m_lockFile.close();
        return 0;
    } catch (...) {
        _setLastError(vsk::msg::kKeystoreFile);
        return kFailure;
    }
}

// The file is loaded on first use; after that, answers come from memory without checking the file
// again. An unknown alias, or a slot with no certificate, gives an ok null.
vsk::Result<vsk::UniquePtr<X509>> PKCS12Keystore::getCert(const std::string& alias) {
    traceEntry("getCert");
    if (!m_loaded) {
        const int32_t loaded = _loadKeystore();
        if (loaded != 0) return _result(loaded);
    }
    Slot* slot = _findSlot(alias);
    return slot ? share(slot->cert.get()) : nullptr;
}

// Same lookup as getCert, but for the slot's current key.
vsk::Result<vsk::UniquePtr<EVP_PKEY>> PKCS12Keystore::getPrivateKey(const std::string& alias) {
    traceEntry("getPrivateKey");
    if (!m_loaded) {
        const int32_t loaded = _loadKeystore();
        if (loaded != 0) return _result(loaded);
    }
    Slot* slot = _findSlot(alias);
    return slot ? share(slot->key.get()) : nullptr;
}

// The chain is verified against the chain store alone, with the default verification checks. Any
// failure, such as an unknown issuer, returns an empty result and writes a trace. A success
// returns the chain with the certificate first.
vsk::Result<X509StackPtr> PKCS12Keystore::getCertChain(X509* cert) {
    traceEntry("getCertChain");
    if (!cert) return X509StackPtr();
    if (!m_loaded) {
        const int32_t loaded = _loadKeystore();
        if (loaded != 0) return _result(loaded);
    }
    vsk::UniquePtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), m_chainStore.get(), cert, nullptr) != 1) return X509StackPtr();
    if (X509_verify_cert(context.get()) != 1) {
        logDebugFormat(vsklog::kAuditPersistent, "PKCS12Keystore::getCertChain: no chain: %s",
                       X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
        return X509StackPtr();
    }
    return X509StackPtr(X509_STORE_CTX_get1_chain(context.get()));
}

// A load failure is ignored, and the caller then gets the empty store left by the reset. A later
// load replaces m_trustedStore, so a store handed out earlier keeps its old contents. rolloverCert
// and addCert add to the current store, so holders of that store see those additions.
vsk::UniquePtr<X509_STORE> PKCS12Keystore::getTrustedCertStore() {
    traceEntry("getTrustedCertStore");
    if (!m_loaded) _loadKeystore();
    return share(m_trustedStore.get());
}

vsk::Status PKCS12Keystore::getKeyPair(const std::string& alias, const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial,
                                       vsk::UniquePtr<X509>* outCert, vsk::UniquePtr<EVP_PKEY>* outKey) {
    return _result(_getKeyPair(alias, issuerAndSerial, outCert, outKey));
}

int32_t PKCS12Keystore::_getKeyPair(const std::string& alias, const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial,
                                    vsk::UniquePtr<X509>* outCert, vsk::UniquePtr<EVP_PKEY>* outKey) {
    traceEntry("getKeyPair");
    // Null outputs fail without setting a message. Otherwise both outputs are cleared before any
    // other check.
    if (!outCert || !outKey) return kFailure;
    outCert->reset();
    outKey->reset();
    if (!issuerAndSerial || !issuerAndSerial->issuer || !issuerAndSerial->serial) return kFailure;
    // The alias and the request are checked before any load, so a bad call never reads the file.
    if (!_findSlot(alias)) return kFailure;
    if (!m_loaded) {
        int32_t status = _loadKeystore();
        if (status != 0) return status;
    }
    m_lastError = CCryptoMessage();
    Slot* slot = _findSlot(alias);

    auto matches = [issuerAndSerial](X509* cert) {
        return cert && X509_NAME_cmp(X509_get_issuer_name(cert), issuerAndSerial->issuer) == 0 &&
               ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), issuerAndSerial->serial) == 0;
    };
    // The current certificate of the slot is checked first.
    if (matches(slot->cert.get())) {
        *outCert = share(slot->cert.get());
        *outKey = share(slot->key.get());
        return 0;
    }
    // The entry found by name must also be the certificate asked for.
    const KeyPair* found = nullptr;
    // Even an entry found by its exact name must match the issuer and serial.
    auto entry = slot->history.find(_getNormalizedIssuerSerialAlias(issuerAndSerial->issuer, issuerAndSerial->serial));
    if (entry != slot->history.end() && matches(entry->second.cert.get())) {
        found = &entry->second;
    } else {
        // A pair kept under another name (one given to it before names
        // carried the whole serial): only when exactly one certificate fits.
        bool ambiguous = false;
        // Two different certificates that both match make the lookup ambiguous. The same
        // certificate kept under both name forms is not ambiguous, and the copy that holds a key
        // is preferred.
        for (const auto& candidate : slot->history) {
            if (!matches(candidate.second.cert.get())) continue;
            if (found && X509_cmp(found->cert.get(), candidate.second.cert.get()) != 0) ambiguous = true;
            if (!found || (!found->key && candidate.second.key)) found = &candidate.second;
        }
        if (ambiguous) {
            logDebug(vsklog::kAuditPersistent,
                     "PKCS12Keystore::getKeyPair: several certificates carry the issuer and serial");
            found = nullptr;
        }
    }
    // The failure carries kKeystoreFile with the keystore's file name.
    if (!found) {
        logDebug(vsklog::kAuditPersistent, "PKCS12Keystore::getKeyPair: no key pair for the issuer and serial");
        _setLastError(vsk::msg::kKeystoreFile);
        return kFailure;
    }
    *outCert = share(found->cert.get());
    *outKey = share(found->key.get());
    return 0;
}

// Installs the new pair as the slot's current pair and moves the previous pair under its
// issuer-and-serial name. This changes memory only; a save must follow for the file to change.
int32_t PKCS12Keystore::rolloverCert(const std::string& alias, X509* newCert, EVP_PKEY* newKey,
                                     bool backupPrivateKey) {
    traceEntry("rolloverCert");
    Slot* slot = _findSlot(alias);
    // An unknown alias is answered before the null checks on the certificate and key.
    if (!slot) return kUnknownAlias;
    if (!newCert || !newKey) return kFailure;
    if (!m_chainStore || !m_trustedStore) return kFailure;

    // operator[] creates the entry if it is missing. The move leaves it empty, ready to take the
    // new pair.
    KeyPair old = std::move(slot->history[alias]);
    KeyPair& current = slot->history[alias];
    current.cert = share(newCert);
    current.key = share(newKey);
    slot->cert = share(newCert);
    slot->key = share(newKey);
    if (!current.cert || !current.key || !slot->cert || !slot->key) return kFailure;

    // On the first install there is no history entry to keep.
    if (!old.cert) return 0;  // nothing installed before: no history to keep
    if (!backupPrivateKey) old.key.reset();
    X509* oldCert = old.cert.get();
    std::string historyAlias =
        _getNormalizedIssuerSerialAlias(X509_get_issuer_name(oldCert), X509_get0_serialNumber(oldCert));
    slot->history[historyAlias] = std::move(old);
    // The old certificate is added to both stores, so chains and trust built on it keep working.
    // The next save writes it under its history name.
    if (!X509_STORE_add_cert(m_chainStore.get(), oldCert) || !X509_STORE_add_cert(m_trustedStore.get(), oldCert)) {
        return kFailure;
    }
    return 0;
}

// Does nothing when an identical certificate is already trusted, and the alias is only logged. The
// certificate is added to the chain store as well, so the next save writes it under a built chain
// name, and a reload puts it back into both stores.
int32_t PKCS12Keystore::addCert(const std::string& alias, X509* cert) {
    traceEntry("addCert");
    if (!cert) return kFailure;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(m_trustedStore.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (held && X509_cmp(held, cert) == 0) return 0;
    }
    char subject[256];
    subject[0] = '\0';
    // The subject in the log line is limited to the 256-byte buffer.
    if (!X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject)) subject[0] = '\0';
    logDebugFormat(vsklog::kAuditPersistent, "PKCS12Keystore::addCert: %s: %s", alias.c_str(), subject);
    if (!X509_STORE_add_cert(m_chainStore.get(), cert) || !X509_STORE_add_cert(m_trustedStore.get(), cert)) {
        return kFailure;
    }
    return 0;
}

// A nonzero code is paired with the current m_lastError. That message can be empty on paths that
// never set one.
vsk::Status PKCS12Keystore::_result(int32_t code) const {
    return code == 0 ? vsk::Status::ok() : vsk::Status(code, m_lastError);
}

// Public entry points: each runs its underscore twin and wraps the code with the keystore's
// message.
vsk::Status PKCS12Keystore::loadKeystore() { return _result(_loadKeystore()); }
vsk::Status PKCS12Keystore::saveKeystore2() { return _result(_saveKeystore2()); }
vsk::Status PKCS12Keystore::saveNewKeystore(bool* existed) { return _result(_saveNewKeystore(existed)); }
vsk::Status PKCS12Keystore::ensureLockedAndFresh() { return _result(_ensureLockedAndFresh()); }
vsk::Status PKCS12Keystore::unlock() { return _result(_unlock()); }
