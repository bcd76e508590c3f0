#include "platform/LogTypedLogger.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXFmFile.h"

namespace {

constexpr int kThresholdUnread = INT_MIN;
constexpr int kThresholdOff = INT_MAX;
constexpr int kDefaultThreshold = 50000;

const char kLogFile[] = "../logs/vskprovider.log";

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
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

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

void appendField(std::string& line, const std::string& field) {
    for (char c : field) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
    }
}

std::string levelText(int level) {
    switch (level) {
        case 10000: return "debug";
        case 20000: return "trace";
        case 50000: return "audit";
        default: return std::to_string(level);
    }
}

// One write() in append mode keeps lines of several processes apart.
void appendToFile(const std::string& path, const std::string& line) {
    DUXFmFile file;
    if (!file.open(path, DUXFmFile::OpenAlways, DUXFmFile::Append)) return;
    file.write(line.data(), line.size());
}

}  // namespace

LogTypedLogger* LogTypedLogger::getInstance(const std::string& name, const std::string& type) {
    try {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.loggersLock);
        auto it = r.loggers.find(name);
        if (it != r.loggers.end()) return it->second.get();
        std::unique_ptr<LogTypedLogger> logger(new LogTypedLogger(name, type));
        LogTypedLogger* result = logger.get();
        r.loggers.emplace(name, std::move(logger));
        return result;
    } catch (...) {
        return nullptr;
    }
}

bool LogTypedLogger::isEnabled(int level) const {
    int t = threshold();
    return t != kThresholdOff && level >= t;
}

void LogTypedLogger::log(const LogIndication& indication) {
    try {
        Registry& r = registry();
        if (g_hasObserver.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(r.observerLock);
            if (r.observer) r.observer(m_name, indication);
        }
        if (!isEnabled(indication.getLevel())) return;
        std::string line = formatRecordLine(DUXHighResolutionTime::getLocalTime(), m_name, indication);
        std::string path = DUXConfigurationUtils::resolveEffectivePath(kLogFile);
        std::lock_guard<std::mutex> guard(r.fileLock);
        appendToFile(path, line);
    } catch (...) {
        // Logging must never disturb the host.
    }
}

void LogTypedLogger::reloadConfiguration() { g_threshold.store(readThreshold(), std::memory_order_relaxed); }

std::string LogTypedLogger::formatRecordLine(const I18NCalendar& time, const std::string& loggerName,
                                             const LogIndication& indication) {
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.year, time.month, time.date,
                  time.hour, time.minute, time.second, time.millisecond);
    std::string line;
    line.reserve(64 + loggerName.size() + indication.getOperation().size() + indication.getLogData().size());
    line += stamp;
    line += '\t';
    appendField(line, loggerName);
    line += '\t';
    line += levelText(indication.getLevel());
    line += '\t';
    appendField(line, indication.getOperation());
    line += '\t';
    appendField(line, indication.getLogData());
    line += '\n';
    return line;
}

void LogTypedLogger::setRecordObserver(RecordObserver observer) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.observerLock);
    r.observer = std::move(observer);
    g_hasObserver.store(static_cast<bool>(r.observer), std::memory_order_release);
}
