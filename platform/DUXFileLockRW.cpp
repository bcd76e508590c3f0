/*
 * Takes and drops flock locks on the descriptor of a borrowed DUXFmFile, remembering whether a
 * lock is held.
 */
#include "platform/DUXFileLockRW.h"

#include <sys/file.h>

#include <cerrno>

// Retries only on EINTR; any other failure, including the busy answer to tryLock, returns false
// and leaves m_locked as it was.
bool DUXFileLockRW::apply(int operation) {
    if (!m_file.isOpen()) return false;
    for (;;) {
        if (::flock(m_file.fd(), operation) == 0) {
            m_locked = true;
            return true;
        }
        if (errno != EINTR) return false;
    }
}

bool DUXFileLockRW::lock() { return apply(LOCK_EX); }
bool DUXFileLockRW::readLock() { return apply(LOCK_SH); }
bool DUXFileLockRW::tryLock() { return apply(LOCK_EX | LOCK_NB); }

void DUXFileLockRW::unlock() {
    if (m_locked && m_file.isOpen()) ::flock(m_file.fd(), LOCK_UN);
    m_locked = false;
}
