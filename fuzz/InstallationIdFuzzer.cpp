// The installation-id scan of the installation's certs folder. Input: the
// folder's entry names in listing order, separated by "/" (which no name
// holds).
//
// The names are scanned as listed, then made as empty files of a fresh folder
// that is read twice (the second answer comes from what the first one kept):
// both answers must be the folder's first marked name as the folder lists it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "action/InstallationId.h"
#include "platform/DUXFmDir.h"

namespace {

constexpr const char* kMarker = "INSTALLID_";

// The scan over names listed in this order.
void checkScan(const std::vector<std::string>& names) {
    const std::string id = installationIdFrom(names);
    for (const auto& name : names) {
        if (name.find(kMarker) != std::string::npos) {
            if (name != id) std::abort();
            return;
        }
    }
    if (id != kMarker) std::abort();
}

bool usableFileName(const std::string& name) {
    return name != "." && name != ".." && name.size() < 200 && name.find('\0') == std::string::npos;
}

void checkFolder(const std::vector<std::string>& names) {
    // The provider looks at one folder at most once a second; two folders
    // taken in turn are each new to it, so every input is read.
    static const std::string folders[2] = {vskfuzz::scratchPath("certs"), vskfuzz::scratchPath("certs2")};
    static long tick = 0;
    const std::string& folder = folders[++tick % 2];
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0) return;
    size_t made = 0;
    for (const auto& name : names) {
        if (made == 16 || !usableFileName(name)) continue;
        const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ++made;
        }
    }
    // A folder quiet for a while, with a time no earlier folder had: the
    // first read keeps its answer and the second takes it.
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, tick % 1000000000}};
    if (::utimensat(AT_FDCWD, folder.c_str(), times, 0) != 0) return;
    const std::string first = installationIdOf(folder);
    const std::string second = installationIdOf(folder);
    if (first != second) std::abort();
    std::vector<std::string> listed = DUXFmDir::readDir(folder);
    checkScan(listed);
    if (installationIdFrom(listed) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> names;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    checkScan(names);
    checkFolder(names);
    return 0;
}
