/*
 * Holds the steps the PKCS#7 protect and unprotect actions share, built on OpenSSL: settings
 * descriptions, opening memory or file streams, finding the server's signing and encryption
 * identities and the recipients' certificates, then signing, enveloping, decrypting or verifying,
 * and handing results to the host through its allocator. A Streams value carries one operation's
 * input and output from openStreams through the OpenSSL step to writeMessage or deliverContent.
 * Recipient certificates are prepared once into m_recipients and kept until beforeSetInfo drops
 * them, and selectCipher stores the cipher row that envelope reads. Failures go through
 * reportError or reportOpenSSLError and are traced under the class name.
 */
#include "pki/PKCS7Action.h"

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "infodoc/XMLSchemaContainer.h"
#include "keys/KeyAudit.h"
#include "keys/OpenSSLCertManager.h"
#include "action/CCryptoError.h"
#include "codec/CipherTable.h"
#include "codec/VSKBase64.h"
#include "core/MessageIds.h"

namespace {

// OpenSSL keeps at most this many errors per thread.
constexpr size_t kMaxOpenSSLErrors = 16;

// The cipher envelope looks up while m_confAlgIndex is still -1, that is, before any set-info has
// chosen one.
const char kDefaultCipher[] = "AES-256-CBC";

// Overwrites the bytes a memory BIO holds before the BIO is freed. It does nothing for a null BIO,
// a buffer it cannot reach, or an empty buffer. deliverContent calls it once the produced content
// has been copied to the host.
void wipe(BIO* memory) {
    BUF_MEM* buffer = nullptr;
    if (memory && BIO_get_mem_ptr(memory, &buffer) == 1 && buffer && buffer->data && buffer->length)
        OPENSSL_cleanse(buffer->data, buffer->length);
}

}  // namespace

PKCS7Action::PKCS7Action(void* hostContext, ProviderAllocFunction allocator, const char* className,
                         const vsk::ActionDescription& description)
    : OpenSSLProviderAction(hostContext, allocator, description), m_className(className) {
    useSettings(m_settings);
}

// --- settings ---------------------------------------------------------------

std::vector<vsk::SettingDescription> PKCS7Action::locationSettings(bool outputResettable) {
    // The output file setting is marked mayReset only when the calling action asks for it.
    vsk::SettingDescription output =
        vsk::setting("fileOutput", "outputFilename", &Settings::outputFilename, "the output file");
    if (outputResettable) output.mayReset();
    // The location is limited to "file" or "memory". openStreams refuses an empty location and
    // treats any value other than "memory" as file mode.
    return {
        vsk::setting("dataLocation", "location", &Settings::location, "where the data is: file or memory")
            .allow({"file", "memory"}),
        output,
    };
}

std::vector<vsk::SettingDescription> PKCS7Action::recipientSettings() {
    using R = Settings::Recipient;
    // Each setting fills one field of every item in m_settings.recipients. _prepareRecipient and
    // _recipientCert read these fields later.
    std::vector<vsk::SettingDescription> settings = {
        vsk::listSetting("recipients/recipient/subject", "recipientDN", &Settings::recipients, &R::subject,
                         "a recipient's subject DN"),
        vsk::listSetting("recipients/recipient/certInfo/file", "recipientCertFile", &Settings::recipients,
                         &R::certFile, "a file with its certificate"),
        vsk::listSetting("recipients/recipient/certInfo/format", "recipientCertFormat", &Settings::recipients,
                         &R::certFormat, "that file's format"),
        vsk::listSetting("recipients/recipient/certInfo/x509Data", "recipientCertX509Data", &Settings::recipients,
                         &R::x509Data, "its certificate, base64 DER"),
    };
    // Each setting belongs to the "recipients" list, and a later document may reset it.
    for (auto& setting : settings) setting.inList("recipients").mayReset();
    return settings;
}

