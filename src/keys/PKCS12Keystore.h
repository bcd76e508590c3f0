// One password-protected PKCS#12 keystore file: the identity key pairs of the
// process (with the history of earlier pairs, so that data encrypted to a
// rolled-over certificate can still be opened) and the certificates it trusts.
//
// Ownership: the keystore owns everything it holds. Accessors hand out their
// own references (up-ref'd OpenSSL objects), so what a caller got stays valid
// after a reload, a rollover or the keystore's destruction; callers never see
// a pointer into the keystore's state.
//
// No internal thread lock: the owner serialises access. Between processes,
// writers hold the exclusive lock of "<file>.lock" for the whole
// read-modify-write (ensureLockedAndFresh, modify, saveKeystore2, unlock).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "platform/DUXFileLockRW.h"
#include "platform/DUXFmFile.h"
#include "platform/VSKUniquePtr.h"
#include "core/CCryptoMessage.h"
#include "core/Result.h"
#include "core/Status.h"

// A certificate chain owned by the caller (stack and certificates).
using X509StackPtr = vsk::UniquePtr<STACK_OF(X509)>;

class PKCS12Keystore {
public:
    static constexpr const char* kCAAlias = "ca";
    static constexpr const char* kEncryptionAlias = "encryption";
    static constexpr int kIterations = 2048;

    PKCS12Keystore(const std::string& fileName, const std::string& password);
    ~PKCS12Keystore();
    PKCS12Keystore(const PKCS12Keystore&) = delete;
    PKCS12Keystore& operator=(const PKCS12Keystore&) = delete;

    // The file operations answer ok, or the failure with its message.
    // (Re)reads the whole file; on failure the keystore is left empty and unloaded.
    vsk::Status loadKeystore();
    // Writes the whole file: into a temporary file next to it, renamed over
    // the keystore only when complete. Temporaries that interrupted saves of
    // this keystore left behind are removed (by loads as well).
    vsk::Status saveKeystore2();
    // The same for a keystore that must not exist yet: when the file exists
    // (another process made it first) nothing is replaced, -13 and *existed.
    vsk::Status saveNewKeystore(bool* existed = nullptr);
    // Takes the exclusive lock of the lock file (waiting for it) and reloads;
    // when the reload fails the lock is released again.
    vsk::Status ensureLockedAndFresh();
    vsk::Status unlock();

    // The accessors load the keystore first when it is not loaded; none when
    // the alias names no slot or the slot is empty, or the load's failure.
    vsk::Result<vsk::UniquePtr<X509>> getCert(const std::string& alias);
    vsk::Result<vsk::UniquePtr<EVP_PKEY>> getPrivateKey(const std::string& alias);
    // The chain of `cert` built over the chain store; none when it does not
    // verify, or the load's failure.
    vsk::Result<X509StackPtr> getCertChain(X509* cert);
    // The store of every certificate of the file and every added one (empty
    // after a failed load). A new reload replaces it; the reference handed
    // out keeps the old one alive.
    vsk::UniquePtr<X509_STORE> getTrustedCertStore();
    // Current or historical pair of the alias's slot whose certificate has
    // the issuer and serial: ok, or -13 with the load's or the search's
    // message. *outKey is none for a pair kept without its key.
    vsk::Status getKeyPair(const std::string& alias, const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial,
                           vsk::UniquePtr<X509>* outCert, vsk::UniquePtr<EVP_PKEY>* outKey);
    // Installs newCert/newKey (the keystore takes its own references) as the
    // slot's current pair and keeps the old pair in the history. 0, -1 for an
    // unknown alias, -13. The caller saves.
    int32_t rolloverCert(const std::string& alias, X509* newCert, EVP_PKEY* newKey, bool backupPrivateKey);
    // Trusts `cert` (the keystore takes its own reference).
    int32_t addCert(const std::string& alias, X509* cert);

