// Texts of the "VSK_Crypto" messages raised by the token actions.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    {0x957abeac,
     "The token version is not supported: only versions 1 and 2 exist. Configure version 1 or 2, or present a "
     "token issued by this installation."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
