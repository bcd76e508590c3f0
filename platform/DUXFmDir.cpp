/*
 * Static directory helpers over POSIX calls; path resolution is handed to DUXConfigurationUtils.
 */
#include "platform/DUXFmDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/DUXConfigurationUtils.h"

bool DUXFmDir::exists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> DUXFmDir::readDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    // A readdir error ends the loop just as the end of the listing does, returning the names
    // gathered so far.
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::string DUXFmDir::resolveEffectivePath(const std::string& path) {
    return DUXConfigurationUtils::resolveEffectivePath(path);
}
