// Texts of the "VSK_Crypto" messages raised by the PKCS#7 sign, encrypt and
// sign-and-encrypt actions. %1 stands for the message's parameter. The
// location, file, cipher, enveloping and decryption messages they share with
// the CSK encryption actions are registered with those actions' texts.
#include "platform/DUXMessage.h"

namespace {

// Each entry pairs a message id with its text. The texts name the settings to change (confAlg,
// recipients, x509Data, caInfo), so a reader of the error knows where to look. The sign-failure
// text refers to "the entries below"; those are the "OpenSSL reported: %1" entries at the end of
// this table.
const DUXMessageText kTexts[] = {
    {0x95779957,
     "The configured cipher has no ASN.1 object identifier, so a PKCS#7 message cannot name it. Choose another "
     "confAlg, for example AES-256-CBC."},
    {0x957744aa, "No recipients are configured. Add at least one recipient to the recipients list before encrypting."},
    {0x9575f3af,
     "The certificate of a recipient could not be found. Give its certificate in x509Data (base64 of DER), or its "
     "subject together with a file holding its PEM certificate, or the subject of this server's own identity."},
    {0x957cf12c,
     "The server has no signing certificate. Check the identity keystore configured under caInfo and its password."},
    {0x957a11cd,
     "The server has no private key for its signing certificate. Check the identity keystore configured under "
     "caInfo and its password."},
    {0x957214f2,
     "The data could not be signed. Check that the identity keystore holds a certificate and the matching private "
     "key; the entries below give OpenSSL's reasons."},
    {0x95721323, "The signed message could not be written. Check the output file, its directory and the free disk space."},
    {0x95760056, "The host did not provide a buffer for the result. The host may be out of memory."},
    {0x9579131e,
     "The data is not a DER PKCS#7 signed message. Pass the unchanged result of a Sign (or, decrypted, of a "
     "SignAndEncrypt) protect."},
    {0x957acfcf,
     "The message is not addressed to any encryption identity of this server, current or earlier. It was "
     "encrypted for another recipient, or the identity's key was not kept when its certificate was replaced."},
    {0x9575981f,
     "The signature could not be verified: the data was changed, or the signer's certificate is not issued by a "
     "certification authority this server trusts."},
    {0x957E0551, "OpenSSL reported: %1"},
};

// The count is taken from the array itself, so adding or removing an entry in kTexts needs no
// other change. Every text above is filed under the "VSK_Crypto" catalog name, and the catalog has
// static storage, so it lasts for the whole program.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