std::vector<vsk::SettingDescription> PKCS7Action::originatorSettings() {
    // Get-info is the only way to read this value. verify fills it with the subject DNs of the
    // signers it has verified.
    return {vsk::schemaSetting("originators/originator/subject", "originatorDN", "a verified signer's subject DN")
                .inList("originators")
                .getInfoOnly()};
}

// Only actions whose description selects a cipher drop the cached recipients. The next
// buildRecipients then prepares them again from the new settings.
void PKCS7Action::beforeSetInfo() {
    if (!(description()->selectors & vsk::kSelectsCipher)) return;
    m_recipients.clear();
    m_recipientsPrepared = false;
}

// On success the cipher's table row goes to m_confAlgIndex for envelope to use. If the name is
// unknown, not offered, or has no OID, m_confAlgIndex keeps its earlier value. For example, an
// unknown name is refused with kUnsupportedCipher carrying that name.
int32_t PKCS7Action::selectCipher(const std::string& name, char** errorDocument) {
    const int32_t index = CipherTable::lookup(name);
    if (index < 0)
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnsupportedCipher).add(name), errorDocument);
    const EVP_CIPHER* cipher = CipherTable::exportCipherAt(index);
    // A row the loaded providers do not offer (FIPS mode) is refused like an unknown name.
    if (!cipher)
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnsupportedCipher).add(name), errorDocument);
    // The envelope names its cipher by object identifier; RC4-40 has none.
    if (EVP_CIPHER_get_type(cipher) == NID_undef) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kCipherWithoutOid), errorDocument);
    }
    m_confAlgIndex = index;
    return VSK_S_OK;
}

// --- streams ----------------------------------------------------------------

int32_t PKCS7Action::beginOperation(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument,
                                    bool protect) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;
    // Errors left over from earlier work of this thread are not ours to report.
    ERR_clear_error();
    // Protect also checks its arguments, through checkProtectArguments under the name
    // "protectData".
    if (protect) return checkProtectArguments(input, output, errorDocument, m_className, "protectData");
    return VSK_S_OK;
}

// Memory mode creates only the BIO its direction needs. File mode opens both the input file and
// the output file. When it fails part way, whatever it already set stays in streams for the
// caller's Streams to release.
int32_t PKCS7Action::openStreams(const ProviderBuffer* input, Streams& streams, bool protect,
                                 uint32_t tooLargeMessage, char** errorDocument) {
    const std::string& location = m_settings.location;
    if (location.empty()) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoDataLocation), errorDocument);
    static_assert(sizeof(size_t) >= sizeof(uint64_t), "lengths of the host's buffers fit a size_t");
    const uint8_t* data = input->data;
    // A null input buffer counts as length 0, whatever its length field says.
    const size_t length = data ? static_cast<size_t>(input->length) : 0;

    // Any other location, "file" included, takes the file path below.
    if (location == "memory") {
        streams.memory = true;
        streams.data = data;
        streams.length = length;
        // A memory BIO addresses at most INT_MAX bytes.
        if (length > static_cast<size_t>(INT_MAX)) {
            return reportError(VSK_E_CRYPTO, CCryptoMessage(tooLargeMessage), errorDocument);
        }
        // BIO_new_mem_buf needs a non-null pointer. An empty input therefore reads this static
        // byte with length 0, and the BIO reports its end at once.
        static const uint8_t kNothing = 0;
        // Protect reads the caller's bytes through a read-only BIO. Unprotect parses straight from
        // data and length, so it needs only a growable output BIO.
        if (protect) streams.in.reset(BIO_new_mem_buf(length ? data : &kNothing, static_cast<int>(length)));
        else streams.out.reset(BIO_new(BIO_s_mem()));
        if (!(protect ? streams.in : streams.out)) {
            return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(tooLargeMessage), errorDocument);
        }
        return VSK_S_OK;
    }

    streams.memory = false;
    // The name is copied so that deliverContent can hand it to the host once the file is in place.
    streams.outputFilename = m_settings.outputFilename;
    if (streams.outputFilename.empty()) {
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoOutputFile), errorDocument);
    }
    // In file mode the input buffer carries the input file's name, not its data. For example, the
    // 6 bytes in.der name the file in.der, and no terminating NUL is needed.
    streams.inputName = length ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
    const std::string& inputName = streams.inputName;
    // A name with a NUL inside would open another file than the one named.
    if (inputName.empty() || inputName.find('\0') != std::string::npos ||
        !(streams.in = vsk::UniquePtr<BIO>(BIO_new_file(inputName.c_str(), "rb")))) {
        traceFailure("openStreams", "cannot open the input file");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kInputFileNotRead).add(inputName),
                                  errorDocument);
    }
    // The BIO writes to the descriptor of outputFile's temporary. BIO_NOCLOSE leaves closing it to
    // outputFile, whose commit later puts the file in place.
    if (streams.outputFile.open(streams.outputFilename))
        streams.out.reset(BIO_new_fd(streams.outputFile.fd(), BIO_NOCLOSE));
    if (!streams.out) {
        traceFailure("openStreams", "cannot open the output file: " + streams.outputFile.getLastErrorMessage());
        return reportOpenSSLError(
            VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kOutputFileNotWritten).add(streams.outputFilename), errorDocument);
    }
    return VSK_S_OK;
}

