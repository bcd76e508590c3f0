// Texts of the certificate manager's messages.
#include "platform/DUXMessage.h"

namespace {

// Each entry pairs a message id with its text, whose %1 stands for a parameter added to the
// message.
const DUXMessageText kTexts[] = {
    {0x9570587E, "No keystore file is configured for '%1'. Set caInfo/ca/file in the configuration."},
    {0x957C5D50, "The distinguished name '%1' has an attribute that is not supported. Use C, ST, L, O, OU, CN or EMAIL."},
    {0x9579DAB6, "The signing certificate has expired and cannot be renewed here. Install a new identity certificate."},
    {0x95726467, "The encryption certificate has expired and cannot be renewed here. Install a new identity certificate."},
};

// The entry count comes from the table's own size, so an added text needs no other change.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
