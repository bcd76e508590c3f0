#include "action/InstallationId.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "platform/DUXFmDir.h"

std::string installationIdFrom(const std::vector<std::string>& names) {
    static const char kPrefix[] = "INSTALLID_";
    for (const auto& name : names) {
        if (name.find(kPrefix) != std::string::npos) return name;
    }
    return kPrefix;
}

namespace {

struct FolderState {
    std::string folder;
    // When the folder was last looked at (coarse monotonic milliseconds).
    int64_t checked = 0;
    bool seen = false;
    // The folder's state when it was read; kept only once the folder was
    // quiet long enough for its time to tell every change.
    bool stamped = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    std::string id;
};

bool sameFolder(const FolderState& known, const std::string& folder, const struct stat& now) {
    return known.stamped && known.folder == folder && known.device == now.st_dev && known.inode == now.st_ino &&
           known.modified.tv_sec == now.st_mtim.tv_sec && known.modified.tv_nsec == now.st_mtim.tv_nsec;
}

int64_t coarseMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The folder is looked at no more than once a second: a change made to it is
// seen by the calls that start a second or more later.
constexpr int64_t kCheckEveryMs = 1000;

}  // namespace

std::string installationIdOf(const std::string& folder) {
    static std::mutex* lock = new std::mutex;
    static FolderState* known = new FolderState;
    const int64_t checked = coarseMilliseconds();
    {
        std::lock_guard<std::mutex> guard(*lock);
        if (known->seen && known->folder == folder && checked - known->checked < kCheckEveryMs) return known->id;
    }
    struct stat now {};
    std::string id;
    bool stamp = false;
    if (::stat(folder.c_str(), &now) != 0) {
        id = installationIdFrom({});
    } else {
        {
            std::lock_guard<std::mutex> guard(*lock);
            if (sameFolder(*known, folder, now)) {
                known->checked = checked;
                return known->id;
            }
        }
        // Read outside the lock; the state stamped is the one seen before
        // reading, so a change made while reading is seen by a later check.
        id = installationIdFrom(DUXFmDir::readDir(folder));
        // Folder times have a coarse tick: a change in the same tick as the
        // last one would keep the time. A folder changed in the last two
        // seconds is read at every check until it has been quiet for longer.
        stamp = now.st_mtim.tv_sec + 2 <= std::time(nullptr);
    }
    std::lock_guard<std::mutex> guard(*lock);
    known->folder = folder;
    known->checked = checked;
    known->seen = true;
    known->stamped = stamp;
    known->device = now.st_dev;
    known->inode = now.st_ino;
    known->modified = now.st_mtim;
    known->id = id;
    return id;
}
