// "Hash": plain digest tokens of data (base64), and the check of data against
// such a token. Version 1 names the digest by its table row, version 2 by its
// table name. No CSK is involved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "action/OpenSSLProviderAction.h"

class PersistentHashAction : public OpenSSLProviderAction {
public:
    PersistentHashAction(void* hostContext, ProviderAllocFunction allocator);
    // The session's constructor function for the action's name.
    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the data; output: a new token (base64 text).
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Input: the token text; output descriptor: the data to check. Nothing is returned.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    int32_t _createToken(int version, bool traced, const ProviderBuffer& data, ProviderBuffer* output, char** errorDocument);

    // Row of the digest table; "SHA1" until set-info names another.
    int32_t _digestIndex() const { return selectedDigest() >= 0 ? selectedDigest() : 0; }

    struct Settings {
        std::string location;
        std::string version;
    } m_settings;
    // Decoded token, kept to spare an allocation per check.
    std::vector<uint8_t> m_decoded;
};
