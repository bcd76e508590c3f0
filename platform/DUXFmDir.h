#pragma once

#include <string>
#include <vector>

class DUXFmDir {
public:
    static bool exists(const std::string& path);
    // Entry names (without "." and ".."), in the order the system lists them;
    // empty when the directory cannot be read.
    static std::vector<std::string> readDir(const std::string& path);
    static std::string resolveEffectivePath(const std::string& path);
};
