// CSK requests signed with the certificate manager's signing identity and
// answers opened with its encryption identity.
//
// The signed content (the request record):
//   0x02                                      format
//   0x02 0x04 <IPv4 address, network order>   this host
//   0x01 <L> <productLocale> "|" <installId>  names, L one byte
//   0x04 <C, u32 little-endian> <cert DER>    the encryption certificate
//   0x03 <n> <identifier>                     only when a key id is asked for
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys/CSKEncodingImpl.h"

class OpenSSLCertManager;

class OpenSSLCSKEncodingImpl : public CSKEncodingImpl {
public:
    // `certManager` is not owned and may be null (every call then fails).
    explicit OpenSSLCSKEncodingImpl(OpenSSLCertManager* certManager) : m_certManager(certManager) {}

    int32_t getEncodedReq(std::string_view id, std::vector<uint8_t>& out, const std::string& productLocale,
                          const std::string& installationId) override;
    int32_t decrypt(const uint8_t* blobIn, size_t length, CskSecretBytes& blobOut) override;
    const CCryptoMessage& getLastErrorMessage() const override { return m_lastError; }

    // The request record. An address of 0 gives an empty record. False when
    // a length does not fit its field (names over 255 bytes, an identifier
    // over 255 bytes): such a record is never sent cut short.
    static bool buildRequestRecord(uint32_t addressNetworkOrder, const std::string& productLocale,
                                   const std::string& installationId, const std::vector<uint8_t>& certificateDer,
                                   std::string_view id, std::vector<uint8_t>& out);
    // This host's IPv4 address in network byte order as the resolver gives
    // it for the host name ("localhost" when the name cannot be read); 0
    // when there is none.
    static uint32_t localIPv4Address();

private:

    OpenSSLCertManager* m_certManager;
    CCryptoMessage m_lastError;
};
