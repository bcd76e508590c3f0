// Texts of the "VSK_Crypto" messages raised only by the file signature
// action. The location, output-file, encryption, verification and OpenSSL
// detail messages it and the cipher stream action share with other actions
// are registered with those actions' texts.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    {0x957a22e6,
     "The file-signing certificate could not be read. When the installation replaces the built-in certificate "
     "with configuration/filesignature.pem, check that this file holds one PEM certificate; otherwise remove it."},
    {0x957a08b3,
     "The public key of the file-signing certificate could not be used. Replace configuration/filesignature.pem "
     "with a certificate holding an RSA or DSA public key, or remove it to use the built-in certificate."},
    {0x9574361d,
     "The file signature could not be checked: the signature is malformed or does not fit the certificate's key. "
     "Sign the file again as the release instructions describe; the entries below give OpenSSL's reasons."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
