// Texts of the "VSK_Crypto" messages raised by the CSK and temporary
// encryption actions. %1, %2 stand for the message's parameters in order.
// 0x9573E8C7 (unsupported cipher) is registered with the CSK store's texts.
#include "platform/DUXMessage.h"

namespace {

// Pairs each message id with its text. Where a text holds %1 or %2, the parameters added to the
// raised message fill them in order, so a text must have as many placeholders as its raisers add.
// For example, the input-file messages take the file name and then the status as text. Ids that
// these actions raise but that are registered with the CSK store's texts are absent here.
const DUXMessageText kTexts[] = {
    {0x95797626,
     "The data location is not set or not supported by this action. Set dataLocation to 'memory' (or, where the "
     "action allows it, 'file') in a set-info document before protecting or unprotecting data."},
    {0x9577a132,
     "No output file is configured. Set fileOutput to the name of the file to write when dataLocation is 'file'."},
    {0x9578f6ad, "No input file name was given. Pass the name of the file to encrypt as the input data."},
    {0x957e8c31, "The input file '%1' is empty. Pass a file that holds the data to encrypt."},
    {0x95714749,
     "The input file '%1' could not be read (status %2). Check that the file exists and that the server's account "
     "may read it."},
    {0x9573f79c,
     "The data could not be encrypted: it is too large (the limit is just under 2 GB) or the cipher is not "
     "available in this installation. Split the data, or check the cipher configuration and the provider log."},
    {0x957b118f,
     "The encrypted data could not be encoded as PKCS#7 EncryptedData: the CSK's cipher has no ASN.1 identifier "
     "or its IV cannot be expressed as parameters. Use a CSK for AES, triple DES, DES, RC2 or RC4."},
    {0x95783dcb,
     "The output file '%1' could not be written (status %2). Check that its directory exists, that the server's "
     "account may write there and that the disk is not full."},
    {0x9578d18e,
     "The data is not a PKCS#7 EncryptedData structure made by CSK encryption, or it names an unsupported cipher. "
     "Pass the unchanged result of a CSKEncrypt protect."},
    {0x957f3ced,
     "The data was encrypted with a CSK that is not in this server's CSK store. Check that the server uses the CSK "
     "store of the installation that encrypted the data."},
    {0x9573f753,
     "The data could not be decrypted: it is damaged, or it was encrypted with another key or cipher. Pass the "
     "unchanged result of the same action; temporary keys last only as long as the session that made them."},
};

// Built during static initialisation from the whole table. The count comes from the array's size,
// so an added entry needs no other change. It sits in an unnamed namespace, so nothing else in the
// program refers to it by name; constructing it under "VSK_Crypto" is its whole job.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
