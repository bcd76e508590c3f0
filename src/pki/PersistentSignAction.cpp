/*
 * Implements the "Sign" action on the same PKCS7Action helpers as Encrypt. protectData requires
 * exactly one configured identity, opens the streams, fetches that signing identity, signs the
 * input, writes the DER message and then clears the originators. unprotectData parses the input,
 * verifies it while copying its content to the output stream, and delivers that content. A
 * negative status from any step is returned at once.
 */
#include "pki/PersistentSignAction.h"
#include "core/MessageIds.h"

const vsk::ActionDescription& PersistentSignAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "Sign";
        d.meaning = "PKCS#7 signatures made and verified";
        d.construct = &PersistentSignAction::create;
        d.steps = vsk::kConfiguration;
        // No selector here, unlike the two enveloping actions, which select a cipher; signing
        // takes no cipher choice.
        d.selectors = vsk::kNoSelector;
        for (const auto& part : {locationSettings(false), originatorSettings()})
            d.settings.insert(d.settings.end(), part.begin(), part.end());
        return d;
    }();
    return d;
}

PersistentSignAction::PersistentSignAction(void* hostContext, ProviderAllocFunction allocator)
    : PKCS7Action(hostContext, allocator, "PersistentSignAction", description()) {}

std::unique_ptr<IOpenSSLProviderImpl> PersistentSignAction::create(void* hostContext,
                                                                   ProviderAllocFunction allocator) {
    return std::make_unique<PersistentSignAction>(hostContext, allocator);
}

int32_t PersistentSignAction::protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = beginOperation(input, output, errorDocument, true);
    if (status < 0) return status;
    // Checked before any file is touched.
    const size_t identities = sharedSettings().identities.size();
    // Zero identities and more than one are reported with different messages; only a count of
    // exactly one goes on.
    if (identities == 0) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoIdentity), errorDocument);
    if (identities > 1) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kTooManyIdentities), errorDocument);

    Streams streams;
    // A failure to open is reported with kSignFailed here, while the unprotect side uses
    // kNotSigned.
    status = openStreams(input, streams, true, vsk::msg::kSignFailed, errorDocument);
    if (status < 0) return status;
    Identity identity;
    status = getSigningIdentity(identity, errorDocument);
    if (status < 0) return status;
    vsk::UniquePtr<PKCS7> message;
    status = sign(identity, streams.in.get(), message, errorDocument);
    if (status < 0) return status;
    status = checkInputConsumed(streams, errorDocument);
    if (status < 0) return status;
    status = writeMessage(message.get(), streams, vsk::msg::kSignedNotWritten, output, errorDocument);
    if (status < 0) return status;
    // Reached only after the message was written, so a failed sign leaves the originators as they
    // were.
    clearOriginators();
    return VSK_S_OK;
}

int32_t PersistentSignAction::unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) {
    int32_t status = beginOperation(input, output, errorDocument, false);
    if (status < 0) return status;
    Streams streams;
    status = openStreams(input, streams, false, vsk::msg::kNotSigned, errorDocument);
    if (status < 0) return status;
    vsk::UniquePtr<PKCS7> message;
    status = parseMessage(streams, vsk::msg::kNotSigned, message, errorDocument);
    if (status < 0) return status;
    // These flags go to verify. SignAndEncrypt passes PKCS7_BINARY alone, so PKCS7_NOCHAIN is
    // where the two verifications differ.
    status = verify(message.get(), PKCS7_BINARY | PKCS7_NOCHAIN, streams.out.get(), errorDocument);
    if (status < 0) return status;
    return deliverContent(streams, output, errorDocument);
}
