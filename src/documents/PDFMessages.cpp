// Texts of the "VSK_Crypto" messages first raised by the PDF encryption
// actions. The other ids they raise (0x9579329A, 0x9573E8C7, 0x9573F79C,
// 0x9573F753, 0x957670C5) are registered with the texts of their first users.
// %1, %2 stand for the message's parameters in order.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    {0x957511e2,
     "The cipher could not be set up with the configured algorithm, key and IV. Check that the key length suits the "
     "algorithm (16 bytes for AES-128, 32 for AES-256) and that the cipher is available in this installation."},
    {0x9578c741,
     "The PDF encryption setting '%1' is missing or cannot be read. Send it in a set-info document: keydata as "
     "base64, FileId as hexadecimal text, PDFRevision as 2, 3 or 4, object and generation as decimal numbers."},
    {0x95765b45,
     "The initialization vector does not fit the cipher: initializationVectorLength ('%1') must equal the cipher's "
     "block size (%2) and initializationVector must hold that many bytes in base64. Send both, or neither to have "
     "a random IV made."},
    {0x9578db3e,
     "The PDF permissions are not set: AllowPrint must be 'true' or 'false', and either all four Allow settings or "
     "a decimal permissions value must be given."},
    {0x95767533, "The AllowCopyContent setting must be 'true' or 'false'. Correct it in the set-info document."},
    {0x95752acd, "The AllowEditAnnotation setting must be 'true' or 'false'. Correct it in the set-info document."},
    {0x957dc36e, "The AllowEditContent setting must be 'true' or 'false'. Correct it in the set-info document."},
    {0x95721908,
     "Neither an owner nor a user password is configured for PDF encryption. Set OwnerPassword or UserPassword (or "
     "both) in the set-info document."},
    {0x95755171,
     "The PDF permissions could not be set up. Correct the Allow settings or the permissions value named in the "
     "message below."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
