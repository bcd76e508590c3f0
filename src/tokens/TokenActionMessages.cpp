// Texts of the "VSK_Crypto" messages raised by the token actions.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    // Shared by the token and encryption actions.
    {0x957abeac,
     "The token or encrypted data has a layout or version this provider does not support, or is damaged. Use a "
     "supported version and present data made by this installation unchanged."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
