/*
 * Named loggers that turn each enabled record into one tab-separated line and append it to a log
 * file kept open across calls. log first shows the record to the optional observer, then checks
 * its level against a threshold read lazily from VSK_LOG_LEVEL, formats the line from Origin::now
 * and the record, and hands it to appendLine under a process-wide file lock. appendLine reuses a
 * kept descriptor only while the path still names the same device and inode, and otherwise opens
 * the path again. Process-wide state lives in heap objects that are never freed, and the calling
 * thread's session number lives in a thread-local that SessionScope saves and restores.
 */
#include "platform/LogTypedLogger.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXThread.h"

namespace {

// Marks a threshold not read yet; readThreshold never returns INT_MIN, so threshold() can tell the
// two apart.
constexpr int kThresholdUnread = INT_MIN;
// isEnabled checks this value explicitly, so even a record of level INT_MAX is refused when
// logging is off.
constexpr int kThresholdOff = INT_MAX;
constexpr int kDefaultThreshold = 50000;

const char kLogFile[] = "../logs/vskprovider.log";

// Relaxed order suffices here: the threshold is one int read from the environment, and concurrent
// first readers store the same value.
std::atomic<int> g_threshold{kThresholdUnread};
std::atomic<bool> g_hasObserver{false};

// Process-wide state is allocated once and never freed: objects that live until
// the process ends may still log from their destructors.
struct Registry {
    std::mutex loggersLock;
    std::map<std::string, std::unique_ptr<LogTypedLogger>> loggers;
    std::mutex fileLock;
    std::mutex observerLock;
    LogTypedLogger::RecordObserver observer;
    std::mutex reportedLock;
    std::set<std::string> reported;  // paths whose failure stderr was told of
};

// -1 while no SessionScope is active on this thread.
thread_local int64_t t_session = -1;

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Names compare without regard to case, so "DEBUG" gives 10000; an empty or unknown value falls
// back to audit (50000).
int readThreshold() {
    const char* value = std::getenv("VSK_LOG_LEVEL");
    if (!value || !*value) return kDefaultThreshold;
    if (strcasecmp(value, "debug") == 0) return 10000;
    if (strcasecmp(value, "trace") == 0) return 20000;
    if (strcasecmp(value, "audit") == 0) return 50000;
    if (strcasecmp(value, "off") == 0) return kThresholdOff;
    return kDefaultThreshold;
}

int threshold() {
    int t = g_threshold.load(std::memory_order_relaxed);
    if (t == kThresholdUnread) {
        t = readThreshold();
        g_threshold.store(t, std::memory_order_relaxed);
    }
    return t;
}

// Only line breaks are escaped; a tab inside a field is copied as it is.
void appendField(std::string& line, const std::string& field) {
    for (char c : field) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
    }
}

// A level without a name prints as its number: 30000 gives "30000".
std::string levelText(int level) {
    switch (level) {
        case 10000: return "debug";
        case 20000: return "trace";
        case 50000: return "audit";
        default: return std::to_string(level);
    }
}

int openForAppend(const std::string& path) {
    // O_APPEND puts every write at the current end even while other processes append to the same
    // file; a new file gets mode 0600.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Log files stay open between records. Before each record the path is looked
// at again (one stat): a file that was moved away, removed or replaced is
// closed and the path opened anew, so rotation and a removed logs folder work
// as they did when every record opened the file.
struct OpenLog {
    std::string path;
    int fd;
    dev_t device;
    ino_t inode;
};

struct OpenLogs {
    std::mutex lock;
    std::vector<OpenLog> files;  // a few paths at most
};

OpenLogs& openLogs() {
    static OpenLogs* logs = new OpenLogs;
    return *logs;
}

// openKept closes the oldest kept file to stay within this many.
constexpr size_t kOpenLogsMax = 4;

// Once per path and process: an operator who finds the log empty learns why
// from the host's own output.
void reportOnce(const std::string& path, int error) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.reportedLock);
        // A failed insert means the path was already reported, so each path reaches stderr at most
        // once per process.
        if (!r.reported.insert(path).second) return;
    }
    std::fprintf(stderr, "vskprovider: cannot write the log %s: %s; its records are dropped\n", path.c_str(),
                 std::strerror(error));
}

