// Counts the copies of a byte string left in this process's heap: every
// private writable anonymous mapping ("[heap]", malloc arenas, a sanitizer's
// allocator regions), read through /proc/self/mem so that freed and poisoned
// blocks are read as they are. The string is given in two halves and never
// assembled, so the scan cannot find its own copy.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vsktest {

struct MemoryRange {
    uintptr_t begin, end;
};

// The ranges a heap can live in; stacks, files and huge reservations (a
// sanitizer's shadow) are left out.
inline std::vector<MemoryRange> heapRanges() {
    std::vector<MemoryRange> ranges;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return ranges;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long begin = 0, end = 0, inode = 0;
        char perms[8] = {0};
        char path[4096] = {0};
        if (std::sscanf(line, "%lx-%lx %7s %*x %*x:%*x %lu %4095s", &begin, &end, perms, &inode, path) < 4) continue;
        const bool anonymous = inode == 0 && (path[0] == 0 || std::strcmp(path, "[heap]") == 0);
        if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || !anonymous) continue;
        if (end - begin > (1ul << 30)) continue;
        ranges.push_back({begin, end});
    }
    std::fclose(maps);
    return ranges;
}

// How many times `first` immediately followed by `second` occurs.
inline size_t countInHeap(const std::string& first, const std::string& second) {
    const size_t needle = first.size() + second.size();
    if (first.empty() || needle == 0) return 0;
    const size_t step = 1 << 20;
    const size_t window = step + needle;
    const size_t mappedSize = (window + 4095) & ~size_t{4095};
    // The scan's own buffer: outside malloc, and skipped when the ranges are read.
    void* mapped = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return SIZE_MAX;
    auto* buffer = static_cast<unsigned char*>(mapped);
    const uintptr_t own = reinterpret_cast<uintptr_t>(buffer);
    std::vector<MemoryRange> ranges;
    for (const MemoryRange& r : heapRanges()) {
        if (own >= r.end || own + mappedSize <= r.begin) {
            ranges.push_back(r);
            continue;
        }
        if (r.begin < own) ranges.push_back({r.begin, own});
        if (own + mappedSize < r.end) ranges.push_back({own + mappedSize, r.end});
    }
    const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        munmap(mapped, mappedSize);
        return SIZE_MAX;
    }
    size_t found = 0;
    for (const MemoryRange& range : ranges) {
        for (uintptr_t at = range.begin; at < range.end; at += step) {
            const size_t want = static_cast<size_t>(std::min<uintptr_t>(window, range.end - at));
            const ssize_t got = pread(fd, buffer, want, static_cast<off_t>(at));
            if (got <= 0) continue;
            const size_t n = static_cast<size_t>(got);
            for (size_t i = 0; i + needle <= n && i < step; ++i) {
                const void* hit = memmem(buffer + i, n - i, first.data(), first.size());
                if (!hit) break;
                i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - buffer);
                // Starts past `step` belong to the next window.
                if (i >= step || i + needle > n) break;
                if (std::memcmp(buffer + i + first.size(), second.data(), second.size()) == 0) ++found;
            }
        }
    }
    close(fd);
    munmap(mapped, mappedSize);
    return found;
}

}  // namespace vsktest
