/*
 * Loads the provider shared library, takes its version 0x200 function table from GetInterface, and
 * wraps the table's calls for the vskctl commands. The table that load fills is what
 * initialiseProvider and HostSession call through. HostSession opens a session when constructed
 * and closes it when destroyed. Each string or buffer the provider hands back is copied into a
 * std::string and released with std::free, which matches the malloc allocator given to
 * ProviderInitialize. Failures travel as VSK status codes plus an XML error document, and
 * describeFailure turns these into text by collecting the document's errorMessage elements.
 */
#include "ProviderHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>

#include "VskctlCommands.h"
#include "xml/XMLUtils.h"

ProviderHost::~ProviderHost() {
    // The provider keeps process-wide objects until the process ends; unloading
    // it under them is not supported, so the library stays mapped.
}

bool ProviderHost::load(const std::string& libraryPath, std::string& error) {
    m_path = libraryPath;
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at a later call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
    m_library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        // dlerror can return null, so the message falls back to "unknown error".
        const char* why = dlerror();
        error = "cannot load " + libraryPath + ": " + (why ? why : "unknown error");
        return false;
    }
    auto getInterface = reinterpret_cast<GetInterfaceFn>(dlsym(m_library, "GetInterface"));
    if (!getInterface) {
        error = libraryPath + " does not export GetInterface";
        return false;
    }
    // The provider writes its table into m_table in place. Any status but VSK_S_OK fails the load,
    // and the number goes into the message.
    int32_t status = getInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&m_table));
    if (status != VSK_S_OK) {
        error = "GetInterface(0x200) failed with " + std::to_string(status);
        return false;
    }
    return true;
}

std::string ProviderHost::defaultLibraryPath(const char* argv0) {
    // A set but empty VSK_PROVIDER_LIB counts as unset.
    if (const char* env = std::getenv("VSK_PROVIDER_LIB"); env && *env) return env;
    char self[PATH_MAX];
    // readlink writes no terminator; n is used as the length. A failure (-1) or an empty result
    // falls back to argv0.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0 ? argv0 : "");
    // With "/opt/x/bin/vskctl" the directory is "/opt/x/bin/", giving
    // "/opt/x/bin/../lib/libvskprovider.so". A name with no slash gives npos + 1 == 0, an empty
    // directory, and so a path relative to the working directory.
    std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
    // The build tree and most prefixes keep the library in ../lib; a
    // multiarch installation in its own library folder.
    std::string beside = dir + "../lib/libvskprovider.so";
#ifdef VSKCTL_INSTALL_LIBDIR
    std::string installed = dir + "../" VSKCTL_INSTALL_LIBDIR "/libvskprovider.so";
    // The install path is chosen only when the ../lib file is absent and it exists. Otherwise the
    // ../lib path is returned even if missing, and load reports the failure.
    if (::access(beside.c_str(), F_OK) != 0 && ::access(installed.c_str(), F_OK) == 0) return installed;
#endif
    return beside;
}

namespace {
// Takes ownership of a malloc'd string from the provider, copies it and frees it; null becomes an
// empty string.
std::string takeDocument(char* document) {
    std::string text = document ? document : "";
    std::free(document);
    return text;
}
}  // namespace

bool initialiseProvider(const ProviderInterface& table) {
    char* error = nullptr;
    // malloc is handed over as the allocator, which is why every provider result is released here
    // with std::free.
    int32_t status = table.ProviderInitialize(nullptr, &std::malloc, &error);
    std::string doc = takeDocument(error);
    if (status != VSK_S_OK) {
        std::fprintf(stderr, "vskctl: ProviderInitialize failed: %s\n", describeFailure(status, doc.c_str()).c_str());
        return false;
    }
    return true;
}

HostSession::HostSession(const ProviderInterface& table) : m_table(table) {
    char* error = nullptr;
    m_openStatus = m_table.ProviderOpenSession(&m_handle, &error);
    // The error document is freed unread; a failure shows only through openStatus and isOpen.
    takeDocument(error);
    // A failed open leaves no handle, so isOpen is false and the destructor closes nothing.
    if (m_openStatus != VSK_S_OK) m_handle = nullptr;
}

HostSession::~HostSession() {
    // Passing null asks for no error document when closing.
    if (m_handle) m_table.ProviderCloseSession(m_handle, nullptr);
}

int32_t HostSession::setInfo(const std::string& document, std::string* errorDocument) {
    char* error = nullptr;
    int32_t status = m_table.ProviderSetInfoDocument(m_handle, document.c_str(), &error);
    std::string doc = takeDocument(error);
    // The output pointers are optional; the provider's strings are freed either way.
    if (errorDocument) *errorDocument = doc;
    return status;
}

