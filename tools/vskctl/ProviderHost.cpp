#include "ProviderHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

ProviderHost::~ProviderHost() {
    // The provider keeps process-wide objects until the process ends; unloading
    // it under them is not supported, so the library stays mapped.
}

bool ProviderHost::load(const std::string& libraryPath, std::string& error) {
    m_path = libraryPath;
    m_library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        const char* why = dlerror();
        error = "cannot load " + libraryPath + ": " + (why ? why : "unknown error");
        return false;
    }
    auto getInterface = reinterpret_cast<GetInterfaceFn>(dlsym(m_library, "GetInterface"));
    if (!getInterface) {
        error = libraryPath + " does not export GetInterface";
        return false;
    }
    int32_t status = getInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&m_table));
    if (status != VSK_S_OK) {
        error = "GetInterface(0x200) failed with " + std::to_string(status);
        return false;
    }
    return true;
}

std::string ProviderHost::defaultLibraryPath(const char* argv0) {
    if (const char* env = std::getenv("VSK_PROVIDER_LIB"); env && *env) return env;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0 ? argv0 : "");
    std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
    return dir + "../lib/libvskprovider.so";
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
    if (!errorDocument) return out;
    std::string doc(errorDocument);
    const std::string open = "<errorMessage>", close = "</errorMessage>";
    for (size_t pos = doc.find(open); pos != std::string::npos; pos = doc.find(open, pos)) {
        pos += open.size();
        size_t end = doc.find(close, pos);
        if (end == std::string::npos) break;
        out += "\n  " + doc.substr(pos, end - pos);
        pos = end;
    }
    return out;
}