    // Which file a load read: device, inode, size, modification and change
    // times. Another process's save (a rename) or any write changes it.
    struct FileStamp {
        bool present = false;
        uint64_t device = 0, inode = 0;
        int64_t size = 0;
        int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
        static FileStamp of(const struct stat& status);
        bool operator==(const FileStamp& other) const;
        bool operator!=(const FileStamp& other) const { return !(*this == other); }
    };
    // The file read by the last successful load (none while not loaded).
    const FileStamp& loadedFileStamp() const { return m_loadedStamp; }
    // The file now at the keystore's name (none when it cannot be read).
    FileStamp currentFileStamp() const;
    // A new, unloaded keystore on the same file with the same password.
    std::unique_ptr<PKCS12Keystore> reopen() const;
    // Whether this object holds the lock-file lock (a read-modify-write is under way).
    bool isLocked() const;

    // Why the last rolloverCert or addCert failed (their codes carry no
    // message); the accessors and the file operations return theirs.
    CCryptoMessage getLastErrorMessage() const { return m_lastError; }
    const std::string& getFileName() const { return m_fileName; }

private:
    struct KeyPair {
        vsk::UniquePtr<X509> cert;
        vsk::UniquePtr<EVP_PKEY> key;
    };
    struct Slot {
        std::string alias;
        vsk::UniquePtr<X509> cert;
        vsk::UniquePtr<EVP_PKEY> key;
        std::map<std::string, KeyPair> history;  // the current pair too, under `alias`
    };

    int32_t _loadKeystore();
    int32_t _saveKeystore2();
    int32_t _saveNewKeystore(bool* existed);
    int32_t _ensureLockedAndFresh();
    int32_t _unlock();
    int32_t _getKeyPair(const std::string& alias, const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial,
                        vsk::UniquePtr<X509>* outCert, vsk::UniquePtr<EVP_PKEY>* outKey);
    // `code` with the message of the failure.
    vsk::Status _result(int32_t code) const;

    Slot* _findSlot(const std::string& alias);
    void _resetContents();
    void _setLastError(uint32_t id);
    // "<issuer>;<serial in decimal>", the name of a pair in a slot's history.
    static std::string _getNormalizedIssuerSerialAlias(const X509_NAME* issuer, const ASN1_INTEGER* serial);
    // The same with the serial cut down to 32 bits, as older files name it.
    static std::string _getCutDownIssuerSerialAlias(const X509_NAME* issuer, const ASN1_INTEGER* serial);
    int32_t _parse_pk12(PKCS12* p12, const char* password, int passwordLength);
    int32_t _parse_bag(PKCS12_SAFEBAG* bag, const char* password, int passwordLength, int depth);
    void _resolveHistoryBags();
    // Takes `cost` iterations of key derivation from this load's allowance;
    // false when one derivation or the whole load would ask for too many.
    bool _chargeIterations(uint64_t cost);
    static bool _checkAliasLength(const std::string& alias, const std::string& value, bool trace);
    // The friendly name a save gives a chain-store certificate; false when
    // it would be too long (traced when `trace`).
    static bool _buildTrustedCertName(X509* cert, std::string& name, bool trace = true);
    int32_t _save(bool exclusive, bool* existed);
    int32_t _writeKeystoreFile(const unsigned char* der, size_t length, bool exclusive, bool* existed);
    void _removeStaleTemporaries();

    std::array<Slot, 3> m_slots;
    std::string m_lockFileName;
    std::string m_fileName;
    std::string m_password;
    bool m_loaded = false;
    FileStamp m_loadedStamp;
    // The file a load last failed on with this object's password, and how:
    // loading the same file again fails the same way, at the cost of a stat.
    FileStamp m_failedStamp;
    int32_t m_failedStatus = 0;
    CCryptoMessage m_failedError;
    const char* m_failedTrace = nullptr;
    vsk::UniquePtr<X509_STORE> m_chainStore;
    vsk::UniquePtr<X509_STORE> m_trustedStore;
    DUXFmFile m_lockFile;
    std::unique_ptr<DUXFileLockRW> m_fileLock;  // declared after m_lockFile: released first
    CCryptoMessage m_lastError;
    uint64_t m_iterationBudget = 0;  // key derivation iterations left to the current load
    // Bags named by an issuer-and-serial alias, seen while loading; they
    // become history entries once the whole file is read.
    std::map<std::string, KeyPair> m_historyBags;
};