int32_t HostSession::getInfo(const std::string& query, std::string* result, std::string* errorDocument) {
    char* out = nullptr;
    char* error = nullptr;
    int32_t status = m_table.ProviderGetInfoDocument(m_handle, query.c_str(), &out, &error);
    std::string text = takeDocument(out);
    std::string doc = takeDocument(error);
    if (result) *result = text;
    if (errorDocument) *errorDocument = doc;
    return status;
}

int32_t HostSession::transform(bool protect, const std::string& input, std::string* output,
                               std::string* errorDocument, const std::string* second) {
    // The caller's bytes go to the provider without a copy; the const_cast only fits the
    // descriptor's pointer type.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(input.data())), input.size()};
    ProviderBuffer out{};
    if (second) out = {reinterpret_cast<uint8_t*>(const_cast<char*>(second->data())), second->size()};
    // Remembers the caller's second buffer, so only a pointer the provider swapped in is copied
    // out and freed; the caller's own storage is never passed to free.
    const uint8_t* given = out.data;
    char* error = nullptr;
    int32_t status = protect ? m_table.ProviderProtectData(m_handle, &in, nullptr, nullptr, nullptr, &out, &error)
                             : m_table.ProviderUnprotectData(m_handle, &in, nullptr, nullptr, nullptr, &out, &error);
    std::string doc = takeDocument(error);
    if (errorDocument) *errorDocument = doc;
    // Cleared first, so a failure or an output left unreplaced leaves output empty.
    if (output) output->clear();
    if (out.data && out.data != given) {
        if (output) output->assign(reinterpret_cast<const char*>(out.data), out.length);
        std::free(out.data);
    }
    return status;
}

int32_t HostSession::protect(const std::string& input, std::string* output, std::string* errorDocument) {
    return transform(true, input, output, errorDocument, nullptr);
}

int32_t HostSession::unprotect(const std::string& input, std::string* output, std::string* errorDocument,
                               const std::string* second) {
    return transform(false, input, output, errorDocument, second);
}

const char* statusName(int32_t status) {
    switch (status) {
        case VSK_S_OK: return "VSK_S_OK";
        case VSK_E_FAIL: return "VSK_E_FAIL";
        case VSK_E_INVALID_HANDLE: return "VSK_E_INVALID_HANDLE";
        case VSK_E_NO_DATA: return "VSK_E_NO_DATA";
        case VSK_E_NOT_IMPLEMENTED: return "VSK_E_NOT_IMPLEMENTED";
        case VSK_E_CRYPTO: return "VSK_E_CRYPTO";
        case VSK_E_INVALID_DATA: return "VSK_E_INVALID_DATA";
        case VSK_E_UNSUPPORTED_VERSION: return "VSK_E_UNSUPPORTED_VERSION";
        case VSK_E_EXPIRED: return "VSK_E_EXPIRED";
        case VSK_E_BAD_TOKEN_VERSION: return "VSK_E_BAD_TOKEN_VERSION";
        case VSK_E_INVALID_TOKEN: return "VSK_E_INVALID_TOKEN";
        case VSK_E_BAD_ENCODING: return "VSK_E_BAD_ENCODING";
        case VSK_E_VERIFY_FAILED: return "VSK_E_VERIFY_FAILED";
        case VSK_E_HASH_MISMATCH: return "VSK_E_HASH_MISMATCH";
        case VSK_E_PROPERTY_RESET: return "VSK_E_PROPERTY_RESET";
        default: return "unknown status";
    }
}

std::string describeFailure(int32_t status, const char* errorDocument) {
    std::string out = "status " + std::to_string(status) + " (" + statusName(status) + ")";
    // A null or empty document gives only the status line.
    if (!errorDocument || !*errorDocument) return out;
    for (const std::string& message : elementTexts(errorDocument, "errorMessage")) out += "\n  " + message;
    return out;
}

std::vector<std::string> elementTexts(const std::string& doc, const std::string& name) {
    std::vector<std::string> texts;
    std::ostringstream errors;
    vsk::DOMDocumentPtr parsed;
    // A document that does not parse yields no texts, so describeFailure shows just the status;
    // the parse messages collected in `errors` are dropped.
    if (VSK_LoadXMLFromBuffer(doc.data(), doc.size(), &parsed, errors) != 0 || !parsed) return texts;
    xercesc::DOMNodeList* nodes = parsed->getElementsByTagName(VSK_X(name));
    // getElementsByTagName matches at any depth, in document order, and getTextContent joins the
    // text of all descendants.
    for (XMLSize_t i = 0; nodes && i < nodes->getLength(); ++i)
        texts.push_back(VSK_ToUTF8(nodes->item(i)->getTextContent()));
    return texts;
}

std::string elementText(const std::string& doc, const std::string& name) {
    auto texts = elementTexts(doc, name);
    return texts.empty() ? std::string() : texts.front();
}
