// The bytes of one CSK record, with no file and no store behind them: the
// encoded entry (format byte 0x01 and a DER sequence of cipher OID, UTCTime
// and key), the record sealed under the store password (24-byte salt, then
// the encrypted entry), and the armour lines around its base64 text.
//
// V3 records: PBKDF2-HMAC-SHA1 (100 iterations) over password and salt gives
// the DES-EDE3-CBC key and IV. V4 records: AES-128-ECB under the first 16
// bytes of SHA-256 over the password; the salt plays no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Status.h"
#include "core/MessageIds.h"
#include "keys/CskEntry.h"

namespace CskRecordCodec {


constexpr size_t kSaltLength = 24;
constexpr size_t kBeginLength = 24;  // "-----BEGIN CSK V4.0-----"
constexpr size_t kEndLength = 22;    // "-----END CSK V4.0-----"

// The encoded entry. -1 (no message) without an entry; -13 when it cannot be
// encoded.
vsk::Status encodeEntry(const CskEntry* entry, CskSecretBytes& out);
// An entry from its encoding. -13 when the bytes are not one; the message is
// set only for a cipher the store does not take (0x9573E8C7, dotted OID).
vsk::Status decodeEntry(const uint8_t* bytes, size_t length, std::unique_ptr<CskEntry>& out);

// The base64 line of a block: a fresh salt and the entry sealed under the
// version's key (3 or 4). -13 (no message) on failure.
vsk::Status sealRecord(const CskEntry& entry, int version, const std::string& password, std::string& body);
// The entry of a block's body line, its line end dropped by the caller.
// -13 with 0x95770866 for text that is no record, 0x957B65E2 (with
// `fileName`) when the seal does not open or what it holds does not decode,
// or the decoder's message.
vsk::Status openRecord(const char* body, size_t length, int version, const std::string& password,
                       const std::string& fileName, std::unique_ptr<CskEntry>& out);

const char* beginLine(int version);
const char* endLine(int version);
// 4 or 3 for a line that begins a block of that version, else 0.
int beginVersion(const char* line, size_t length);
bool isEndLine(const char* line, size_t length, int version);

}  // namespace CskRecordCodec
