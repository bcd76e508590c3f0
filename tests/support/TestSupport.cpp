#include "TestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vsktest {

TempInstall::TempInstall() {
    std::string templ = (fs::temp_directory_path() / "vsk-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_root = templ;
    for (const char* dir : {"bin", "configuration", "logs", "cgi-bin"}) fs::create_directories(fs::path(m_root) / dir);
    if (const char* prev = std::getenv("VSK_INSTALL_DIR")) {
        m_hadPrevious = true;
        m_previous = prev;
    }
    setenv("VSK_INSTALL_DIR", m_root.c_str(), 1);
}

TempInstall::~TempInstall() {
    if (m_hadPrevious) setenv("VSK_INSTALL_DIR", m_previous.c_str(), 1);
    else unsetenv("VSK_INSTALL_DIR");
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFileText(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) { return fs::exists(path); }

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vsktest
