// The small binary messages of the content manager's cached CA certificates:
// the freshness and get requests, and the parsing of their answers. Both
// directions are authenticated with a two-round keyed digest over the
// automatic CA's password; answers are read through the bounds-checked reader
// and refused as a whole when anything in them is off.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/VSKUniquePtr.h"

class CACacheMessage {
public:
    static constexpr uint8_t kRequestVersion = 0x02;
    static constexpr uint8_t kFreshnessRequest = 1;
    static constexpr uint8_t kGetRequest = 3;

    static constexpr uint8_t kTagFreshnessAuthenticator = 0x02;
    static constexpr uint8_t kTagGetAuthenticator = 0x04;
    static constexpr uint8_t kTagLocale = 0x07;
    static constexpr uint8_t kTagPayload = 0x08;
    static constexpr uint8_t kTagError = 0x09;
    static constexpr uint8_t kTagDigestName = 0x0C;

    static constexpr const char* kLocale = "en_US";
    // More certificates than any installation trusts: such an answer is refused.
    static constexpr size_t kMaxCertificates = 1000;

    enum class Result {
        Ok,
        NotBase64,         // the answer's text does not decode
        BadVersion,        // neither version 2 nor 3
        ServerError,       // the content manager reports an error
        Malformed,         // unknown tag, element past the end, repeated or missing element
        BadAuthenticator,  // made with another password, or over other bytes
    };

    // The request before base64: version, type, authenticator, digest name and
    // locale. `digestName` is a row of the digest table. False when the
    // digest is unknown or cannot run.
    static bool makeMsgReq(const std::string& password, uint8_t type, const std::string& digestName,
                           std::vector<uint8_t>& out, const std::string& locale = kLocale);

    // `response` is base64 text (decoded here once more). A version 2
    // answer is authenticated with SHA-256 when `fips`, SHA-1 otherwise; a
    // version 3 answer with the digest it names. Outputs are changed only on Ok.
    static Result parseFreshnessResp(const std::string& response, const std::string& password, bool fips,
                                     uint32_t& freshness);
    static Result parseGetResp(const std::string& response, const std::string& password, bool fips,
                               std::vector<vsk::UniquePtr<X509>>& certificates);

    // H(password || H(password || parts...)) over the named digest.
    static bool authenticator(const EVP_MD* digest, const std::string& password,
                              const std::vector<std::pair<const uint8_t*, size_t>>& parts,
                              std::vector<uint8_t>& out);
};
