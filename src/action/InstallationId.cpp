#include "action/InstallationId.h"

#include <sys/stat.h>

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
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    std::string id;
};

bool sameFolder(const FolderState& known, const std::string& folder, const struct stat& now) {
    return known.folder == folder && known.device == now.st_dev && known.inode == now.st_ino &&
           known.modified.tv_sec == now.st_mtim.tv_sec && known.modified.tv_nsec == now.st_mtim.tv_nsec;
}

}  // namespace

std::string installationIdOf(const std::string& folder) {
    static std::mutex* lock = new std::mutex;
    static FolderState* known = new FolderState;
    struct stat now {};
    if (::stat(folder.c_str(), &now) != 0) return installationIdFrom({});
    {
        std::lock_guard<std::mutex> guard(*lock);
        if (!known->folder.empty() && sameFolder(*known, folder, now)) return known->id;
    }
    // Read outside the lock; the state stamped is the one seen before reading,
    // so a change made while reading is seen by the next call.
    std::string id = installationIdFrom(DUXFmDir::readDir(folder));
    // Folder times have a coarse tick: a change in the same tick as the last
    // one would keep the time. A folder changed in the last two seconds is
    // read every time until it has been quiet for longer.
    if (now.st_mtim.tv_sec + 2 > std::time(nullptr)) return id;
    std::lock_guard<std::mutex> guard(*lock);
    known->folder = folder;
    known->device = now.st_dev;
    known->inode = now.st_ino;
    known->modified = now.st_mtim;
    known->id = id;
    return id;
}