// Only a BIO_eof result above 0 counts as fully read. Anything else is reported under inputName,
// which is empty in memory mode.
int32_t PKCS7Action::checkInputConsumed(Streams& streams, char** errorDocument) {
    if (BIO_eof(streams.in.get()) > 0) return VSK_S_OK;
    traceFailure("checkInputConsumed", "the input could not be read to its end");
    return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kInputFileNotRead).add(streams.inputName),
                              errorDocument);
}

// --- identities -------------------------------------------------------------

int32_t PKCS7Action::getSigningIdentity(Identity& identity, char** errorDocument) {
    // The signing certificate's expiry is checked first. Its failure code and message are passed
    // on unchanged.
    OpenSSLCertManager& manager = certManager();
    vsk::Status valid = manager.checkForSigningCertExpiry();
    if (!valid) return reportError(valid.code(), valid.message(), errorDocument);
    identity.cert = manager.getSigningIdentityCert();
    if (!identity.cert)
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoSigningCertificate), errorDocument);
    identity.key = manager.getSigningIdentityPrivateKey();
    if (!identity.key) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoSigningKey), errorDocument);
    return VSK_S_OK;
}

// Tries x509Data first as raw DER, then as base64 of DER. If neither gives a certificate, the
// subject text is converted to an X509_NAME instead. For example, base64 text fails the first
// d2i_X509 and succeeds after VSKBase64::decode.
void PKCS7Action::_prepareRecipient(size_t index, Recipient& recipient) {
    const Settings::Recipient& setting = m_settings.recipients[index];
    const std::string& x509Data = setting.x509Data;
    if (!x509Data.empty()) {
        // DER as it stands; a text value cannot carry most DER, so base64 of DER as well.
        const auto* p = reinterpret_cast<const unsigned char*>(x509Data.data());
        // d2i_X509 takes a long length, so a longer string is not parsed as raw DER.
        if (x509Data.size() <= static_cast<size_t>(LONG_MAX))
            recipient.fromX509Data.reset(d2i_X509(nullptr, &p, static_cast<long>(x509Data.size())));
        std::vector<uint8_t> der;
        if (!recipient.fromX509Data && VSKBase64::decode(x509Data, der) && !der.empty() &&
            der.size() <= static_cast<size_t>(LONG_MAX)) {
            p = der.data();
            recipient.fromX509Data.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        }
        // When x509Data gave a certificate, subject stays null and is never compared.
        if (recipient.fromX509Data) return;
        traceFailure("buildRecipients",
                     "x509Data of recipient " + std::to_string(index) + " is no certificate; trying its subject");
    }
    // None for a subject that is no DN: it then names no identity of ours.
    recipient.subject = certManager().convertDN(setting.subject);
}

