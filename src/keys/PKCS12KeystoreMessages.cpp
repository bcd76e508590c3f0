// Texts of the "VSK_Crypto" messages set by the PKCS#12 keystore.
#include "platform/DUXMessage.h"

namespace {

// Each entry pairs a message id with its text; %1 is a placeholder for an argument supplied where
// the message is set.
const DUXMessageText kTexts[] = {
    {0x957C6328,
     "The keystore file %1 cannot be opened, read or locked, or does not hold the requested key pair. Check that "
     "the file exists and is a PKCS#12 keystore, that the server may read and write it and its directory, that no "
     "other process keeps its lock file locked, and that the document was made for a certificate of this keystore."},
    {0x9578156A,
     "The password of %1 is wrong or could not be opened. Configure the password the file was protected with; when "
     "the password is stored encrypted, store it again on this computer."},
};

// The entry count comes from the array's size, so adding a text to kTexts needs no change here.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
