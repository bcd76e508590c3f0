// Advisory lock on an open file. flock() locks belong to the open file
// description, so they exclude other processes and other opens of the same
// file in this process alike.
#pragma once

#include "platform/DUXFmFile.h"

class DUXFileLockRW {
public:
    explicit DUXFileLockRW(DUXFmFile& file) : m_file(file) {}
    ~DUXFileLockRW() { unlock(); }
    DUXFileLockRW(const DUXFileLockRW&) = delete;
    DUXFileLockRW& operator=(const DUXFileLockRW&) = delete;

    bool lock();      // exclusive, waits
    bool readLock();  // shared, waits
    bool tryLock();   // exclusive, fails at once when held elsewhere
    void unlock();
    bool isLocked() const { return m_locked; }

private:
    bool apply(int operation);
    DUXFmFile& m_file;
    bool m_locked = false;
};
