// Set-info and get-info documents on a session of every action name.
//
// Input: a selector byte, then the document. Bit 0 of the selector picks
// get-info (1) or set-info (0); the rest picks the action name (one past the
// last name: no action). A get-info query goes to a session configured once
// for the action (or a fresh session's initial action). A set-info document
// goes to a new session, after the action's own configuration when an action
// is picked, as the first document otherwise; what it stored is then read
// back with the same document sent as a get-info query.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    // Configure every action before any input does: the first CSK and
    // keystore settings of a process are the ones it keeps, and they should
    // be the installation's, not a mutated document's.
    for (const std::string& name : vskfuzz::actionNames())
        vskfuzz::configuredSession(vskfuzz::configurationDocument(name));
    vskfuzz::warmSessionPool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    if (size < 1) return 0;
    const auto& names = vskfuzz::actionNames();
    const bool get = data[0] & 1;
    const size_t pick = (data[0] >> 1) % (names.size() + 1);
    const bool hasAction = pick < names.size();
    // The host hands over C strings: the document ends at the first NUL.
    std::string document(reinterpret_cast<const char*>(data + 1), size - 1);
    document.resize(document.find('\0') == std::string::npos ? document.size() : document.find('\0'));

    if (get) {
        ProviderSessionHandle session =
            vskfuzz::configuredSession(hasAction ? vskfuzz::configurationDocument(names[pick]) : std::string());
        if (!session) session = vskfuzz::configuredSession(std::string());
        vskfuzz::getInfo(session, document);
        return 0;
    }

    ProviderSessionHandle session = vskfuzz::openSession();
    if (!session) return 0;
    if (hasAction) vskfuzz::setInfo(session, vskfuzz::configurationDocument(names[pick]));
    if (vskfuzz::setInfo(session, document) == 0) {
        std::string query = document;
        replaceAll(query, "setInfoDocument", "getInfoDocument");
        vskfuzz::getInfo(session, query);
    }
    vskfuzz::closeSession(session);
    return 0;
}
