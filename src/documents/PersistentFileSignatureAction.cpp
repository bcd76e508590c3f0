/*
 * Verifies a named file against a detached base64 signature kept next to it in "<name>.signature".
 * Only the decrypt-direction call does this; the encrypt direction is refused. unprotectData takes
 * the file name from the input buffer and passes it to _verifyFile. That opens the file, has
 * _readSignature load and decode the signature, has _verificationKey choose the public key, and
 * then streams the file through a SHA-256 check that skips blanks, tabs and line feeds. The key
 * comes from an installed certificate when its path exists, and otherwise from a compiled-in PEM
 * certificate that is parsed once per process.
 */
#include "documents/PersistentFileSignatureAction.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FailureCause.h"
#include "keys/KeyAudit.h"
#include "platform/DUXConfigurationUtils.h"
#include "action/CCryptoError.h"
#include "codec/VSKBase64.h"

namespace {

// Put in front of every trace line and passed to reportOpenSSLErrors, so every message from this
// action names the same origin.
const char kTracePrefix[] = "PersistentFileSignatureAction::unprotectData: ";

// A signature file is a few hundred characters; anything far larger is not one.
constexpr off_t kMaxSignatureFile = 1 << 20;
// No more than this many queued OpenSSL error texts are stacked under a reported message.
constexpr size_t kMaxOpenSSLErrors = 8;
// Files are hashed 64 KiB at a time, so memory use stays the same whatever the size of the checked
// file.
constexpr size_t kReadChunk = 64 * 1024;

const char kBuiltInCertificate[] =
#include "documents/FileSignatureCertificate.inc"
#include "core/MessageIds.h"
    ;

// Deleter that lets a unique_ptr close a FILE*; a null pointer is skipped, because fclose must not
// be given one.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A certificate's public key, or the message that says why there is none.
struct LoadedKey {
    // Zero when the key loaded; otherwise a message id that says whether the certificate or its
    // public key could not be had.
    uint32_t message = 0;
    vsk::UniquePtr<EVP_PKEY> key;
};

// Certificates are never encrypted: no PEM header may ask for a password.
int noPassword(char*, int, int, void*) { return 0; }

// Reads one PEM certificate from pem and extracts its public key. A null BIO counts as an
// unreadable certificate, so callers can pass a failed BIO_new_file result straight in.
LoadedKey loadKey(BIO* pem) {
    LoadedKey loaded;
    vsk::UniquePtr<X509> cert(pem ? PEM_read_bio_X509(pem, nullptr, &noPassword, nullptr) : nullptr);
    if (!cert) {
        loaded.message = vsk::msg::kFileSigningCertificate;
        return loaded;
    }
    // X509_get_pubkey returns a new reference, so the key stays valid in the LoadedKey after cert
    // is freed.
    loaded.key.reset(X509_get_pubkey(cert.get()));
    if (!loaded.key) loaded.message = vsk::msg::kFileSigningPublicKey;
    return loaded;
}

// Parsed once per process; kept for its life.
const LoadedKey& builtInKey() {
    // The lambda runs once, with thread safety given by C++ static initialization. A failed load
    // is cached as well, so every later call reports the same message without trying again.
    static const LoadedKey* key = [] {
        // The length leaves out the array's terminating NUL, so the BIO holds only the text.
        vsk::UniquePtr<BIO> pem(BIO_new_mem_buf(kBuiltInCertificate, static_cast<int>(sizeof kBuiltInCertificate - 1)));
        return new LoadedKey(loadKey(pem.get()));
    }();
    return *key;
}

// Opens a regular file for reading; a FIFO or device would block or never end.
FilePtr openRegularFile(const std::string& name) {
    // O_NONBLOCK stops open from waiting on a FIFO that has no writer; the type check below then
    // refuses it.
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory gives EISDIR and any other non-regular file gives EINVAL, which is the
        // strerror text the caller notes.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // On success the FILE owns fd and fclose will close it; if fdopen fails, fd is closed here
    // instead.
    FILE* file = ::fdopen(fd, "r");
    if (!file) ::close(fd);
    return FilePtr(file);
}

}  // namespace

// Built on the first call. It declares create as the factory and a single setting, dataLocation,
// whose allowed values are file and memory; unprotectData verifies only file.
const vsk::ActionDescription& PersistentFileSignatureAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "FileSignature";
        d.meaning = "checks a file against its .signature file";
        d.construct = &PersistentFileSignatureAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kNoSelector;
        d.settings = {
            vsk::setting("dataLocation", "location", &Settings::location, "where the data is: file (the only kind checked)")
                .allow({"file", "memory"}),
        };
        return d;
    }();
    return d;
}

