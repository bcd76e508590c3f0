// Texts of the HTTP/SOAP clients' messages.
#include "platform/DUXMessage.h"

namespace {

// Texts for two message ids; in both, %1 is filled from the first parameter, which is the URL.
const DUXMessageText kTexts[] = {
    {0x9574B3A4, "The URL '%1' does not name a host and a port. Give it as scheme://host:port/path."},
    {0x9575D624, "The request to '%1' failed or was not answered with success. Check that the service at that URL "
                 "is running, reachable and trusted."},
};

// These ids are looked up under the "VSK_Crypto" catalogue name.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