// Returns a new reference for one recipient: first the x509Data certificate, then our encryption
// identity if its subject matches, then a lookup in certFile by the subject text. Returns null
// when none of these applies.
vsk::UniquePtr<X509> PKCS7Action::_recipientCert(size_t index) {
    Recipient& recipient = m_recipients[index];
    if (recipient.fromX509Data) {
        // The count is raised so that the returned pointer can free its reference while
        // m_recipients keeps its own.
        X509_up_ref(recipient.fromX509Data.get());
        return vsk::UniquePtr<X509>(recipient.fromX509Data.get());
    }
    OpenSSLCertManager& manager = certManager();
    // Our encryption identity by its subject (what isThisOurEncryptionIdentityCertSubjectDN
    // answers, without converting the DN again for every message).
    if (recipient.subject) {
        vsk::UniquePtr<X509> identity = manager.getEncryptionIdentityCert();
        if (identity && X509_NAME_cmp(recipient.subject.get(), X509_get_subject_name(identity.get())) == 0)
            return identity;
    }
    const Settings::Recipient& setting = m_settings.recipients[index];
    // Without a certificate file there is nowhere left to look.
    if (setting.certFile.empty()) return nullptr;
    return manager.lookupCertInFile(setting.certFile, setting.subject);
}

// Builds the stack in settings order and stops at the first recipient that has no certificate. The
// encryption identity's expiry is checked before anything else.
int32_t PKCS7Action::buildRecipients(X509StackPtr& recipients, char** errorDocument) {
    const size_t count = m_settings.recipients.size();
    if (count == 0) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoRecipients), errorDocument);
    OpenSSLCertManager& manager = certManager();
    vsk::Status valid = manager.checkForEncryptionCertExpiry();
    if (!valid) return reportError(valid.code(), valid.message(), errorDocument);

    // Prepares the recipients again when beforeSetInfo cleared the cache or the count changed. For
    // example, if two recipients were prepared and a set-info grows the list to three, all three
    // are prepared again.
    if (!m_recipientsPrepared || m_recipients.size() != count) {
        m_recipients.clear();
        m_recipients.resize(count);
        for (size_t i = 0; i < count; ++i) _prepareRecipient(i, m_recipients[i]);
        m_recipientsPrepared = true;
        // Failed d2i_X509 or base64 attempts leave errors in the queue. Without this clear, they
        // would be reported under a later, unrelated failure.
        ERR_clear_error();
    }
    recipients.reset(sk_X509_new_null());
    if (!recipients)
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kRecipientNotFound), errorDocument);
    for (size_t i = 0; i < count; ++i) {
        vsk::UniquePtr<X509> cert = _recipientCert(i);
        if (!cert) {
            traceFailure("buildRecipients", "no certificate for recipient '" + m_settings.recipients[i].subject + "'");
            return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kRecipientNotFound), errorDocument);
        }
        // When the push fails, cert still owns the certificate and frees it on return.
        if (!sk_X509_push(recipients.get(), cert.get())) {
            return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kRecipientNotFound), errorDocument);
        }
        cert.release();  // the stack owns it now
        // What a fallback left in the queue does not belong to a later failure.
        ERR_clear_error();
    }
    return VSK_S_OK;
}

// --- protect ----------------------------------------------------------------

int32_t PKCS7Action::sign(const Identity& identity, BIO* in, vsk::UniquePtr<PKCS7>& message, char** errorDocument) {
    // PKCS7_BINARY signs the content as bytes, with no text canonicalisation. No extra
    // certificates are added.
    message.reset(PKCS7_sign(identity.cert.get(), identity.key.get(), nullptr, in, PKCS7_BINARY));
    if (!message) {
        traceFailure("sign", "PKCS7_sign failed");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kSignFailed), errorDocument);
    }
    return VSK_S_OK;
}

