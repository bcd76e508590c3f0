// Shared test helpers: a throwaway installation directory, an environment
// variable set for one scope, and file, text and process utilities.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "TestPaths.h"

namespace vsktest {

// Sets an environment variable for one scope; the earlier value (or its
// absence) comes back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

// Creates <tmp>/vsk-XXXXXX with bin/, configuration/ and logs/ and points
// VSK_INSTALL_DIR at it for the lifetime of the object; removes it afterwards.
class TempInstall {
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& relativeToRoot) const { return m_root + "/" + relativeToRoot; }

private:
    std::string m_root;
    std::unique_ptr<ScopedEnv> m_installDir;
};

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Appends `line` and a line feed in one write, so that lines several
// processes append never interleave.
void appendLine(const std::string& path, const std::string& line);

// Runs a shell command; returns its exit status and stores its standard output.
int runCommand(const std::string& command, std::string* output = nullptr);
// Runs the tests of this binary that match `filter` in a fresh process with
// `environment` ("NAME=value ...") added; returns its exit status and keeps
// its output (standard error included).
int runThisBinary(const std::string& filter, const std::string& environment, std::string* output);
// `s` in single quotes, for a shell command (test paths hold no quote).
inline std::string quote(const std::string& s) { return "'" + s + "'"; }
// A command's output without the line ends it printed last.
inline std::string withoutLineEnds(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}
inline bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vsktest
