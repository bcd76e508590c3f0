// What "Sign", "Encrypt" and "SignAndEncrypt" share: their settings, the
// streams of one protect or unprotect (memory or files), the steps over the
// server's identities and the hand-over of results to the host. Messages
// are DER on both sides.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keys/PKCS12Keystore.h"
#include "platform/AtomicOutputFile.h"
#include "platform/VSKUniquePtr.h"
#include "action/OpenSSLProviderAction.h"

class PKCS7Action : public OpenSSLProviderAction {
public:
    // Row of the cipher table chosen by set-info; -1 until one is chosen
    // (the envelope then uses AES-256-CBC).
    int32_t getConfAlgIndex() const { return m_confAlgIndex; }

protected:
    PKCS7Action(void* hostContext, ProviderAllocFunction allocator, const char* className,
                const vsk::ActionDescription& description);

    struct Settings {
        std::string location;
        std::string outputFilename;
        // One item of recipients (Encrypt and SignAndEncrypt).
        struct Recipient {
            std::string subject, certFile, certFormat, x509Data;
        };
        std::vector<Recipient> recipients;
    };
    // The settings the three actions share, in the order each lists them.
    static std::vector<vsk::SettingDescription> locationSettings(bool outputResettable);
    static std::vector<vsk::SettingDescription> recipientSettings();
    static std::vector<vsk::SettingDescription> originatorSettings();

    // Input and output of one operation. In memory the input is the caller's
    // buffer (read in place) and results go to the host; with files the
    // input names the file to read and `out` writes a temporary that takes
    // the place of `outputFilename` only when the operation succeeds.
    struct Streams {
        bool memory = true;
        const uint8_t* data = nullptr;
        size_t length = 0;
        vsk::UniquePtr<BIO> in;
        AtomicOutputFile outputFile;
        vsk::UniquePtr<BIO> out;  // growable memory, or over outputFile
        std::string inputName;
        std::string outputFilename;
    };

    struct Identity {
        vsk::UniquePtr<X509> cert;
        vsk::UniquePtr<EVP_PKEY> key;
    };


    // -1 for absent descriptors; clears the output and the error document.
    // Protect also refuses empty input (-19).
    int32_t beginOperation(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument, bool protect);
    // `tooLargeMessage` is reported for memory input beyond what a stream can
    // hold. In memory, protect reads through `in` (its result is encoded
    // straight for the host) and unprotect writes to `out`.
    int32_t openStreams(const ProviderBuffer* input, Streams& streams, bool protect, uint32_t tooLargeMessage,
                        char** errorDocument);

    // After a protect step: the input must have been read to its end (a
    // read error looks like the end of the data to OpenSSL's copy loops).
    int32_t checkInputConsumed(Streams& streams, char** errorDocument);

    int32_t getSigningIdentity(Identity& identity, char** errorDocument);
    int32_t buildRecipients(X509StackPtr& recipients, char** errorDocument);

    int32_t sign(const Identity& identity, BIO* in, vsk::UniquePtr<PKCS7>& message, char** errorDocument);
    int32_t envelope(STACK_OF(X509) * recipients, BIO* in, vsk::UniquePtr<PKCS7>& message, char** errorDocument);
    // The DER of `message` to the output and the output to the host; in
    // memory it is encoded straight into the host's buffer.
    int32_t writeMessage(PKCS7* message, Streams& streams, uint32_t writeFailure, ProviderBuffer* output,
                         char** errorDocument);

    // A DER message from the input stream (memory: from the caller's buffer in place).
    int32_t parseMessage(Streams& streams, uint32_t parseFailure, vsk::UniquePtr<PKCS7>& message,
                         char** errorDocument);
    static int32_t parseMessage(const uint8_t* data, size_t length, vsk::UniquePtr<PKCS7>& message);
    // Decrypts an enveloped message with the identity pair (current or
    // earlier) one of its recipient infos names.
    int32_t decrypt(PKCS7* message, BIO* out, char** errorDocument);
    // Verifies a signed message against the trust store of its first signer,
    // writes its content to `out` and publishes the signers' names.
    int32_t verify(PKCS7* message, int signerFlags, BIO* out, char** errorDocument);

    // The produced content (unprotect) or, with files, the output name to the host.
    int32_t deliverContent(Streams& streams, ProviderBuffer* output, char** errorDocument);
    // `length` bytes in a buffer from the host's allocator.
    int32_t deliver(const uint8_t* data, size_t length, ProviderBuffer* output, char** errorDocument);

    void clearOriginators();
    // reportError with the texts of OpenSSL's error queue stacked under the
    // message; the queue is emptied.
    int32_t reportOpenSSLError(int32_t status, const CCryptoMessage& message, char** errorDocument);
    void traceFailure(const char* operation, const std::string& text);

    const char* className() const { return m_className; }

private:
    // What a recipient's settings give, worked out on first use and kept
    // until the next set-info: its certificate from x509Data, or its subject
    // as a name to compare with our identity's. The identity itself and
    // certificate files are looked up on every protect (either may change).
    struct Recipient {
        vsk::UniquePtr<X509> fromX509Data;
        vsk::UniquePtr<X509_NAME> subject;
    };

    // Any document may change the recipients, even one that fails later.
    void beforeSetInfo() override;
    int32_t selectCipher(const std::string& name, char** errorDocument) override;
    void _prepareRecipient(size_t index, Recipient& recipient);
    vsk::UniquePtr<X509> _recipientCert(size_t index);

    const char* m_className;
    int32_t m_confAlgIndex = -1;
    Settings m_settings;
    std::vector<Recipient> m_recipients;
    bool m_recipientsPrepared = false;
};
