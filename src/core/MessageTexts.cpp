// Texts of the "VSK_Crypto" message file, beside the ids in MessageIds.h. %1,
// %2 ... stand for the message's parameters in order. Each text says what
// went wrong and what to do.
#include "core/MessageIds.h"

#include "platform/DUXMessage.h"

namespace vsk::msg {
namespace {

// Each entry pairs an id from MessageIds.h with its text, and the table is grouped by the part of
// the provider that raises the message. Placeholders follow the order of the raiser's parameters,
// not their order in the sentence: in kFailedWithStatus, %2 names the action, %3 the operation and
// %1 the status, so the parameters must be passed as status, action, operation. In
// kNotAllowedValue, %2 comes straight after the period with no space, so whatever fills it is
// appended to the sentence as is and must bring its own leading space. A parameter added to a text
// must also be supplied by every place that raises that id.
const DUXMessageText kTexts[] = {
    // Entry table and sessions.
    {kInvalidSessionHandle,
     "The session handle is not valid. Open a session with ProviderOpenSession and pass the handle it returned."},
    {kAssertionFailed, "An internal assertion failed: %1 (at %2). Report this fault with the provider log."},
    {kInternalError, "An internal error occurred: %1. Check the provider log for details."},
    {kUnexpectedError, "An unexpected error occurred inside the provider. Check the provider log for details."},
    {kNoErrorRecorded, "No error was recorded."},
    {kNoActionChosen,
     "No action has been chosen for this session yet. Send a set-info document naming an action first."},
    {kOperationNotProvided,
     "The session's action does not provide this operation. Use the operations of that action, or open a session for "
     "another action."},
    {kNoInputData, "The input data is missing or empty. Pass a buffer that holds the data."},
    {kFailedWithStatus, "The %2 action's %3 failed with status %1. Check the provider log for details."},
    {kActionNotBuilt,
     "The session holds no action because building it failed. Close the session, check the provider log and open a new "
     "session."},
    // Info documents.
    {kMissingArgument,
     "A required argument or setting is missing or invalid (a null document or result pointer, or a setting such as a "
     "lifetime out of range). Pass it and try again."},
    {kDocumentNotParsed, "The document could not be parsed as XML (%1). Check that it is well-formed."},
    {kWrongRootElement, "The document has the wrong root element; the root must be '%1'."},
    {kUnknownElements,
     "The document contains elements that are not recognized: %1. Remove them or correct their names (names are "
     "case-sensitive)."},
    {kPropertyReset, "The property '%1' cannot be reset within the same session. Open a new session to change it."},
    {kNotAllowedValue, "The property '%1' is not set to one of its allowed values.%2"},
    {kNoIdentity, "The configuration names no identity. Add exactly one identity under identities."},
    {kTooManyIdentities, "The configuration names more than one identity. Keep exactly one identity under identities."},
    {kActionNotAvailable,
     "The action '%1' is not available in this provider. Choose one of the actions a get-info query lists."},
    {kNoActionNamed,
     "The set-info document names no action. The first set-info document of a session needs an action element naming "
     "one of the provider's actions."},
    // Shared by the token actions.
    {kUnsupportedDigest,
     "The digest algorithm '%1' is not supported. Use SHA1, SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512."},
    {kBadTokenLayout,
     "The token or encrypted data has a layout or version this provider does not support, or is damaged. Use a "
     "supported version and present data made by this installation unchanged."},
    {kNoPassword,
     "No password is configured for this action. Set PasswordHMAC (for PasswordHMAC) or EncryptionPassword (for "
     "PasswordEncrypt) in a set-info document before protecting or unprotecting data."},
    {kBadExternalFlag,
     "The external flag of the secure-state signature is missing or not valid. Set externalFlag to true or false "
     "before signing."},
    {kBadValidationFlag,
     "The validation flag of the secure-state signature is missing or not valid. Set validationFlag to true or "
     "false before signing."},
    {kTokenVersionUnknown,
     "The token given to %1 has a version (%2) this action does not make: it is damaged, or the data and the token "
     "were swapped. Unprotect takes the data as its input and the token in the output buffer."},
    // Encryption (CSK, temporary, password, cipher stream, PKCS#7, PDF).
    {kUnsupportedCipher,
     "The cipher %1 is not supported. For a CSK store, replace the key with one for aes-128-cbc, aes-256-cbc, "
     "des-ede3-cbc, des-cbc, rc4 or rc2-cbc ('vskctl csk rotate'); in a set-info document, name a cipher of the "
     "provider's cipher table."},
    {kNoDataLocation,
     "The data location is not set or not supported by this action. Set dataLocation to 'memory' (or, where the "
     "action allows it, 'file') in a set-info document before protecting or unprotecting data."},
    {kNoOutputFile,
     "No output file is configured. Set fileOutput to the name of the file to write when dataLocation is 'file'."},
    {kNoInputFile, "No input file name was given. Pass the name of the file to encrypt as the input data."},
    {kInputFileEmpty, "The input file '%1' is empty. Pass a file that holds the data to encrypt."},
    {kInputFileNotRead,
     "The input file '%1' could not be read (status %2). Check that the file exists and that the server's account "
     "may read it."},
    {kEncryptFailed,
     "The data could not be encrypted: it is too large (the limit is just under 2 GB) or the cipher is not "
     "available in this installation. Split the data, or check the cipher configuration and the provider log."},
    {kEncodeFailed,
     "The encrypted data could not be encoded as PKCS#7 EncryptedData: the CSK's cipher has no ASN.1 identifier "
     "or its IV cannot be expressed as parameters. Use a CSK for AES, triple DES, DES, RC2 or RC4."},
    {kOutputFileNotWritten,
     "The output file '%1' could not be written (status %2). Check that its directory exists, that the server's "
     "account may write there and that the disk is not full."},
    {kNotEncryptedData,
     "The data is not a PKCS#7 EncryptedData structure made by CSK encryption, or it names an unsupported cipher. "
     "Pass the unchanged result of a CSKEncrypt protect."},
    {kUnknownCsk,
     "The data was encrypted with a CSK that is not in this server's CSK store. Check that the server uses the CSK "
     "store of the installation that encrypted the data."},
    {kDecryptFailed,
     "The data could not be decrypted: it is damaged, or it was encrypted with another key or cipher. Pass the "
     "unchanged result of the same action; temporary keys last only as long as the session that made them."},
    // PKCS#7 sign and encrypt.
    {kCipherWithoutOid,
     "The configured cipher has no ASN.1 object identifier, so a PKCS#7 message cannot name it. Choose another "
     "confAlg, for example AES-256-CBC."},
    {kNoRecipients,
     "No recipients are configured. Add at least one recipient to the recipients list before encrypting."},
    {kRecipientNotFound,
     "The certificate of a recipient could not be found. Give its certificate in x509Data (base64 of DER), or its "
     "subject together with a file holding its PEM certificate, or the subject of this server's own identity."},
    {kNoSigningCertificate,
     "The server has no signing certificate. Check the identity keystore configured under caInfo and its password."},
    {kNoSigningKey,
     "The server has no private key for its signing certificate. Check the identity keystore configured under "
     "caInfo and its password."},
    {kSignFailed,
     "The data could not be signed. Check that the identity keystore holds a certificate and the matching private "
     "key; the entries below give OpenSSL's reasons."},
    {kSignedNotWritten,
     "The signed message could not be written. Check the output file, its directory and the free disk space."},
    {kNoHostBuffer, "The host did not provide a buffer for the result. The host may be out of memory."},
    {kNotSigned,
     "The data is not a DER PKCS#7 signed message. Pass the unchanged result of a Sign (or, decrypted, of a "
     "SignAndEncrypt) protect."},
    {kNotAddressedToServer,
     "The message is not addressed to any encryption identity of this server, current or earlier. It was "
     "encrypted for another recipient, or the identity's key was not kept when its certificate was replaced."},
    {kVerifyFailed,
     "The signature could not be verified: the data was changed, or the signer's certificate is not issued by a "
     "certification authority this server trusts."},
    {kOpenSSLReported, "OpenSSL reported: %1"},
    // File signatures.
    {kFileSigningCertificate,
     "The file-signing certificate could not be read. When the installation replaces the built-in certificate "
     "with configuration/filesignature.pem, check that this file holds one PEM certificate; otherwise remove it."},
    {kFileSigningPublicKey,
     "The public key of the file-signing certificate could not be used. Replace configuration/filesignature.pem "
     "with a certificate holding an RSA or DSA public key, or remove it to use the built-in certificate."},
    {kFileSignatureNotChecked,
     "The file signature could not be checked: the signature is malformed or does not fit the certificate's key. "
     "Sign the file again as the release instructions describe; the entries below give OpenSSL's reasons."},
    {kCheckedFileNotRead,
     "The file '%1' could not be checked: %2. Pass the path of an existing regular file the server's account may "
     "read."},
    {kSignatureFileNotRead,
     "The signature file '%1' could not be read: %2. Its signature belongs beside the file, in base64, in a file named "
     "after it with '.signature' added."},
    {kSignatureNotBase64,
     "The signature file '%1' does not hold base64 text. Put the file's signature there unchanged, in base64."},
    {kNoFileToCheck,
     "No usable file name was given: the name is empty or holds a NUL byte. Pass the path of the file to check as the "
     "input data."},
    {kOnlyFilesChecked,
     "FileSignature checks files only, but dataLocation is '%1'. Set dataLocation to 'file' and pass a file's path."},
    // PDF encryption.
    {kCipherSetupFailed,
     "The cipher could not be set up with the configured algorithm, key and IV. Check that the key length suits the "
     "algorithm (16 bytes for AES-128, 32 for AES-256) and that the cipher is available in this installation."},
    {kPdfSettingMissing,
     "The PDF encryption setting '%1' is missing or cannot be read. Send it in a set-info document: keydata as "
     "base64, FileId as hexadecimal text, PDFRevision as 2, 3 or 4, object and generation as decimal numbers."},
    {kBadInitializationVector,
     "The initialization vector does not fit the cipher: initializationVectorLength ('%1') must equal the cipher's "
     "block size (%2) and initializationVector must hold that many bytes in base64. Send both, or neither to have "
     "a random IV made."},
    {kPdfPermissionsNotSet,
     "The PDF permissions are not set: AllowPrint must be 'true' or 'false', and either all four Allow settings or "
     "a decimal permissions value must be given."},
    {kBadAllowCopyContent,
     "The AllowCopyContent setting must be 'true' or 'false'. Correct it in the set-info document."},
    {kBadAllowEditAnnotation,
     "The AllowEditAnnotation setting must be 'true' or 'false'. Correct it in the set-info document."},
    {kBadAllowEditContent,
     "The AllowEditContent setting must be 'true' or 'false'. Correct it in the set-info document."},
    {kNoPdfPassword,
     "Neither an owner nor a user password is configured for PDF encryption. Set OwnerPassword or UserPassword (or "
     "both) in the set-info document."},
    {kPdfPermissionsFailed,
     "The PDF permissions could not be set up. Correct the Allow settings or the permissions value named in the "
     "message below."},
    // The certificate manager and the PKCS#12 keystore.
    {kNoKeystoreFile, "No keystore file is configured for '%1'. Set caInfo/ca/file in the configuration."},
    {kUnknownDNAttribute,
     "The distinguished name '%1' has an attribute that is not supported. Use C, ST, L, O, OU, CN or EMAIL."},
    {kSigningCertificateExpired,
     "The signing certificate has expired and cannot be renewed here. Install a new identity certificate."},
    {kEncryptionCertificateExpired,
     "The encryption certificate has expired and cannot be renewed here. Install a new identity certificate."},
    {kKeystoreFile,
     "The keystore file %1 cannot be opened, read or locked, or does not hold the requested key pair. Check that "
     "the file exists and is a PKCS#12 keystore, that the server may read and write it and its directory, that no "
     "other process keeps its lock file locked, and that the document was made for a certificate of this keystore."},
    {kKeystorePassword,
     "The password of %1 is wrong or could not be opened. Configure the password the file was protected with; when "
     "the password is stored encrypted, store it again on this computer."},
    // The CSK store.
    {kNoUsableCsk,
     "No usable CSK could be read from the CSK store file: it is empty, a block in it is incomplete or damaged, or "
     "it holds a V3 block while FIPS mode is on. Restore the file from a copy (a '.bak' file beside it, left by an "
     "older build whose save was interrupted, may hold one); a store of V3 blocks is rewritten in V4 blocks, which "
     "FIPS mode reads, with 'vskctl csk migrate'."},
    {kCskNotDecrypted,
     "A CSK in the store file '%1' could not be decrypted, most likely because the store password is wrong. "
     "Configure the password the file was written with."},
    {kCskStoreNotReadable,
     "The CSK store file '%1' could not be opened or read. Check that the file exists and that the server's "
     "account may read and write it and its directory."},
    {kCskRemoteFailed,
     "The CSK could not be obtained from the content manager at '%1'. Check that the content manager is running "
     "and reachable from this server, then look in its log for the cause."},
    {kRotateEmptyStore,
     "The CSK store file '%1' holds no key, so no key was added to it. Restore the store from a copy if it held "
     "keys before; to start a new store, use 'vskctl csk create' on a new file, or 'vskctl csk rotate --force'."},
    {kRotateUnreadableKeys,
     "The CSK store file '%1' was not rotated: a rewrite would lose the keys that cannot be read. Check the store "
     "password and restore the file from a copy; 'vskctl csk rotate --force' starts over with the keys that can be "
     "read and keeps the old file beside the store."},
    {kCskResponseNotDecrypted,
     "The content manager's answer to a CSK request could not be decrypted with this server's encryption "
     "identity. Check that the content manager answers with the certificate this server sent, and that the "
     "identity keystore holds its private key."},
    {kCskServerError,
     "The content manager at '%1' refused the CSK request. Look in the content manager's log for the cause; "
     "check that this server's identity is issued by the installation's CA."},
    {kCskReadTimedOut,
     "The content manager at '%1' did not answer the CSK request in time. Check that the content manager is "
     "running and not overloaded, then try again."},
    {kCskExpired,
     "The current CSK of the store file '%1' has expired: it is older than the lifetime of %2 days set by csk/lifetime "
     "(a missing lifetime counts as 0, so the key expires at once). Set csk/lifetime to the number of days a key stays "
     "current, or make a new current key with 'vskctl csk rotate'."},
    {kCskNoSource,
     "No CSK can be obtained for the store file '%1': the store is not read (csk/cached is not 'true') or holds no "
     "current key, and no content manager is configured to ask. Set csk/cached to true for a store this server reads."},
    {kCskIdNotInStore,
     "No CSK with id '%1' is in the store file '%2'. The token or data was made with a key of another installation, "
     "is damaged, or the data and the token were swapped."},
    {kCskStoreNotWritten,
     "The CSK store file '%1' could not be written: %2. Check that its directory exists and that the server's account "
     "may write the file, its directory and its lock file."},
    // The HTTP/SOAP clients.
    {kUrlWithoutHostPort, "The URL '%1' does not name a host and a port. Give it as scheme://host:port/path."},
    {kRequestFailed,
     "The request to '%1' failed or was not answered with success. Check that the service at that URL "
     "is running, reachable and trusted."},
    {kAutoCAServerError,
     "The automatic CA refused to issue a certificate: %1. Check the automatic CA's log and its password "
     "setting, which must match the provider's."},
};

// The catalog is built during the static initialisation of this file from the file name
// "VSK_Crypto", the table and its length. The length comes from sizeof, so adding or removing an
// entry never needs a count kept by hand: with 84 entries, sizeof kTexts / sizeof kTexts[0] is 84.
// Nothing in this file refers to kCatalog after it is constructed, so constructing it is its only
// use here.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace

// Gives callers outside this file the same table the catalog was built from. It returns a pointer
// to the first entry and writes the entry count through the reference, so a caller walks kTexts[0]
// to kTexts[count - 1]. The table has static storage, so the pointer stays valid for the life of
// the process.
const DUXMessageText* texts(size_t& count) {
    // The same sizeof quotient as the catalog's, so both always see the same number of entries.
    count = sizeof kTexts / sizeof kTexts[0];
    // The array decays to a pointer to its first element; callers must not write through it,
    // because the entries are const.
    return kTexts;
}

}  // namespace vsk::msg
