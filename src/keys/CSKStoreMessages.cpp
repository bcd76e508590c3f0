// Texts of the "VSK_Crypto" messages raised by the CSK store. %1 stands for
// the message's parameter.
#include "platform/DUXMessage.h"

namespace {

// Each entry pairs a 32-bit message identifier with its text; %1 in a text is where the parameter
// added to the raised message goes, so texts without %1 show no parameter.
const DUXMessageText kTexts[] = {
    {0x9573E8C7,
     "The cipher %1 is not supported. For a CSK store, replace the key with one for aes-128-cbc, aes-256-cbc, "
     "des-ede3-cbc, des-cbc, rc4 or rc2-cbc ('vskctl csk rotate'); in a set-info document, name a cipher of the "
     "provider's cipher table."},
    {0x95770866,
     "No usable CSK could be read from the CSK store file: it is empty, a block in it is incomplete or damaged, or "
     "it holds a V3 block while FIPS mode is on. Restore the file from a copy (a '.bak' file beside it, left by an "
     "older build whose save was interrupted, may hold one) or rewrite the keys in a supported format."},
    {0x957B65E2,
     "A CSK in the store file '%1' could not be decrypted, most likely because the store password is wrong. "
     "Configure the password the file was written with."},
    {0x957888F5,
     "The CSK store file '%1' could not be opened or read. Check that the file exists and that the server's "
     "account may read and write it and its directory."},
    {0x95777FFB,
     "The CSK could not be obtained from the content manager at '%1'. Check that the content manager is running "
     "and reachable from this server, then look in its log for the cause."},
    {0x957C5A01,
     "The CSK store file '%1' holds no key, so no key was added to it. Restore the store from a copy if it held "
     "keys before; to start a new store, use 'vskctl csk create' on a new file, or 'vskctl csk rotate --force'."},
    {0x957C5A02,
     "The CSK store file '%1' was not rotated: a rewrite would lose the keys that cannot be read. Check the store "
     "password and restore the file from a copy; 'vskctl csk rotate --force' starts over with the keys that can be "
     "read and keeps the old file beside the store."},
};

// The catalog named "VSK_Crypto" is built at static initialisation from the table. Its entry count
// is derived from the array size (seven here), so entries added to or removed from kTexts need no
// change to this line.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
