// Ids of the "VSK_Crypto" message file, one name for each. The texts are in
// MessageTexts.cpp, in the same order; an error document shows an id as
// "VSK-XXXXXXXX".
#pragma once

#include <cstddef>
#include <cstdint>

struct DUXMessageText;

namespace vsk::msg {

// Entry table and sessions.
constexpr uint32_t kInvalidSessionHandle = 0x9579D143;  // the handle names no open session
constexpr uint32_t kAssertionFailed = 0x957181F3;       // a core-library assertion; parameters: text, file:line
constexpr uint32_t kInternalError = 0x95717E9D;         // parameter: what failed
constexpr uint32_t kUnexpectedError = 0x957069E1;       // any other exception caught at the table
constexpr uint32_t kNoErrorRecorded = 0x957F54B4;
constexpr uint32_t kNoActionChosen = 0x957D0A13;
constexpr uint32_t kOperationNotProvided = 0x957D0A14;
constexpr uint32_t kNoInputData = 0x957D0A15;
constexpr uint32_t kFailedWithStatus = 0x957D0A16;  // parameters: the status, the action, the operation
constexpr uint32_t kActionNotBuilt = 0x957D0A17;

// Info documents.
constexpr uint32_t kMissingArgument = 0x9579329A;  // a null argument, or a setting missing or out of range
constexpr uint32_t kDocumentNotParsed = 0x95724F3A;  // parameter: the parser's first error
constexpr uint32_t kWrongRootElement = 0x9572906D;  // parameter: the expected root
constexpr uint32_t kUnknownElements = 0x957F16AA;  // parameter: the elements' paths
constexpr uint32_t kPropertyReset = 0x957A6096;    // parameter: the property
constexpr uint32_t kNotAllowedValue = 0x95757270;  // parameters: the property, an optional hint
constexpr uint32_t kNoIdentity = 0x9575AA0E;
constexpr uint32_t kTooManyIdentities = 0x957A9119;
constexpr uint32_t kActionNotAvailable = 0x957D0A11;  // parameter: the action name
constexpr uint32_t kNoActionNamed = 0x957D0A12;

// Shared by the token actions.
constexpr uint32_t kUnsupportedDigest = 0x957B3BF7;  // parameter: the digest name
constexpr uint32_t kBadTokenLayout = 0x957ABEAC;
constexpr uint32_t kNoPassword = 0x957670C5;
constexpr uint32_t kBadExternalFlag = 0x9572C8B2;
constexpr uint32_t kBadValidationFlag = 0x957BA8C4;
constexpr uint32_t kTokenVersionUnknown = 0x957BA8C5;  // parameters: the action, the version byte read

// Encryption (CSK, temporary, password, cipher stream, PKCS#7, PDF).
constexpr uint32_t kUnsupportedCipher = 0x9573E8C7;  // parameter: the cipher name
constexpr uint32_t kNoDataLocation = 0x95797626;
constexpr uint32_t kNoOutputFile = 0x9577A132;
constexpr uint32_t kNoInputFile = 0x9578F6AD;
constexpr uint32_t kInputFileEmpty = 0x957E8C31;    // parameter: the file
constexpr uint32_t kInputFileNotRead = 0x95714749;  // parameters: the file, the status
constexpr uint32_t kEncryptFailed = 0x9573F79C;
constexpr uint32_t kEncodeFailed = 0x957B118F;
constexpr uint32_t kOutputFileNotWritten = 0x95783DCB;  // parameters: the file, the status
constexpr uint32_t kNotEncryptedData = 0x9578D18E;
constexpr uint32_t kUnknownCsk = 0x957F3CED;
constexpr uint32_t kDecryptFailed = 0x9573F753;

// PKCS#7 sign and encrypt.
constexpr uint32_t kCipherWithoutOid = 0x95779957;
constexpr uint32_t kNoRecipients = 0x957744AA;
constexpr uint32_t kRecipientNotFound = 0x9575F3AF;
constexpr uint32_t kNoSigningCertificate = 0x957CF12C;
constexpr uint32_t kNoSigningKey = 0x957A11CD;
constexpr uint32_t kSignFailed = 0x957214F2;
constexpr uint32_t kSignedNotWritten = 0x95721323;
constexpr uint32_t kNoHostBuffer = 0x95760056;
constexpr uint32_t kNotSigned = 0x9579131E;
constexpr uint32_t kNotAddressedToServer = 0x957ACFCF;
constexpr uint32_t kVerifyFailed = 0x9575981F;
constexpr uint32_t kOpenSSLReported = 0x957E0551;  // parameter: OpenSSL's error text

// File signatures.
constexpr uint32_t kFileSigningCertificate = 0x957A22E6;
constexpr uint32_t kFileSigningPublicKey = 0x957A08B3;
constexpr uint32_t kFileSignatureNotChecked = 0x9574361D;
constexpr uint32_t kCheckedFileNotRead = 0x9574361E;     // parameters: the file, the system's reason
constexpr uint32_t kSignatureFileNotRead = 0x9574361F;   // parameters: the signature file, the reason
constexpr uint32_t kSignatureNotBase64 = 0x95743620;     // parameter: the signature file
constexpr uint32_t kNoFileToCheck = 0x95743621;
constexpr uint32_t kOnlyFilesChecked = 0x95743622;       // parameter: the data location set

// PDF encryption.
constexpr uint32_t kCipherSetupFailed = 0x957511E2;
constexpr uint32_t kPdfSettingMissing = 0x9578C741;        // parameter: the setting
constexpr uint32_t kBadInitializationVector = 0x95765B45;  // parameters: the IV length given, the block size
constexpr uint32_t kPdfPermissionsNotSet = 0x9578DB3E;
constexpr uint32_t kBadAllowCopyContent = 0x95767533;
constexpr uint32_t kBadAllowEditAnnotation = 0x95752ACD;
constexpr uint32_t kBadAllowEditContent = 0x957DC36E;
constexpr uint32_t kNoPdfPassword = 0x95721908;
constexpr uint32_t kPdfPermissionsFailed = 0x95755171;

// The certificate manager and the PKCS#12 keystore.
constexpr uint32_t kNoKeystoreFile = 0x9570587E;      // parameter: the identity
constexpr uint32_t kUnknownDNAttribute = 0x957C5D50;  // parameter: the name
constexpr uint32_t kSigningCertificateExpired = 0x9579DAB6;
constexpr uint32_t kEncryptionCertificateExpired = 0x95726467;
constexpr uint32_t kKeystoreFile = 0x957C6328;      // parameter: the file; cannot be opened, read or locked
constexpr uint32_t kKeystorePassword = 0x9578156A;  // parameter: the file

// The CSK store.
constexpr uint32_t kNoUsableCsk = 0x95770866;
constexpr uint32_t kCskNotDecrypted = 0x957B65E2;       // parameter: the store file
constexpr uint32_t kCskStoreNotReadable = 0x957888F5;   // parameter: the store file
constexpr uint32_t kCskRemoteFailed = 0x95777FFB;       // parameter: the content manager's URL
constexpr uint32_t kRotateEmptyStore = 0x957C5A01;      // parameter: the store file
constexpr uint32_t kRotateUnreadableKeys = 0x957C5A02;  // parameter: the store file
constexpr uint32_t kCskResponseNotDecrypted = 0x9571E30B;
constexpr uint32_t kCskServerError = 0x957F18EB;   // parameter: the content manager's URL
constexpr uint32_t kCskReadTimedOut = 0x957E2B6E;  // parameter: the content manager's URL
constexpr uint32_t kCskExpired = 0x957C5A03;           // parameters: the store file, the lifetime in days
constexpr uint32_t kCskNoSource = 0x957C5A04;          // parameter: the store file
constexpr uint32_t kCskIdNotInStore = 0x957C5A05;      // parameters: the key id (base64), the store file
constexpr uint32_t kCskStoreNotWritten = 0x957C5A06;   // parameters: the store file, the system's reason

// The HTTP/SOAP clients.
constexpr uint32_t kUrlWithoutHostPort = 0x9574B3A4;  // parameter: the URL
constexpr uint32_t kRequestFailed = 0x9575D624;       // parameter: the URL
constexpr uint32_t kAutoCAServerError = 0x957D061F;   // parameter: the automatic CA's own text
// A certificate request that could not be built shares its id (and text) with kNoHostBuffer.
constexpr uint32_t kCertificateRequestNotBuilt = kNoHostBuffer;

// The registered texts, one per id above (for the test that keeps the two whole).
const DUXMessageText* texts(size_t& count);

}  // namespace vsk::msg
