/*
 * Implements the shared test helpers. TempInstall makes a unique directory under the system temp
 * path with bin, configuration, logs and cgi-bin, then points VSK_INSTALL_DIR at it through a
 * ScopedEnv it owns. The file helpers read and write whole files in binary mode. runThisBinary
 * builds a shell line and hands it to runCommand.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    m_installDir = std::make_unique<ScopedEnv>("VSK_INSTALL_DIR", m_root.c_str());
}

TempInstall::~TempInstall() {
    // The variable is restored before the tree is removed; removal errors are swallowed through
    // `ec`.
    m_installDir.reset();
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    // A null result means the variable was unset, so the destructor unsets it rather than setting
    // it empty.
    if (const char* old = std::getenv(name)) {
        m_old = old;
        m_had = true;
    }
    setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
    else unsetenv(m_name.c_str());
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

void appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // O_APPEND with one write keeps each line whole; mode 0600 applies only when the file is
    // created.
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = out;
    // A command killed by a signal gives -1; output is stored whatever the status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runThisBinary(const std::string& filter, const std::string& environment, std::string* output) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // `environment` goes in unquoted so that its NAME=value words split; standard error is merged
    // into the output.
    return runCommand("env " + environment + " '" + self + "' --gtest_filter='" + filter + "' 2>&1", output);
}

}  // namespace vsktest
