/*
 * Decides whether CGI logging is on by searching a configuration file for a switch name that is
 * not commented out on its line, and keeps the answer in two process-wide atomics so the file is
 * reread at most every 10 ms rather than on every log record. isOn compares the coarse monotonic
 * time with the time of the last read; when the cache is stale or was reset, readSwitch loads the
 * file and isOnIn applies the line rule. reset clears only the state, which alone forces the next
 * isOn to read the file.
 */
#include "logging/CGILoggingSwitch.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXFmFile.h"

namespace {

const char kConfigFile[] = "../cgi-bin/brevondcgi.conf";
const char kSwitchName[] = "gwCGILoggingConfig";
// Only the first 10240 bytes are searched; a switch name further on is not seen.
constexpr size_t kReadLimit = 10240;
// 10000 ticks of the C clock (CLOCKS_PER_SEC is 1,000,000 here): 10 ms.
// Measured on the coarse monotonic clock: clock() is a system call for
// process CPU time, and this check runs on every log record.
constexpr int64_t kCacheMicroseconds = 10000;

// kUnknown is zero, so the atomic starts in it and the first isOn reads the file whatever the
// clock says.
enum State { kUnknown = 0, kOff = 1, kOn = 2 };

// Set without a lock: a race only reads the file twice.
std::atomic<int> g_state{kUnknown};
std::atomic<int64_t> g_lastRead{0};

int64_t nowMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Example: 2 s and 5,000,000 ns give 2,005,000 microseconds.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool readSwitch() {
    try {
        DUXFmFile file;
        if (!file.open(DUXConfigurationUtils::resolveEffectivePath(kConfigFile), DUXFmFile::OpenExisting,
                       DUXFmFile::Read)) {
            return false;
        }
        std::vector<char> buffer(kReadLimit);
        int64_t n = file.readFully(buffer.data(), buffer.size());
        // An empty file or a failed read counts as off, like a file that cannot be opened.
        if (n <= 0) return false;
        // Only the n bytes actually read are searched, not the rest of the buffer.
        return CGILoggingSwitch::isOnIn(buffer.data(), static_cast<size_t>(n));
    } catch (...) {
        return false;
    }
}

}  // namespace

// The name is matched as a plain substring, so it also counts inside a longer word; every
// occurrence is tried until one is uncommented.
bool CGILoggingSwitch::isOnIn(const char* text, size_t length) {
    if (!text) return false;
    const size_t nameLength = sizeof kSwitchName - 1;
    if (length < nameLength) return false;
    for (size_t at = 0; at + nameLength <= length; ++at) {
        if (std::memcmp(text + at, kSwitchName, nameLength) != 0) continue;
        bool commented = false;
        // Walks back from the match to the start of its line, where CR or LF ends the walk; a "#"
        // anywhere before the name on that line comments it out. Example: "#x
        // gwCGILoggingConfig\ngwCGILoggingConfig" gives true through the second match.
        for (size_t i = at; i > 0; --i) {
            char c = text[i - 1];
            if (c == '\n' || c == '\r') break;
            if (c == '#') {
                commented = true;
                break;
            }
        }
        if (!commented) return true;
    }
    return false;
}

bool CGILoggingSwitch::isOn() {
    int64_t now = nowMicroseconds();
    int state = g_state.load(std::memory_order_relaxed);
    if (state != kUnknown && now - g_lastRead.load(std::memory_order_relaxed) < kCacheMicroseconds) {
        return state == kOn;
    }
    // The time recorded is the one taken before the read, so the read's own duration counts toward
    // the 10 ms.
    bool on = readSwitch();
    g_lastRead.store(now, std::memory_order_relaxed);
    g_state.store(on ? kOn : kOff, std::memory_order_relaxed);
    return on;
}

// g_lastRead is left unchanged; the unknown state alone makes the next isOn read the file.
void CGILoggingSwitch::reset() { g_state.store(kUnknown, std::memory_order_relaxed); }
