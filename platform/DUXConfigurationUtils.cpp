#include "platform/DUXConfigurationUtils.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

std::string DUXConfigurationUtils::baseDirectory() {
    if (const char* root = std::getenv("VSK_INSTALL_DIR"); root && *root) {
        return (fs::path(root) / "bin").lexically_normal().string();
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DUXConfigurationUtils::baseDirectory), &info) && info.dli_fname) {
        std::error_code ec;
        fs::path lib = fs::absolute(info.dli_fname, ec);
        if (!ec) return lib.parent_path().lexically_normal().string();
    }
    std::error_code ec;
    return fs::current_path(ec).string();
}

std::string DUXConfigurationUtils::resolveEffectivePath(const std::string& path) {
    fs::path p(path);
    if (p.is_absolute()) return p.lexically_normal().string();
    return (fs::path(baseDirectory()) / p).lexically_normal().string();
}
