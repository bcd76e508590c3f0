// Pieces of set-info documents that many action tests send: the digest and
// cipher selectors, and the version-and-digest settings of the token actions.
#pragma once

#include <string>

namespace vsktest {

inline std::string digestXml(const std::string& name) {
    return "<qopInfo><digestAlgs><digestAlg>" + name + "</digestAlg></digestAlgs></qopInfo>";
}

inline std::string cipherXml(const std::string& name) {
    return "<qopInfo><confAlgs><confAlg>" + name + "</confAlg></confAlgs></qopInfo>";
}

// <version> then the digest selector, each left out when empty (the action's default).
inline std::string versionAndDigestXml(const std::string& version, const std::string& digest) {
    std::string s;
    if (!version.empty()) s += "<version>" + version + "</version>";
    if (!digest.empty()) s += digestXml(digest);
    return s;
}

}  // namespace vsktest