int32_t PKCS7Action::envelope(STACK_OF(X509) * recipients, BIO* in, vsk::UniquePtr<PKCS7>& message,
                              char** errorDocument) {
    // Uses the row from selectCipher, or else the default cipher's row. If the table cannot offer
    // a cipher, exportCipherAt gives null, message stays null, and the failure below is reported.
    const int32_t index = m_confAlgIndex >= 0 ? m_confAlgIndex : CipherTable::lookup(kDefaultCipher);
    const EVP_CIPHER* cipher = CipherTable::exportCipherAt(index);
    message.reset(cipher ? PKCS7_encrypt(recipients, in, cipher, PKCS7_BINARY) : nullptr);
    if (!message) {
        traceFailure("envelope", std::string("PKCS7_encrypt failed with ") + CipherTable::nameAt(index));
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    return VSK_S_OK;
}

// File mode streams the DER to the output file and flushes it, then lets deliverContent commit the
// file and hand its name to the host. Memory mode runs i2d_PKCS7 twice: once to measure and once
// to fill the host's buffer.
int32_t PKCS7Action::writeMessage(PKCS7* message, Streams& streams, uint32_t writeFailure, ProviderBuffer* output,
                                  char** errorDocument) {
    if (!streams.memory) {
        if (i2d_PKCS7_bio(streams.out.get(), message) != 1 || BIO_flush(streams.out.get()) != 1) {
            traceFailure("writeMessage", "cannot write the message to the output file");
            return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(writeFailure), errorDocument);
        }
        return deliverContent(streams, output, errorDocument);
    }
    // Encoded once, into the host's buffer: a large message is not copied again.
    const int length = i2d_PKCS7(message, nullptr);
    // With a null output pointer i2d_PKCS7 only measures. A result of 0 or less means the message
    // cannot be encoded.
    if (length <= 0) return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(writeFailure), errorDocument);
    ProviderAllocFunction alloc = allocator();
    if (!alloc) return VSK_E_FAIL;
    // length is above 0 here, so the allocator never gets a request for 0 bytes.
    auto* buffer = static_cast<uint8_t*>(alloc(static_cast<size_t>(length)));
    if (!buffer) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoHostBuffer), errorDocument);
    // The buffer is the host's from here on, whatever happens: it has no way
    // to give it back to us, so a failed encoding hands it over empty.
    output->data = buffer;
    // i2d_PKCS7 advances p, so buffer keeps pointing at the start.
    unsigned char* p = buffer;
    // The second pass must write exactly the measured length. Otherwise whatever it wrote is
    // zeroed and output->length is never set.
    if (i2d_PKCS7(message, &p) != length) {
        std::memset(buffer, 0, static_cast<size_t>(length));
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(writeFailure), errorDocument);
    }
    // The length is set only after the encoding succeeded.
    output->length = static_cast<uint64_t>(length);
    return VSK_S_OK;
}

// --- unprotect --------------------------------------------------------------

int32_t PKCS7Action::parseMessage(const uint8_t* data, size_t length, vsk::UniquePtr<PKCS7>& message) {
    // Emptied first, so a refused input never leaves an earlier message behind.
    message.reset();
    // A null pointer, an empty input, or a length beyond d2i's long range is refused without
    // calling OpenSSL. No error document is written here, so the caller must report.
    if (!data || length == 0 || length > static_cast<size_t>(LONG_MAX)) return VSK_E_CRYPTO;
    const unsigned char* p = data;
    message.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
    return message ? VSK_S_OK : VSK_E_CRYPTO;
}

// Memory input is parsed in place from the caller's buffer, and file input is read from the in
// BIO. Either failure is reported with parseFailure and the OpenSSL queue.
int32_t PKCS7Action::parseMessage(Streams& streams, uint32_t parseFailure, vsk::UniquePtr<PKCS7>& message,
                                  char** errorDocument) {
    if (streams.memory) {
        if (parseMessage(streams.data, streams.length, message) == VSK_S_OK) return VSK_S_OK;
    } else {
        message.reset(d2i_PKCS7_bio(streams.in.get(), nullptr));
        if (message) return VSK_S_OK;
    }
    traceFailure("parseMessage", "the input is not a DER PKCS#7 message");
    return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(parseFailure), errorDocument);
}

