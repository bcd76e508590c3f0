/*
 * Wraps a POSIX descriptor opened by path or as a unique temporary; each failing call returns
 * false or -1 and records errno for getLastErrorNumber. The I/O methods use m_fd as it stands, so
 * on a closed file the system call fails with EBADF.
 */
#include "platform/DUXFmFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

DUXFmFile::~DUXFmFile() { close(); }

// Reads errno at once, before any later call can overwrite it.
bool DUXFmFile::fail() {
    m_errno = errno;
    return false;
}

bool DUXFmFile::open(const std::string& path, CreateMode createMode, int access) {
    close();
    m_path = path;
    int flags = O_CLOEXEC;
    // ReadWrite is both bits, so it is tested first: access 7 gives O_RDWR|O_APPEND, access 6
    // gives O_WRONLY|O_APPEND.
    if ((access & ReadWrite) == ReadWrite) flags |= O_RDWR;
    else if (access & (Write | Append)) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (access & Append) flags |= O_APPEND;
    switch (createMode) {
        case OpenExisting: break;
        case OpenAlways: flags |= O_CREAT; break;
        case CreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case CreateNew: flags |= O_CREAT | O_EXCL; break;
    }
    // The mode 0600 applies only when O_CREAT actually creates the file.
    m_fd = ::open(path.c_str(), flags, 0600);
    if (m_fd < 0) return fail();
    m_errno = 0;
    return true;
}

bool DUXFmFile::createTemporary(const std::string& prefix) {
    close();
    std::string name = prefix + "XXXXXX";
    // mkostemp replaces the six X's in place, so m_path receives the real name.
    m_fd = ::mkostemp(&name[0], O_CLOEXEC);
    m_path = name;
    if (m_fd < 0) return fail();
    m_errno = 0;
    return true;
}

bool DUXFmFile::syncDirectory(const std::string& directory) {
    // An empty directory means the working folder.
    int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

int64_t DUXFmFile::read(void* buffer, size_t length) {
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, length);
        if (n >= 0) return n;
        if (errno != EINTR) {
            fail();
            return -1;
        }
    }
}

int64_t DUXFmFile::readFully(void* buffer, size_t length) {
    size_t done = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < length) {
        int64_t n = read(p + done, length - done);
        if (n < 0) return -1;
        // Zero means end of file: with 10 bytes left and a length of 16, the result is 10.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool DUXFmFile::write(const void* buffer, size_t length) {
    auto* p = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = ::write(m_fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool DUXFmFile::seek(int64_t offset) {
    if (::lseek(m_fd, offset, SEEK_SET) < 0) return fail();
    return true;
}

int64_t DUXFmFile::getLength() {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        fail();
        return -1;
    }
    return st.st_size;
}

bool DUXFmFile::truncate(int64_t length) {
    if (::ftruncate(m_fd, length) != 0) return fail();
    return true;
}

// Writes go straight to the descriptor with no user buffer, so flushing means fsync to the device.
bool DUXFmFile::flush() {
    if (::fsync(m_fd) != 0) return fail();
    return true;
}

// m_path and m_errno are kept after closing.
void DUXFmFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::string DUXFmFile::getLastErrorMessage() const { return std::strerror(m_errno); }
