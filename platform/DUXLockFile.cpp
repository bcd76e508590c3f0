#include "platform/DUXLockFile.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

bool flockRetrying(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool DUXLockFile::acquire(bool exclusive) {
    unlock();
    // Each round either locks the file the path names or sees that the path
    // changed under us; a path that keeps changing is given up on.
    for (int round = 0; round < 64; ++round) {
        if (!m_file.open(m_path, DUXFmFile::OpenAlways, DUXFmFile::ReadWrite) &&
            !m_file.open(m_path, DUXFmFile::OpenExisting, DUXFmFile::Read)) {
            return false;
        }
        if (!flockRetrying(m_file.fd(), exclusive ? LOCK_EX : LOCK_SH)) {
            m_file.close();
            return false;
        }
        struct stat held {}, named {};
        if (::fstat(m_file.fd(), &held) == 0 && ::stat(m_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_locked = true;
            return true;
        }
        m_file.close();  // closing drops the lock on the file we no longer want
    }
    return false;
}

void DUXLockFile::unlock() {
    if (m_locked && m_file.isOpen()) ::flock(m_file.fd(), LOCK_UN);
    m_locked = false;
    m_file.close();
}
