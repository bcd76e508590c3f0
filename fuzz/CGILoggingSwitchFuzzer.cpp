// The gateway file that switches CGI logging on. Input: the file's content.
//
// The switch is read from the installation's file, and must agree with a
// line-by-line reading of the part of it that is read (its first 10 KiB):
// on when a line names the switch before any "#" on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "logging/CGILoggingSwitch.h"

namespace {

constexpr size_t kReadLimit = 10240;

bool expected(const std::string& text) {
    static const std::string kName = "gwCGILoggingConfig";
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t at = line.find(kName);
        if (at != std::string::npos && at < line.find('#')) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    static const std::string file = [] {
        std::filesystem::create_directories(vskfuzz::installPath("cgi-bin"));
        return vskfuzz::installPath("cgi-bin/brevondcgi.conf");
    }();
    if (!vskfuzz::writeFile(file, data, size)) return 0;
    CGILoggingSwitch::reset();
    const bool on = CGILoggingSwitch::isOn();
    const std::string read(reinterpret_cast<const char*>(data), std::min(size, kReadLimit));
    if (on != expected(read)) std::abort();
    if (CGILoggingSwitch::isOnIn(read.data(), read.size()) != on) std::abort();
    return 0;
}
