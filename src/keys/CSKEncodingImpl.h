// The two directions of a CSK request as the store sees them: the signed
// request blob that names this process and where the key must be sent, and
// the opening of the content manager's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/CCryptoMessage.h"
#include "keys/CskEntry.h"

class CSKEncodingImpl {
public:
    // The request blob for the CSK with the 20-byte identifier `id` (empty:
    // the current CSK). 0, or -13 with the last error set.
    virtual int32_t getEncodedReq(std::string_view id, std::vector<uint8_t>& out, const std::string& productLocale,
                                  const std::string& installationId) = 0;
    // The plaintext of an answer (an encoded CSK entry). 0, or -13 with the
    // last error set.
    virtual int32_t decrypt(const uint8_t* blobIn, size_t length, CskSecretBytes& blobOut) = 0;
    virtual const CCryptoMessage& getLastErrorMessage() const = 0;
    virtual ~CSKEncodingImpl() = default;
};
