// Texts of the "VSK_Crypto" messages raised by the secure-state signature.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    {0x9572c8b2,
     "The external flag of the secure-state signature is missing or not valid. Set externalFlag to true or false "
     "before signing."},
    {0x957ba8c4,
     "The validation flag of the secure-state signature is missing or not valid. Set validationFlag to true or "
     "false before signing."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