PersistentFileSignatureAction::PersistentFileSignatureAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    // Registers m_settings so that the configured dataLocation is in m_settings.location before
    // unprotectData runs.
    useSettings(m_settings);
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentFileSignatureAction::create(void* hostContext,
                                                                            ProviderAllocFunction allocator) {
    return std::make_unique<PersistentFileSignatureAction>(hostContext, allocator);
}

const char* PersistentFileSignatureAction::builtInCertificate() { return kBuiltInCertificate; }

int32_t PersistentFileSignatureAction::protectData(ProviderBuffer* /*input*/, ProviderBuffer* output,
                                                   char** errorDocument) {
    // Signing is not offered; notOffered writes the refusal.
    return notOffered(output, errorDocument);
}

int32_t PersistentFileSignatureAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                     char** errorDocument) {
    // openOperation checks the buffers first, and any non-OK status it returns is passed back
    // unchanged.
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;
    if (m_settings.location.empty()) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoDataLocation), errorDocument);
    if (m_settings.location != "file") {
        trace(std::string(kTracePrefix) + "only files are verified");
        vsk::cause::note(CCryptoMessage(vsk::msg::kOnlyFilesChecked).add(m_settings.location));
        return VSK_E_CRYPTO;
    }
    // The name is the input bytes exactly as given, with no NUL terminator expected; a null data
    // pointer gives an empty name, which is refused below.
    const size_t length = input->data ? static_cast<size_t>(input->length) : 0;
    const std::string name(reinterpret_cast<const char*>(input->data), length);
    // A name with a NUL inside would open another file than the one named.
    if (name.empty() || name.find('\0') != std::string::npos) {
        trace(std::string(kTracePrefix) + "no usable file name");
        vsk::cause::note(CCryptoMessage(vsk::msg::kNoFileToCheck));
        return VSK_E_CRYPTO;
    }
    return _verifyFile(name, errorDocument);
}

// The file is opened before the signature is read, so a missing file is the error reported. The
// OpenSSL error queue is cleared before the key is loaded, so only errors from this check are
// reported.
int32_t PersistentFileSignatureAction::_verifyFile(const std::string& name, char** errorDocument) {
    FilePtr file = openRegularFile(name);
    if (!file) {
        vsk::cause::note(CCryptoMessage(vsk::msg::kCheckedFileNotRead).add(name).add(std::strerror(errno)));
        trace(std::string(kTracePrefix) + "cannot open '" + name + "'");
        return VSK_E_CRYPTO;
    }
    std::vector<uint8_t> signature;
    int32_t status = _readSignature(name, signature);
    if (status < 0) return status;

    ERR_clear_error();
    vsk::UniquePtr<EVP_PKEY> key;
    status = _verificationKey(key, errorDocument);
    if (status < 0) return status;

    vsk::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    // EVP_Verify hashes with SHA-256 piece by piece and checks the signature against the full
    // digest only in EVP_VerifyFinal.
    if (!context || EVP_VerifyInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return _reportWithOpenSSLErrors(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kFileSignatureNotChecked),
                                        errorDocument);
    }
    // Signed are the characters other than line feed, tab and blank, so that
    // line-end and indentation changes in transit do not matter.
    std::vector<char> chunk(kReadChunk);
    size_t n;
    // Each pass compacts the kept bytes to the front of chunk in place. For example, the bytes "a
    // b\n\tc" become "abc" with kept equal to 3, and a chunk made only of such whitespace adds
    // nothing to the hash.
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c != '\n' && c != '\t' && c != ' ') chunk[kept++] = c;
        }
        if (kept && EVP_VerifyUpdate(context.get(), chunk.data(), kept) != 1) {
            return _reportWithOpenSSLErrors(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kFileSignatureNotChecked),
                                            errorDocument);
        }
    }
    // fread returns 0 both at end of file and on error; ferror tells the two apart, so a file that
    // was only partly read never verifies.
    if (std::ferror(file.get())) {
        vsk::cause::note(CCryptoMessage(vsk::msg::kCheckedFileNotRead).add(name).add(std::strerror(errno)));
        trace(std::string(kTracePrefix) + "cannot read '" + name + "'");
        return VSK_E_CRYPTO;
    }
    // Returns 1 for a match, 0 for a mismatch and a negative value when the check itself failed,
    // for example on a malformed signature.
    const int verified = EVP_VerifyFinal(context.get(), signature.data(), static_cast<unsigned int>(signature.size()),
                                         key.get());
    // The queue is cleared on success so that no error text from this check is left for a later
    // caller.
    if (verified == 1) {
        ERR_clear_error();
        return VSK_S_OK;
    }
    // Only a real mismatch is recorded in the audit as a refusal; a check that could not be made
    // is reported as not checked.
    if (verified == 0)
        vsk::audit::refused("FileSignature", "the signature of '" + name + "' does not match the file", "");
    return _reportWithOpenSSLErrors(
        VSK_E_CRYPTO, CCryptoMessage(verified == 0 ? vsk::msg::kVerifyFailed : vsk::msg::kFileSignatureNotChecked),
        errorDocument);
}

