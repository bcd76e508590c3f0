// Resolution of the module's relative paths ("../configuration/...",
// "../logs/...") against the installation.
#pragma once

#include <string>

class DUXConfigurationUtils {
public:
    // The directory relative paths start from: $VSK_INSTALL_DIR/bin when the
    // variable is set, otherwise the directory holding the provider library.
    static std::string baseDirectory();
    // An absolute path is returned unchanged (normalised); a relative one is
    // joined to baseDirectory() and normalised lexically.
    static std::string resolveEffectivePath(const std::string& path);
};
