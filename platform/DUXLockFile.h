// A lock held through a lock file of its own beside the file it guards.
//
// Files that are replaced by rename cannot carry their own flock lock: a
// waiter would wake up holding the lock of a file the path no longer names.
// The lock file is never replaced by us; should someone remove or replace it
// while a process waits on it, the process notices after taking the lock
// (the path no longer names the file it locked) and starts again.
#pragma once

#include <string>

#include "platform/DUXFmFile.h"

class DUXLockFile {
public:
    explicit DUXLockFile(std::string path) : m_path(std::move(path)) {}
    ~DUXLockFile() { unlock(); }
    DUXLockFile(const DUXLockFile&) = delete;
    DUXLockFile& operator=(const DUXLockFile&) = delete;

    // Exclusive or shared; both wait. The lock file is created when missing
    // (mode 0600); where it cannot be created an existing one is opened read
    // only, which flock accepts. False when it can be neither.
    bool lock() { return acquire(true); }
    bool readLock() { return acquire(false); }
    void unlock();
    bool isLocked() const { return m_locked; }
    const std::string& path() const { return m_path; }

private:
    bool acquire(bool exclusive);
    std::string m_path;
    DUXFmFile m_file;
    bool m_locked = false;
};
