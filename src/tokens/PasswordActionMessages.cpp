// Texts of the "VSK_Crypto" messages first raised by the password-keyed token
// actions. The other ids they raise are registered with the shared texts.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    {0x957670c5,
     "No password is configured for this action. Set PasswordHMAC (for PasswordHMAC) or EncryptionPassword (for "
     "PasswordEncrypt) in a set-info document before protecting or unprotecting data."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