// Walks the recipient infos in order and asks the cert manager for the pair each issuer-and-serial
// names. The first pair that has both a certificate and a key wins.
int32_t PKCS7Action::decrypt(PKCS7* message, BIO* out, char** errorDocument) {
    Identity pair;
    // A message of another type, or one without enveloped data, skips the search and ends in
    // kNotAddressedToServer.
    if (PKCS7_type_is_enveloped(message) && message->d.enveloped) {
        STACK_OF(PKCS7_RECIP_INFO)* infos = message->d.enveloped->recipientinfo;
        OpenSSLCertManager& manager = certManager();
        for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(infos); ++i) {
            PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(infos, i);
            if (!info || !info->issuer_and_serial) continue;
            Identity candidate;
            // A pair kept without its key after a rollover cannot open anything.
            if (manager.getEncryptionIdentityKeyPair(info->issuer_and_serial, &candidate.cert, &candidate.key)
                    .isOk() &&
                candidate.cert && candidate.key) {
                // The candidate replaces pair only when it is complete.
                pair = std::move(candidate);
                break;
            }
        }
    }
    if (!pair.key) {
        traceFailure("decrypt", "no recipient info names one of our encryption identities");
        // The failed lookups leave errors that do not explain this refusal. So the queue is
        // emptied and reportError is used rather than reportOpenSSLError.
        ERR_clear_error();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNotAddressedToServer), errorDocument);
    }
    // The decrypted content goes to out, which is growable memory or the output file.
    if (PKCS7_decrypt(message, pair.key.get(), pair.cert.get(), out, PKCS7_BINARY) != 1) {
        traceFailure("decrypt", "PKCS7_decrypt failed");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kDecryptFailed), errorDocument);
    }
    return VSK_S_OK;
}

int32_t PKCS7Action::verify(PKCS7* message, int signerFlags, BIO* out, char** errorDocument) {
    vsk::BorrowedX509Stack signers;
    // signerFlags are passed to PKCS7_get0_signers. A message that is not signed leaves signers
    // empty.
    if (PKCS7_type_is_signed(message) && message->d.sign) signers.reset(PKCS7_get0_signers(message, nullptr, signerFlags));
    // Only the first signer picks the trust store. A message with two signers is verified against
    // the store for the first signer's issuer.
    X509* first = signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (!first) {
        traceFailure("verify", "the message names no signer it carries");
        vsk::audit::refused(m_className, "the message names no signer it carries", "");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kVerifyFailed), errorDocument);
    }
    OpenSSLCertManager& manager = certManager();
    // Null when no CA the manager trusts issued the first signer.
    vsk::UniquePtr<X509_STORE> store = manager.getTrustedCAStoreForCert(first);
    if (!store) {
        traceFailure("verify", "the signer '" + OpenSSLCertManager::getExternalSubjectDnForCert(first) +
                                   "' is not issued by a trusted CA");
        vsk::audit::refused(m_className,
                            "the signer is not issued by a trusted CA: " +
                                OpenSSLCertManager::getExternalSubjectDnForCert(first),
                            "");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kVerifyFailed), errorDocument);
    }
    // The message's own certificates never serve as intermediates.
    if (PKCS7_verify(message, nullptr, store.get(), nullptr, out, PKCS7_BINARY | PKCS7_NOCHAIN) != 1) {
        traceFailure("verify", "PKCS7_verify failed");
        vsk::audit::refused(m_className,
                            "the signature does not verify: " + OpenSSLCertManager::getExternalSubjectDnForCert(first),
                            "");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kVerifyFailed), errorDocument);
    }
    // The originators are published only after a successful verification, so a failure leaves the
    // list as it was.
    InfoDocumentHandler& handler = getHandler();
    const int count = sk_X509_num(signers.get());
    // Dropping the list to 0 first means no item from an earlier message carries over. Each of the
    // count items is then set below.
    handler.setCount("originators", 0);
    handler.setCount("originators", static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        handler.setValueAt(OpenSSLCertManager::getExternalSubjectDnForCert(sk_X509_value(signers.get(), i)),
                           static_cast<size_t>(i), "originatorDN", "originators");
    }
    return VSK_S_OK;
}

