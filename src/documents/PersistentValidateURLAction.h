// "ValidateURL": decides whether a URL that a page is about to follow or embed
// is acceptable, when the installation's cross-site attack filter (CAF) is on.
// Web links must be well formed and, with a list of valid domains, point into
// one of them; "javascript:" links must be one of a few harmless page actions;
// "data:" links are refused; anything else must have a plain path shape.
//
// URLs come from untrusted pages: the patterns run on RE2, whose matching
// time is linear in the URL's length whatever its shape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "action/OpenSSLProviderAction.h"

class PersistentValidateURLAction : public OpenSSLProviderAction {
public:
    PersistentValidateURLAction(void* hostContext, ProviderAllocFunction allocator);

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    // Input: the URL in UTF-8. 0 when acceptable, -1 when not; the output is
    // not written.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Does nothing: 0.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

    // The patterns, as RE2 reads them.
    static const char* const kWebLinkPattern;
    static const char* const kScriptLinkPattern;
    static const char* const kRelativeLinkPattern;

private:
    bool _isAcceptable(std::string_view url);
    // For a URL that starts with "http": its host, with or without its port,
    // or one of the host's domain suffixes, is in the list of valid domains.
    bool checkURLHostDomain(std::string_view url);
    // The candidate, lower-cased, equals an entry of the list.
    bool _isValidDomain(std::string_view candidate);
    // The valid domains as the handler stores them (what get-info answers).
    std::vector<std::string> _storedDomains();

    // The list of valid domains URLs are judged against.
    std::vector<std::string> m_validDomains;

    // The URL as checked when it had to change ("\" made "/", scheme
    // lower-cased). Kept from call to call so that its storage is reused.
    std::string m_url;
    std::string m_candidate;
    int32_t applySetInfo(xercesc::DOMDocument* parsed, char** errorDocument) override;
};
