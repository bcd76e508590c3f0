/*
 * Common action behaviour over the handler. Set-info parses the document (unless handed a parse),
 * runs beforeSetInfo, walks the schema and refills the shared and description settings. It then
 * runs the steps and selectors the description asks for, in a fixed order that stops at the first
 * failure. Get-info parses the query and answers through the handler. Failures become error
 * documents in the product locale, with OpenSSL's queued errors stacked beneath the action's
 * message and their text traced. The remaining helpers check operation arguments, empty or fill
 * the host's output buffers and read whole files; the streaming continue and finish operations are
 * not offered.
 */
#include "action/OpenSSLProviderAction.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include <openssl/err.h>

#include "keys/OpenSSLCertManager.h"
#include "logging/VSKLog.h"
#include "platform/DUXFmDir.h"
#include "action/ActionCatalogue.h"
#include "action/CCryptoError.h"
#include "action/InstallationId.h"
#include "core/ProviderConfiguration.h"
#include "codec/DigestTable.h"
#include "core/MessageIds.h"

namespace {

// One entry of OpenSSL's error queue, stacked under the action's message
// (its text lives with the PKCS#7 messages).

// OpenSSL's queued errors, oldest first, with their added detail; the queue is
// emptied even past `maxErrors` so no stale error reaches the next call.
std::vector<std::string> drainOpenSSLErrors(size_t maxErrors) {
    std::vector<std::string> texts;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code;
    // Pops every queued error; ERR_TXT_STRING marks the added data as text that may be shown.
    while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        if (texts.size() >= maxErrors) continue;
        char buffer[256];
        // ERR_error_string_n truncates to the 256-byte buffer and always ends it with NUL.
        ERR_error_string_n(code, buffer, sizeof buffer);
        std::string text = buffer;
        if (data && *data && (flags & ERR_TXT_STRING)) text += std::string(" (") + data + ")";
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

// The handler reads the shared schema returned by actionSchema, which the slot keeps alive; the
// certificate manager is the process-wide instance.
OpenSSLProviderAction::OpenSSLProviderAction(ProviderAllocFunction allocator,
                                             const vsk::ActionDescription* description)
    : m_schema(vsk::actionSchema(description)),
      m_allocator(allocator),
      m_certManager(&OpenSSLCertManager::getInstance()),
      m_handler(m_schema, allocator),
      m_description(description) {}

// Without a description the action uses the shared schema alone; the host context is not used.
OpenSSLProviderAction::OpenSSLProviderAction(void* /*hostContext*/, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(allocator, nullptr) {}

OpenSSLProviderAction::OpenSSLProviderAction(void* /*hostContext*/, ProviderAllocFunction allocator,
                                             const vsk::ActionDescription& description)
    : OpenSSLProviderAction(allocator, &description) {}

OpenSSLProviderAction::~OpenSSLProviderAction() = default;

// Clears the error document and returns VSK_E_NOT_IMPLEMENTED, as do the other streaming continue
// and finish operations.
int32_t OpenSSLProviderAction::protectDataContinue(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t OpenSSLProviderAction::protectDataFinish(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t OpenSSLProviderAction::unprotectDataContinue(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t OpenSSLProviderAction::unprotectDataFinish(ProviderBuffer*, ProviderBuffer*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}

int32_t OpenSSLProviderAction::reportHandlerFailure(const vsk::Status& status, const std::string& detail,
                                                   char** errorDocument) {
    // The English detail (parser report, unknown elements) only goes to the trace.
    if (!detail.empty()) trace("OpenSSLProviderAction: " + detail);
    return reportError(status.code(), status.message(), errorDocument);
}

// The error document is built only when the caller asked for one; the status is returned either
// way.
int32_t OpenSSLProviderAction::reportError(int32_t status, const CCryptoMessage& message, char** errorDocument) {
    if (errorDocument) {
        CCryptoError error(m_allocator);
        error.setLocale(m_productLocale);
        error.add(status, message);
        error.serialise(errorDocument);
    }
    return status;
}

int32_t OpenSSLProviderAction::reportOpenSSLErrors(int32_t status, const CCryptoMessage& message,
                                                   char** errorDocument, const std::string& tracePrefix,
                                                   size_t maxErrors) {
    // Drained before anything else, even without an error document, so the traces are written and
    // the queue is left empty.
    const std::vector<std::string> texts = drainOpenSSLErrors(maxErrors);
    for (const std::string& text : texts) trace(tracePrefix + "OpenSSL: " + text);
    if (errorDocument) {
        CCryptoError error(m_allocator);
        error.setLocale(m_productLocale);
        // Oldest first: the action's own message is the newest entry and
        // leads the document; OpenSSL's detail sits in its errorStack.
        for (const std::string& text : texts) error.add(status, CCryptoMessage(vsk::msg::kOpenSSLReported).add(text));
        error.add(status, message);
        error.serialise(errorDocument);
    }
    return status;
}

void OpenSSLProviderAction::trace(const std::string& text) { logDebug(vsklog::kAuditPersistent, text); }

// Reads a whole file. A null path or out gives VSK_E_FAIL; an empty path or an unopenable or
// unreadable file gives VSK_E_CRYPTO; a zero-length file gives VSK_E_NO_DATA. out is empty on
// every failure.
int32_t OpenSSLProviderAction::readFile(const char* path, std::vector<uint8_t>* out) {
    if (!path || !out) return VSK_E_FAIL;
    out->clear();
    if (!*path) return VSK_E_CRYPTO;
    // Opened at the end so tellg gives the size; seekg(0) below returns to the start before
    // reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return VSK_E_CRYPTO;
    std::streamoff size = in.tellg();
    if (size < 0) return VSK_E_CRYPTO;
    if (size == 0) return VSK_E_NO_DATA;
    out->resize(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(out->data()), size)) {
        out->clear();
        return VSK_E_CRYPTO;
    }
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::setInfoDocument(const char* document, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    // Also for a document that does not parse.
    beforeSetInfo();
    vsk::DOMDocumentPtr parsed;
    std::string detail;
    // A parse failure sends the parser detail to the trace and returns without walking the schema.
    const vsk::Status status = m_handler.parse(document, parsed, &detail);
    if (!status) return reportHandlerFailure(status, detail, errorDocument);
    return applySetInfo(parsed.get(), errorDocument);
}

int32_t OpenSSLProviderAction::setInfoParsed(const char* document, vsk::DOMDocumentPtr parsed, char** errorDocument) {
    // With no parse handed over, the text is parsed as usual; otherwise the given parse is applied
    // without parsing again.
    if (!parsed) return setInfoDocument(document, errorDocument);
    if (errorDocument) *errorDocument = nullptr;
    beforeSetInfo();
    return applySetInfo(parsed.get(), errorDocument);
}

void OpenSSLProviderAction::refillSettings() {
    // Reloads both setting structures from the handler after every walk, so they follow what is
    // now stored.
    vsk::fillSettings(vsk::sharedSettingDescriptions(), m_handler, &m_shared);
    if (m_description) m_description->fill(m_handler, m_settings);
}

int32_t OpenSSLProviderAction::applyWalk(xercesc::DOMDocument* parsed, char** errorDocument) {
    std::string detail;
    const vsk::Status status = m_handler.applySetInfo(parsed, &detail);
    // What the walk stored before it failed stays, as in the handler.
    refillSettings();
    if (!status) return reportHandlerFailure(status, detail, errorDocument);
    return VSK_S_OK;
}

// The order is cipher, configuration, CSK configuration, applySettings, then digest. Any negative
// status ends the call and leaves the later steps unrun; applySettings runs unconditionally.
int32_t OpenSSLProviderAction::applySetInfo(xercesc::DOMDocument* parsed, char** errorDocument) {
    int32_t status = applyWalk(parsed, errorDocument);
    if (status < 0) return status;
    const unsigned steps = m_description ? m_description->steps : vsk::kNoConfiguration;
    const unsigned selectors = m_description ? m_description->selectors : vsk::kNoSelector;
    // The cipher is chosen only when the confList was sent; an empty list passes an empty name.
    if ((selectors & vsk::kSelectsCipher) && wasSent("confList")) {
        status = selectCipher(m_shared.confAlgs.empty() ? std::string() : m_shared.confAlgs.front(), errorDocument);
        if (status < 0) return status;
    }
    if (steps & vsk::kConfiguration) {
        status = processConfiguration(errorDocument);
        if (status < 0) return status;
    }
    // processCSKConfiguration reads the locale and installation id that processConfiguration sets,
    // so it runs after it.
    if (steps & vsk::kCSKConfiguration) {
        status = processCSKConfiguration(errorDocument);
        if (status < 0) return status;
    }
    status = applySettings(errorDocument);
    if (status < 0) return status;
    if (selectors & vsk::kSelectsDigest) {
        status = selectDigest(errorDocument);
        if (status < 0) return status;
    }
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::getInfoDocument(const char* query, char** result, char** errorDocument) {
    return handleGetInfo(query, result, errorDocument);
}

int32_t OpenSSLProviderAction::handleGetInfo(const char* query, char** result, char** errorDocument) {
    // A null query or result is refused with VSK_E_FAIL before anything is parsed.
    if (!query || !result) return VSK_E_FAIL;
    return answerGetInfo(query, result, errorDocument);
}

int32_t OpenSSLProviderAction::answerGetInfo(const char* query, char** result, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    vsk::DOMDocumentPtr parsed;
    std::string detail;
    vsk::Status status = m_handler.parse(query, parsed, &detail);
    // getInfo runs only when the query parsed; detail comes from whichever step failed.
    if (status) status = m_handler.getInfo(parsed.get(), result, &detail);
    if (!status) return reportHandlerFailure(status, detail, errorDocument);
    return VSK_S_OK;
}

namespace {

void empty(ProviderBuffer* buffer) {
    if (!buffer) return;
    buffer->data = nullptr;
    buffer->length = 0;
}

}  // namespace

// kOutputResultFirst empties the output before the checks, so even a call with null input leaves
// it empty. kOutputResult empties it only once both buffers are present. Any other use leaves it
// as given.
int32_t OpenSSLProviderAction::openOperation(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument,
                                             OutputUse use) {
    if (use == kOutputResultFirst) empty(output);
    if (!input || !output) return VSK_E_FAIL;
    if (errorDocument) *errorDocument = nullptr;
    if (use == kOutputResult) empty(output);
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::notOffered(ProviderBuffer* output, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    empty(output);
    return VSK_E_NOT_IMPLEMENTED;
}

int32_t OpenSSLProviderAction::checkProtectArguments(ProviderBuffer* input, ProviderBuffer* output,
                                                     char** errorDocument, const char* actionName,
                                                     const char* operation, OutputUse use) {
    const int32_t opened = openOperation(input, output, errorDocument, use);
    if (opened != VSK_S_OK) return opened;
    // Input with null data or zero length is refused after the output has been handled as `use`
    // asks.
    if (!input->data || input->length == 0) {
        trace(std::string(actionName) + "::" + operation + ": invalid unprotect data");
        return VSK_E_INVALID_DATA;
    }
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::checkDataArguments(const ProviderBuffer* input, const ProviderBuffer* output,
                                                  char** errorDocument, int32_t status, const char* inputTrace,
                                                  OutputRule outputRule, const char* outputTrace) {
    if (errorDocument) *errorDocument = nullptr;
    if (!input || !input->data || input->length == 0) {
        trace(inputTrace);
        return status;
    }
    // kOutputPresent needs only a non-null output; kOutputHolding also needs data and a non-zero
    // length; any other rule does not check the output.
    const bool outputMissing = outputRule == kOutputPresent ? !output
                               : outputRule == kOutputHolding ? !output || !output->data || output->length == 0
                                                              : false;
    if (outputMissing) {
        // The input message is traced when no output message is given.
        trace(outputTrace ? outputTrace : inputTrace);
        return status;
    }
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::returnToHost(const uint8_t* data, size_t length, ProviderBuffer* output,
                                            char** errorDocument) {
    // Some hosts' allocators refuse 0 bytes; one spare byte also lets text results end in NUL.
    auto* buffer = static_cast<uint8_t*>(m_allocator ? m_allocator(length + 1) : nullptr);
    // Without an allocator, or when it returns null, the output is left as it was and VSK_E_FAIL
    // is reported.
    if (!buffer) return reportError(VSK_E_FAIL, CCryptoMessage(vsk::msg::kUnexpectedError), errorDocument);
    // A zero length gives a one-byte buffer holding only the NUL and an output length of 0.
    if (length) std::memcpy(buffer, data, length);
    buffer[length] = 0;
    output->data = buffer;
    output->length = length;
    return VSK_S_OK;
}

void OpenSSLProviderAction::computeInstallationId() {
    // Recomputed on each configuration call; installationIdOf caches by folder, so repeated calls
    // rarely read the directory.
    m_installationId = installationIdOf(DUXFmDir::resolveEffectivePath("../configuration/certs"));
}

int32_t OpenSSLProviderAction::processConfiguration(char** errorDocument) {
    const vsk::SharedSettings& shared = m_shared;
    // Identities are checked only when sent: exactly one item is required, and then the CA
    // keystore and auto-CA settings are passed to the certificate manager.
    if (wasSent("identities")) {
        const size_t identities = shared.identities.size();
        if (identities == 0) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoIdentity), errorDocument);
        if (identities > 1)
            return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kTooManyIdentities), errorDocument);

        // No CA item: an empty keystore name and password, as for an empty item.
        const vsk::SharedSettings::CA noCA;
        const vsk::SharedSettings::CA& ca = shared.caList.empty() ? noCA : shared.caList.front();
        vsk::Status status =
            m_certManager->setCAKeystore(ca.file, ca.password.get(), ca.passwordEncrypted == "true");
        if (!status) return reportError(VSK_E_CRYPTO, status.message(), errorDocument);

        status = m_certManager->setAutoCaInfo(shared.autoCaUrl, shared.autoCaPasswordEncrypted == "true",
                                              shared.autoCaPassword.get(), shared.usingThirdPartyCA == "true");
        if (!status) return reportError(VSK_E_CRYPTO, status.message(), errorDocument);
    }
    // Lists are copied only when sent, so a document without them keeps the earlier values; the
    // flags and locale below are taken from the current settings every time.
    if (wasSent("peerUris")) m_peerUris = shared.peerUris;
    m_bCAFEnabled = shared.cafEnabled == "true";
    if (wasSent("CAFValidDomains")) m_CAFValidDomains = shared.cafValidDomains;
    m_bSecureUserCapabilitiesCache = shared.enableSecureUserCapabilitiesCache == "true";
    // The locale changes only here, so errors reported earlier in this call still use the previous
    // one.
    m_productLocale = shared.productLocale;
    computeInstallationId();
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::processCSKConfiguration(char** errorDocument) {
    // Only a document that sent CSKFile passes the CSK settings on.
    if (!wasSent("CSKFile")) return VSK_S_OK;
    const vsk::SharedSettings& shared = m_shared;
    // std::atoi gives 0 for a lifetime that is empty or not a number.
    vsk::Status status = m_certManager->setCSKInfo(
        shared.cskFile, shared.cskPassword.get(), shared.cskPasswordEncrypted == "true", shared.dispURI,
        std::atoi(shared.cskLifetime.c_str()), shared.cskCached == "true", m_productLocale, m_installationId,
        m_peerUris);
    if (!status) return reportError(VSK_E_CRYPTO, status.message(), errorDocument);
    return VSK_S_OK;
}

int32_t OpenSSLProviderAction::selectDigest(char** errorDocument) {
    if (!wasSent("digestList")) return VSK_S_OK;
    // The first listed digest is used; an empty list looks up an empty name.
    std::string name = m_shared.digestAlgs.empty() ? std::string() : m_shared.digestAlgs.front();
    int32_t index = DigestTable::lookup(name);
    // An unknown name fails with a message naming the digest and leaves the earlier choice in
    // place.
    if (index < 0) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kUnsupportedDigest).add(name), errorDocument);
    m_digestIndex = index;
    m_digestName = name;
    return VSK_S_OK;
}
