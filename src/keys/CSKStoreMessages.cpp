// Texts of the "VSK_Crypto" messages raised by the CSK store. %1 stands for
// the message's parameter.
#include "platform/DUXMessage.h"

namespace {

const DUXMessageText kTexts[] = {
    {0x9573E8C7,
     "The cipher %1 is not supported. For a CSK store, replace the key with one for aes-128-cbc, aes-256-cbc, "
     "des-ede3-cbc, des-cbc, rc4 or rc2-cbc ('vskctl csk rotate'); in a set-info document, name a cipher of the "
     "provider's cipher table."},
    {0x95770866,
     "No usable CSK could be read from the CSK store file: it is empty, a block in it is incomplete or damaged, or "
     "it holds a V3 block while FIPS mode is on. Restore the file from a copy (a '.bak' file beside it is kept when "
     "a save was interrupted) or rewrite the keys in a supported format."},
    {0x957B65E2,
     "A CSK in the store file '%1' could not be decrypted, most likely because the store password is wrong. "
     "Configure the password the file was written with."},
    {0x957888F5,
     "The CSK store file '%1' could not be opened or read. Check that the file exists and that the server's "
     "account may read and write it and its directory."},
    {0x95777FFB,
     "The CSK could not be obtained from the content manager at '%1'. Check that the content manager is running "
     "and reachable from this server, then look in its log for the cause."},
};

const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
