#include "platform/DUXConfigurationUtils.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The folder of the library when the loader named it by an absolute path
// (it cannot move while loaded); empty otherwise.
const std::string& fixedLibraryDirectory() {
    static const std::string directory = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&DUXConfigurationUtils::baseDirectory), &info) && info.dli_fname &&
            info.dli_fname[0] == '/')
            return fs::path(info.dli_fname).parent_path().lexically_normal().string();
        return std::string();
    }();
    return directory;
}

// A few relative paths are resolved again and again (the certs folder on
// every set-info): each thread keeps its last answers, by path and by what
// the base directory was made from.
struct Resolved {
    std::string installDir;
    std::string path;
    std::string resolved;
};
constexpr size_t kResolvedKept = 4;
thread_local std::vector<Resolved> t_resolved;

}  // namespace

std::string DUXConfigurationUtils::baseDirectory() {
    if (const char* root = std::getenv("VSK_INSTALL_DIR"); root && *root) {
        return (fs::path(root) / "bin").lexically_normal().string();
    }
    if (!fixedLibraryDirectory().empty()) return fixedLibraryDirectory();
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
    // Absolute paths start at the root directory (POSIX).
    if (!path.empty() && path[0] == '/') return fs::path(path).lexically_normal().string();
    const char* root = std::getenv("VSK_INSTALL_DIR");
    const std::string_view installDir = root ? root : "";
    // Without the variable the base is the library's folder, which is fixed
    // only when it was named absolutely (else it follows the working folder).
    const bool keep = !installDir.empty() || !fixedLibraryDirectory().empty();
    if (keep) {
        for (const Resolved& r : t_resolved)
            if (r.path == path && r.installDir == installDir) return r.resolved;
    }
    std::string resolved = (fs::path(baseDirectory()) / fs::path(path)).lexically_normal().string();
    if (keep) {
        if (t_resolved.size() == kResolvedKept) t_resolved.erase(t_resolved.begin());
        t_resolved.push_back({std::string(installDir), path, resolved});
    }
    return resolved;
}
