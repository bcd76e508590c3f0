#include "platform/AtomicOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AtomicOutputFile::~AtomicOutputFile() { discard(); }

bool AtomicOutputFile::fail(int error) {
    m_errno = error;
    return false;
}

bool AtomicOutputFile::checkTarget() {
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) != 0) return errno == ENOENT ? true : fail(errno);
    // Renaming over a link would be harmless, but a link here means someone
    // wants the output elsewhere: refuse rather than guess.
    if (S_ISLNK(st.st_mode)) return fail(ELOOP);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    return true;
}

bool AtomicOutputFile::open(const std::string& path) {
    discard();
    m_path = path;
    m_errno = 0;
    // A name with a NUL inside would name another file; a trailing slash names no file.
    if (path.empty() || path.find('\0') != std::string::npos || path.back() == '/') return fail(EINVAL);
    if (!checkTarget()) return false;

    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // Shortened so that a long name still leaves room for the suffix.
    const std::string name = (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, 200);
    std::string temp = folder + "." + name + ".XXXXXX";
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(errno);
    m_fd = fd;
    m_tempPath.assign(buffer.data());
    return true;
}

bool AtomicOutputFile::write(const void* buffer, size_t length) {
    if (m_fd < 0) return fail(EBADF);
    auto* p = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = ::write(m_fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicOutputFile::commit() {
    if (m_fd < 0) return fail(EBADF);
    bool ok = ::fsync(m_fd) == 0 || fail(errno);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && ok) ok = fail(errno);
    // The target may have changed since open.
    ok = ok && checkTarget();
    if (ok && ::rename(m_tempPath.c_str(), m_path.c_str()) != 0) ok = fail(errno);
    if (!ok) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
        return false;
    }
    m_tempPath.clear();
    // The rename itself must survive a crash; some file systems cannot sync a folder.
    const int folder = ::open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

void AtomicOutputFile::discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
}

std::string AtomicOutputFile::getLastErrorMessage() const { return std::strerror(m_errno); }
