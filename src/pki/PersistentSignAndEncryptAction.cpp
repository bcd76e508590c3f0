/*
 * Implements "SignAndEncrypt" in two steps. Protect signs the input with the server's identity,
 * writes the DER of that signed message to an in-memory BIO, then envelopes that BIO for the
 * recipients and writes the result out. Unprotect runs the steps backwards: it decrypts the
 * envelope into a second in-memory BIO, parses those bytes as a signed message and verifies it
 * into the output stream. The intermediate BIO is the only state shared between the two steps, and
 * WipedMemoryBIO clears it whenever the call returns, on any path.
 */
#include "pki/PersistentSignAndEncryptAction.h"
#include "core/MessageIds.h"

#include <openssl/buffer.h>
#include <openssl/crypto.h>

namespace {

// The signed message between the two steps; it holds the plaintext, so it
// is wiped before it is released.
struct WipedMemoryBIO {
    // Null when allocation fails; both methods check for that before using it.
    vsk::UniquePtr<BIO> bio{BIO_new(BIO_s_mem())};
    // The destructor body runs before the member unique_ptr is destroyed, so the bytes are
    // cleansed while the BIO still owns them.
    ~WipedMemoryBIO() {
        BUF_MEM* buffer = nullptr;
        // The wipe is skipped for a missing BIO, a missing buffer or an empty one, as when the
        // call failed before anything was written.
        if (bio && BIO_get_mem_ptr(bio.get(), &buffer) == 1 && buffer && buffer->data && buffer->length)
            OPENSSL_cleanse(buffer->data, buffer->length);
    }
};

}  // namespace

const vsk::ActionDescription& PersistentSignAndEncryptAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "SignAndEncrypt";
        d.meaning = "PKCS#7 signed, then enveloped";
        d.construct = &PersistentSignAndEncryptAction::create;
        d.steps = vsk::kConfiguration;
        d.selectors = vsk::kSelectsCipher;
        for (const auto& part : {recipientSettings(), locationSettings(false), originatorSettings()})
            d.settings.insert(d.settings.end(), part.begin(), part.end());
        return d;
    }();
    return d;
}

PersistentSignAndEncryptAction::PersistentSignAndEncryptAction(void* hostContext, ProviderAllocFunction allocator)
    : PKCS7Action(hostContext, allocator, "PersistentSignAndEncryptAction", description()) {}

std::unique_ptr<IOpenSSLProviderImpl> PersistentSignAndEncryptAction::create(void* hostContext,
                                                                             ProviderAllocFunction allocator) {
    return std::make_unique<PersistentSignAndEncryptAction>(hostContext, allocator);
}

int32_t PersistentSignAndEncryptAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                    char** errorDocument) {
    int32_t status = beginOperation(input, output, errorDocument, true);
    if (status < 0) return status;
    Identity identity;
    // Identity and recipients are both resolved before the streams are opened, so a configuration
    // error stops the call before the input is read.
    status = getSigningIdentity(identity, errorDocument);
    if (status < 0) return status;
    X509StackPtr recipients;
    status = buildRecipients(recipients, errorDocument);
    if (status < 0) return status;
    Streams streams;
    status = openStreams(input, streams, true, vsk::msg::kEncryptFailed, errorDocument);
    if (status < 0) return status;

    vsk::UniquePtr<PKCS7> signedMessage;
    status = sign(identity, streams.in.get(), signedMessage, errorDocument);
    if (status < 0) return status;
    status = checkInputConsumed(streams, errorDocument);
    if (status < 0) return status;
    WipedMemoryBIO inner;
    // i2d_PKCS7_bio returns 1 on success. A failed allocation and a failed write share the
    // kSignedNotWritten report.
    if (!inner.bio || i2d_PKCS7_bio(inner.bio.get(), signedMessage.get()) != 1) {
        traceFailure("protectData", "cannot write the signed message");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kSignedNotWritten), errorDocument);
    }
    // The signed message is freed as soon as its DER is in the BIO, leaving the BIO's bytes as the
    // plaintext copy still held.
    signedMessage.reset();
    vsk::UniquePtr<PKCS7> envelopedMessage;
    // The envelope reads the inner BIO rather than streams.in.
    status = envelope(recipients.get(), inner.bio.get(), envelopedMessage, errorDocument);
    if (status < 0) return status;
    status = writeMessage(envelopedMessage.get(), streams, vsk::msg::kEncodeFailed, output, errorDocument);
    if (status < 0) return status;
    clearOriginators();
    return VSK_S_OK;
}

int32_t PersistentSignAndEncryptAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                                      char** errorDocument) {
    int32_t status = beginOperation(input, output, errorDocument, false);
    if (status < 0) return status;
    Streams streams;
    status = openStreams(input, streams, false, vsk::msg::kNotEncryptedData, errorDocument);
    if (status < 0) return status;
    vsk::UniquePtr<PKCS7> envelopedMessage;
    status = parseMessage(streams, vsk::msg::kNotEncryptedData, envelopedMessage, errorDocument);
    if (status < 0) return status;
    WipedMemoryBIO inner;
    // A BIO that could not be allocated is reported with kNotSigned, the same message used for an
    // unreadable inner message.
    if (!inner.bio) return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNotSigned), errorDocument);
    // Decrypting into the memory BIO rather than the output stream keeps the inner content from
    // reaching the host before its signature is checked.
    status = decrypt(envelopedMessage.get(), inner.bio.get(), errorDocument);
    if (status < 0) return status;
    envelopedMessage.reset();

    BUF_MEM* buffer = nullptr;
    vsk::UniquePtr<PKCS7> signedMessage;
    // The decrypted bytes are parsed in place from the BIO's buffer. If the buffer cannot be
    // obtained, or its bytes are not a DER PKCS#7 message, the call ends with kNotSigned.
    if (BIO_get_mem_ptr(inner.bio.get(), &buffer) != 1 || !buffer ||
        parseMessage(reinterpret_cast<const uint8_t*>(buffer->data), buffer->length, signedMessage) != VSK_S_OK) {
        traceFailure("unprotectData", "the decrypted content is not a DER PKCS#7 message");
        return reportOpenSSLError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNotSigned), errorDocument);
    }
    // Only PKCS7_BINARY here, whereas Sign's unprotect also passes PKCS7_NOCHAIN; the verified
    // content is written to the output stream.
    status = verify(signedMessage.get(), PKCS7_BINARY, streams.out.get(), errorDocument);
    if (status < 0) return status;
    return deliverContent(streams, output, errorDocument);
}