// Opens `path` for appending and keeps it among `logs` (whose lock the caller
// holds); -1 when it cannot be opened.
int openKept(OpenLogs& logs, const std::string& path) {
    try {
        int fd = openForAppend(path);
        if (fd < 0 && errno == ENOENT) {
            size_t slash = path.find_last_of('/');
            // Only a path with a parent other than the root is retried, and only its direct parent
            // is created; EEXIST covers a folder made concurrently.
            if (slash != std::string::npos && slash > 0) {
                // Only the logs folder itself: a missing installation is not made up here.
                if (::mkdir(path.substr(0, slash).c_str(), 0700) == 0 || errno == EEXIST) fd = openForAppend(path);
            }
        }
        if (fd < 0) {
            reportOnce(path, errno);
            return -1;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) opened = {};  // matches no file: opened again next time
        // The oldest entry sits at the front; its descriptor is closed before the entry is erased.
        if (logs.files.size() >= kOpenLogsMax) {
            ::close(logs.files.front().fd);
            logs.files.erase(logs.files.begin());
        }
        // After this reserve push_back cannot reallocate, but copying the path may still throw;
        // the fresh descriptor is then closed rather than leaked.
        logs.files.reserve(kOpenLogsMax);
        try {
            logs.files.push_back({path, fd, opened.st_dev, opened.st_ino});
        } catch (...) {
            ::close(fd);
            return -1;
        }
        return fd;
    } catch (...) {
        return -1;
    }
}

}  // namespace

// The first call with a name creates the logger and fixes its type; later calls return the same
// object and ignore `type`. Pointers stay valid because the registry is never destroyed.
LogTypedLogger* LogTypedLogger::getInstance(const std::string& name, const std::string& type) {
    try {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.loggersLock);
        auto it = r.loggers.find(name);
        if (it != r.loggers.end()) return it->second.get();
        std::unique_ptr<LogTypedLogger> created(new LogTypedLogger(name, type));
        LogTypedLogger* result = created.get();
        r.loggers.emplace(name, std::move(created));
        return result;
    } catch (...) {
        return nullptr;
    }
}

bool LogTypedLogger::isEnabled(int level) const {
    // With threshold 20000, a debug record (10000) is refused and an audit record (50000) is
    // written.
    int t = threshold();
    return t != kThresholdOff && level >= t;
}

void LogTypedLogger::log(const LogIndication& indication) {
    try {
        Registry& r = registry();
        // The observer runs before level filtering, so it also sees records that are never
        // written.
        if (g_hasObserver.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(r.observerLock);
            if (r.observer) r.observer(m_name, indication);
        }
        if (!isEnabled(indication.getLevel())) return;
        std::string line = formatRecordLine(Origin::now(), m_name, indication);
        std::string path = DUXConfigurationUtils::resolveEffectivePath(kLogFile);
        // fileLock serialises whole appends within the process, on top of the open-file lock that
        // appendLine takes.
        std::lock_guard<std::mutex> guard(r.fileLock);
        appendLine(path, line);
    } catch (...) {
        // Logging must never disturb the host.
    }
}

// Unlike threshold(), this overwrites the cached value even when it was already read.
void LogTypedLogger::reloadConfiguration() { g_threshold.store(readThreshold(), std::memory_order_relaxed); }