// --- results ----------------------------------------------------------------

int32_t PKCS7Action::deliver(const uint8_t* data, size_t length, ProviderBuffer* output, char** errorDocument) {
    // A missing allocator returns VSK_E_FAIL without writing an error document.
    ProviderAllocFunction alloc = allocator();
    if (!alloc) return VSK_E_FAIL;
    // Some allocators answer a request for 0 bytes with nothing; an empty
    // result still gets a buffer.
    auto* buffer = static_cast<uint8_t*>(alloc(length ? length : 1));
    if (!buffer) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoHostBuffer), errorDocument);
    // For length 0 the 1-byte buffer is never written. The host then gets a non-null data pointer
    // with length 0.
    if (length) std::memcpy(buffer, data, length);
    output->data = buffer;
    output->length = length;
    return VSK_S_OK;
}

// File mode flushes the output, gives the host the output file's name, and only then commits the
// temporary. Memory mode copies the out BIO's bytes to the host and wipes them.
int32_t PKCS7Action::deliverContent(Streams& streams, ProviderBuffer* output, char** errorDocument) {
    if (!streams.memory) {
        if (BIO_flush(streams.out.get()) != 1) {
            return reportOpenSSLError(VSK_E_CRYPTO,
                                      CCryptoMessage(vsk::msg::kOutputFileNotWritten).add(streams.outputFilename),
                                      errorDocument);
        }
        // The host's buffer first: the output takes its place only when
        // nothing can fail any more.
        int32_t status = deliver(reinterpret_cast<const uint8_t*>(streams.outputFilename.data()),
                                 streams.outputFilename.size(), output, errorDocument);
        // If the host buffer cannot be had, commit is never reached and the target file is left as
        // it was.
        if (status < 0) return status;
        // Freeing the BIO does not close the descriptor, because of BIO_NOCLOSE, so outputFile
        // still owns it at commit.
        streams.out.reset();
        if (!streams.outputFile.commit()) {
            traceFailure("deliverContent", "cannot put the output file in place: " +
                                               streams.outputFile.getLastErrorMessage());
            // The buffer is the host's from here on; it gets it empty.
            std::memset(output->data, 0, streams.outputFilename.size());
            // A length of 0 tells the host that no name was delivered.
            output->length = 0;
            return reportError(VSK_E_CRYPTO,
                               CCryptoMessage(vsk::msg::kOutputFileNotWritten).add(streams.outputFilename),
                               errorDocument);
        }
        return VSK_S_OK;
    }
    BUF_MEM* buffer = nullptr;
    // Without the BIO's memory buffer there is nothing to copy, so this fails before deliver is
    // called.
    if (BIO_get_mem_ptr(streams.out.get(), &buffer) != 1 || !buffer) {
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoHostBuffer), errorDocument);
    }
    // The copy's status is returned only after the wipe, so the BIO is wiped even when no host
    // buffer could be had.
    int32_t status = deliver(reinterpret_cast<const uint8_t*>(buffer->data), buffer->length, output, errorDocument);
    // Decrypted content lives on only in the host's buffer.
    wipe(streams.out.get());
    return status;
}

// Empties the originators list that verify fills.
void PKCS7Action::clearOriginators() { getHandler().setCount("originators", 0); }

int32_t PKCS7Action::reportOpenSSLError(int32_t status, const CCryptoMessage& message, char** errorDocument) {
    // Passes the class name, followed by ": ", as the prefix of the OpenSSL texts, and
    // kMaxOpenSSLErrors as the limit.
    return reportOpenSSLErrors(status, message, errorDocument, std::string(m_className) + ": ", kMaxOpenSSLErrors);
}

void PKCS7Action::traceFailure(const char* operation, const std::string& text) {
    // The record reads class::operation: text. For example, with class "Encrypt":
    // "Encrypt::envelope: PKCS7_encrypt failed with AES-256-CBC".
    trace(std::string(m_className) + "::" + operation + ": " + text);
}
