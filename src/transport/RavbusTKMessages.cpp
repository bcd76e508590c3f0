// English texts of the socket layer's catalogue.
#include "platform/DUXMessage.h"
#include "transport/RavbusTKException.h"

namespace {
// Each entry pairs a message id with its text; %1, %2 and so on are filled in the order addParm
// added the parameters, so the socket-error text shows the failing operation (second parameter)
// before the error text (first).
const DUXMessageText kTexts[] = {
    {RVTK_MSG_SOCKET_ERROR,
     "The network operation %2 failed: %1. Check that the server is running and reachable and that "
     "its certificate is trusted and issued for the host name used."},
    {RVTK_MSG_BAD_URL, "The URL is not valid (%1): %2. Use the form scheme://host:port/path."},
    {RVTK_MSG_NO_ADDRESS_URL,
     "No connection could be set up for the URL %1 %2 %3. Check the host name and the URL."},
    {RVTK_MSG_NO_ADDRESS_HOST,
     "No connection could be set up for the address %1 and port %2 %3 %4. Check the host name and port."},
    {RVTK_MSG_NOT_SUPPORTED, "The socket does not support the operation %1."},
};
// The catalogue takes the name every RavbusTKMessage is built with, and the count comes from the
// array, so a new entry needs no other change.
const DUXMessageCatalog kCatalog(RavbusTKMessage::kMessageFile, kTexts, sizeof kTexts / sizeof kTexts[0]);
}  // namespace