LogTypedLogger::Origin LogTypedLogger::Origin::now() {
    Origin o;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &tm);
    // Microseconds are truncated: 1 s and 234500 µs give 1234 ms.
    o.epochMillis = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // tm_gmtoff is the offset in force at that instant, so each record carries the daylight-saving
    // offset of its own time.
    o.utcOffsetSeconds = tm.tm_gmtoff;
    o.processId = DUXUtSystemInfo::getProcessId();
    o.threadId = DUXThread::currentThreadId();
    o.session = t_session;
    return o;
}

std::string LogTypedLogger::isoTime(int64_t epochMillis, long utcOffsetSeconds) {
    // The offset is added first and gmtime_r then formats without any zone, so the zone is applied
    // exactly once.
    int64_t localMillis = epochMillis + static_cast<int64_t>(utcOffsetSeconds) * 1000;
    int64_t millis = localMillis % 1000;
    // Floor modulo for times before 1970: -1500 ms gives millis 500 and seconds -2.
    if (millis < 0) millis += 1000;
    time_t seconds = static_cast<time_t>((localMillis - millis) / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    // The sign is printed separately from the absolute offset: -19800 s gives "-05:30".
    long offset = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis),
                  utcOffsetSeconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60);
    return text;
}

std::string LogTypedLogger::formatRecordLine(const Origin& origin, const std::string& recordLogger,
                                             const LogIndication& indication) {
    std::string line;
    line.reserve(96 + recordLogger.size() + indication.getOperation().size() + indication.getLogData().size());
    line += isoTime(origin.epochMillis, origin.utcOffsetSeconds);
    line += "\tpid=" + std::to_string(origin.processId);
    line += "\ttid=" + std::to_string(origin.threadId);
    line += "\tsession=";
    // A thread outside any SessionScope prints "-" instead of -1.
    line += origin.session < 0 ? std::string("-") : std::to_string(origin.session);
    line += '\t';
    appendField(line, recordLogger);
    line += '\t';
    line += levelText(indication.getLevel());
    line += '\t';
    appendField(line, indication.getOperation());
    line += '\t';
    appendField(line, indication.getLogData());
    line += '\n';
    return line;
}

void LogTypedLogger::appendLine(const std::string& path, const std::string& line) {
    try {
        OpenLogs& logs = openLogs();
        std::lock_guard<std::mutex> guard(logs.lock);
        struct stat now {};
        // When the path no longer exists, the kept descriptor is dropped, so the file is created
        // again rather than written into a removed inode.
        const bool exists = ::stat(path.c_str(), &now) == 0;
        int fd = -1;
        for (auto it = logs.files.begin(); it != logs.files.end(); ++it) {
            if (it->path != path) continue;
            // After rotation the path names a new inode, so the old descriptor is closed and the
            // path is opened anew.
            if (exists && it->device == now.st_dev && it->inode == now.st_ino) {
                fd = it->fd;
            } else {
                ::close(it->fd);
                logs.files.erase(it);
            }
            // Erasing invalidates the iterator, so the loop must stop here; each path appears at
            // most once in the list.
            break;
        }
        if (fd < 0) fd = openKept(logs, path);
        if (fd < 0) return;
        // One write() in append mode keeps lines of several processes apart.
        const char* p = line.data();
        size_t left = line.size();
        // A short write continues from where it stopped and EINTR repeats the call; an error or a
        // zero-byte write is reported once and drops the rest of the line.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                reportOnce(path, n < 0 ? errno : EIO);
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    } catch (...) {
    }
}

// Keeping the outer session lets the destructor restore it, so scopes nest on one thread.
LogTypedLogger::SessionScope::SessionScope(int64_t session) : m_previous(t_session) { t_session = session; }

LogTypedLogger::SessionScope::~SessionScope() { t_session = m_previous; }

int64_t LogTypedLogger::SessionScope::current() { return t_session; }

void LogTypedLogger::setRecordObserver(RecordObserver observer) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.observerLock);
    r.observer = std::move(observer);
    // An empty function stores false, so log() skips the observer lock again.
    g_hasObserver.store(static_cast<bool>(r.observer), std::memory_order_release);
}