int32_t PersistentFileSignatureAction::_readSignature(const std::string& name, std::vector<uint8_t>& signature) {
    // The signature sits beside the file with ".signature" added, so "a/b.pdf" gives
    // "a/b.pdf.signature".
    const std::string signatureName = name + ".signature";
    // The file reader takes any file it can open; a directory or a device
    // is no signature.
    struct stat st {};
    std::vector<uint8_t> text;
    // The checks run in order and the first one that fails supplies the reason text: stat failure
    // (errno text), not a regular file, over 1 MiB, then unreadable or empty. nullptr means the
    // text was read.
    const char* unread = ::stat(signatureName.c_str(), &st) != 0 ? std::strerror(errno)
                         : !S_ISREG(st.st_mode)                    ? "it is not a regular file"
                         : st.st_size > kMaxSignatureFile          ? "it is too large for a signature"
                         : readFile(signatureName.c_str(), &text) < 0 ? "it could not be read or is empty"
                                                                      : nullptr;
    if (unread) {
        vsk::cause::note(CCryptoMessage(vsk::msg::kSignatureFileNotRead).add(signatureName).add(unread));
        trace(std::string(kTracePrefix) + "cannot read '" + signatureName + "'");
        return VSK_E_CRYPTO;
    }
    // The file text is base64; the decoded bytes are the raw signature later passed to
    // EVP_VerifyFinal.
    if (!VSKBase64::decode(reinterpret_cast<const char*>(text.data()), text.size(), signature)) {
        vsk::cause::note(CCryptoMessage(vsk::msg::kSignatureNotBase64).add(signatureName));
        trace(std::string(kTracePrefix) + "Bad Base64 encoding in '" + signatureName + "'");
        return VSK_E_CRYPTO;
    }
    return VSK_S_OK;
}

int32_t PersistentFileSignatureAction::_verificationKey(vsk::UniquePtr<EVP_PKEY>& key, char** errorDocument) {
    // The setting path is resolved first, and whether it exists decides which certificate is used.
    const std::string setting = DUXConfigurationUtils::resolveEffectivePath(kCertificateSetting);
    struct stat st {};
    if (::stat(setting.c_str(), &st) == 0) {
        // An installation's own certificate; a broken one is an error, never
        // a reason to fall back to the built-in certificate.
        vsk::UniquePtr<BIO> pem(S_ISREG(st.st_mode) ? BIO_new_file(setting.c_str(), "r") : nullptr);
        LoadedKey loaded = loadKey(pem.get());
        if (!loaded.key) return _reportWithOpenSSLErrors(VSK_E_CRYPTO, CCryptoMessage(loaded.message), errorDocument);
        key = std::move(loaded.key);
        return VSK_S_OK;
    }
    const LoadedKey& builtIn = builtInKey();
    // The built-in key is shared and owned by the static LoadedKey. Taking an extra reference lets
    // the caller's UniquePtr release its own reference without freeing the shared key.
    if (!builtIn.key || EVP_PKEY_up_ref(builtIn.key.get()) != 1) {
        return _reportWithOpenSSLErrors(
            VSK_E_CRYPTO, CCryptoMessage(builtIn.message ? builtIn.message : vsk::msg::kFileSigningPublicKey),
            errorDocument);
    }
    key.reset(builtIn.key.get());
    return VSK_S_OK;
}

int32_t PersistentFileSignatureAction::_reportWithOpenSSLErrors(int32_t status, const CCryptoMessage& message,
                                                                char** errorDocument) {
    // Limits the stacked OpenSSL texts to kMaxOpenSSLErrors and tags the traces with kTracePrefix.
    return reportOpenSSLErrors(status, message, errorDocument, kTracePrefix, kMaxOpenSSLErrors);
}
