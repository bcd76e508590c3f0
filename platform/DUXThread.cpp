/*
 * Thin wrappers for sleeping and for thread and process ids.
 */
#include "platform/DUXThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

void DUXThread::sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The kernel thread id from gettid, unlike std::thread::id or pthread_self.
uint32_t DUXThread::currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t DUXUtSystemInfo::getProcessId() { return static_cast<uint32_t>(::getpid()); }
