/*
 * Implements the "Encrypt" action by chaining helpers from PKCS7Action. protectData checks the
 * call, builds the recipient certificate stack from configuration, opens the input and output
 * streams, envelopes the input for those recipients and writes the DER message. unprotectData
 * parses the input as a PKCS#7 message and decrypts it straight into the output stream. Every
 * helper returns a status, and the first negative one is returned unchanged, so a failing step
 * ends the call before any later step runs.
 */
#include "pki/PersistentEncryptAction.h"
#include "core/MessageIds.h"

const vsk::ActionDescription& PersistentEncryptAction::description() {
    // The lambda builds the description once, on first use; function-local statics initialise
    // once, even across threads. Every constructor hands the same object to the base class.
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "Encrypt";
        d.meaning = "PKCS#7 envelopes made and opened";
        d.construct = &PersistentEncryptAction::create;
        d.steps = vsk::kConfiguration;
        d.selectors = vsk::kSelectsCipher;
        // Settings are appended in this order, recipient settings first, so the published list
        // keeps that order.
        for (const auto& part : {recipientSettings(), locationSettings(true)})
            d.settings.insert(d.settings.end(), part.begin(), part.end());
        return d;
    }();
    return d;
}

PersistentEncryptAction::PersistentEncryptAction(void* hostContext, ProviderAllocFunction allocator)
    : PKCS7Action(hostContext, allocator, "PersistentEncryptAction", description()) {}

std::unique_ptr<IOpenSSLProviderImpl> PersistentEncryptAction::create(void* hostContext,
                                                                      ProviderAllocFunction allocator) {
    return std::make_unique<PersistentEncryptAction>(hostContext, allocator);
}

int32_t PersistentEncryptAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = beginOperation(input, output, errorDocument, true);
    if (status < 0) return status;
    X509StackPtr recipients;
    // Recipients are resolved before any stream is opened, so a recipient configuration error is
    // reported without touching input or output.
    status = buildRecipients(recipients, errorDocument);
    if (status < 0) return status;
    Streams streams;
    status = openStreams(input, streams, true, vsk::msg::kEncryptFailed, errorDocument);
    if (status < 0) return status;
    vsk::UniquePtr<PKCS7> message;
    status = envelope(recipients.get(), streams.in.get(), message, errorDocument);
    if (status < 0) return status;
    // Runs after enveloping and before writing, so a message is written only when this check
    // passes.
    status = checkInputConsumed(streams, errorDocument);
    if (status < 0) return status;
    return writeMessage(message.get(), streams, vsk::msg::kEncodeFailed, output, errorDocument);
}

int32_t PersistentEncryptAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output,
                                               char** errorDocument) {
    int32_t status = beginOperation(input, output, errorDocument, false);
    if (status < 0) return status;
    Streams streams;
    status = openStreams(input, streams, false, vsk::msg::kNotEncryptedData, errorDocument);
    if (status < 0) return status;
    vsk::UniquePtr<PKCS7> message;
    status = parseMessage(streams, vsk::msg::kNotEncryptedData, message, errorDocument);
    if (status < 0) return status;
    // decrypt writes the plaintext into the output stream; deliverContent then hands it to the
    // host.
    status = decrypt(message.get(), streams.out.get(), errorDocument);
    if (status < 0) return status;
    return deliverContent(streams, output, errorDocument);
}
