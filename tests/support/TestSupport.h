// Shared test helpers: a throwaway installation directory and file utilities.
#pragma once

#include <string>

namespace vsktest {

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
    std::string m_previous;
    bool m_hadPrevious = false;
};

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Runs a shell command; returns its exit status and stores its standard output.
int runCommand(const std::string& command, std::string* output = nullptr);

}  // namespace vsktest
