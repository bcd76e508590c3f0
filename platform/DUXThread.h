// Locks, guards and thread facts of the core library, on the standard library.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

using DUXThreadCriticalSection = std::mutex;
using DUXThreadRecursiveCriticalSection = std::recursive_mutex;
using DUXThreadRWLock = std::shared_mutex;

template <class Lock>
using DUXThreadGuard = std::lock_guard<Lock>;
using DUXThreadReadGuard = std::shared_lock<DUXThreadRWLock>;
using DUXThreadWriteGuard = std::unique_lock<DUXThreadRWLock>;

class DUXThread {
public:
    static void sleep(unsigned milliseconds);
    static uint32_t currentThreadId();
};

class DUXUtSystemInfo {
public:
    static uint32_t getProcessId();
};
