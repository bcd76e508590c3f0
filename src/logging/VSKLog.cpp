/*
 * Gives out seven named typed loggers by index, created on first use and shared by all threads,
 * and the free logging functions that route text through record. record wraps the text in XML log
 * data and sends it as an indication to the typed logger, and as a line to an internal log file
 * when CGI logging is on. The formatted variants check isLogging before formatting, so no text is
 * built when nothing would be written. internalLog serialises appends to its file under a write
 * lock and prefixes each line with process id, thread id and local time.
 */
#include "logging/VSKLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/CGILoggingSwitch.h"
#include "platform/DUXConfigurationUtils.h"
#include "platform/DUXHighResolutionTime.h"
#include "platform/DUXThread.h"
#include "platform/LogIndication.h"
#include "platform/LogTypedLogger.h"

namespace {

// The position of a name is the index every function of this file takes.
const char* const kLoggerNames[vsklog::kLoggerCount] = {
    "Audit.RTUsage.VSK.CRP",      "Trace.VSK.CRP",           "Audit.RTUsage.VSK.CRP.Transient",
    "Audit.RTUsage.VSK.CRP.Persistent", "Trace.VSK.CRP.Transient", "Trace.VSK.CRP.Persistent",
    "Trace.VSK.CRP.Transient.Kerberos"};
const char kUnspecified[] = "unspecified";
const char kLoggerType[] = "LogAuditIndication";
const char kComponent[] = "CRP";
constexpr int kIndicationVersion = 7;
const char kInternalLogFile[] = "../logs/cryptointernal_cpp.log";
// Longer formatted messages are cut to 10239 characters.
constexpr size_t kFormatBufferSize = 10240;
const char kNullText[] = "(NULL)";

// Filled without a lock: getInstance hands out one logger per name, so a
// repeated creation stores the same pointer.
std::atomic<LogTypedLogger*> g_loggers[vsklog::kLoggerCount];

// Fills only empty slots; a null from getInstance leaves its slot empty, so a later logger call
// tries again.
void createLoggers() {
    for (int i = 0; i < vsklog::kLoggerCount; ++i) {
        if (!g_loggers[i].load(std::memory_order_acquire)) {
            g_loggers[i].store(LogTypedLogger::getInstance(kLoggerNames[i], kLoggerType), std::memory_order_release);
        }
    }
}

// Never freed: loggers may be used by objects destroyed at process exit.
DUXThreadRWLock& internalLogLock() {
    static DUXThreadRWLock* lock = new DUXThreadRWLock;
    return *lock;
}

// A "]]>" inside the text would end the section early; it is split over two sections.
void appendCData(std::string& out, const char* text) {
    out += "<![CDATA[";
    for (const char* p = text; *p; ++p) {
        if (p[0] == ']' && p[1] == ']' && p[2] == '>') {
            // Example: "a]]>b" becomes <![CDATA[a]]]]><![CDATA[>b]]>; with the loop's own step, p
            // skips all three characters.
            out += "]]]]><![CDATA[>";
            p += 2;
        } else {
            out += *p;
        }
    }
    out += "]]>";
}

enum Form { kMessageForm, kTraceForm };

void record(int index, int level, const char* status, const char* objectType, const char* operation, Form form,
            const char* text) {
    try {
        LogTypedLogger* logger = vsklog::logger(index);
        bool cgi = CGILoggingSwitch::isOn();
        // Either output is enough to go on; without a logger the internal line is still written
        // when CGI logging is on.
        if (!(logger && logger->isEnabled(level)) && !cgi) return;
        // The CGI switch is read once per record, so both outputs agree on it.
        std::string data = form == kMessageForm ? vsklog::messageLogData(text) : vsklog::traceLogData(text);
        if (logger) {
            LogAuditAccessIndication indication(kComponent, kIndicationVersion);
            indication.setLevel(level);
            indication.setStatus(status);
            if (objectType) indication.setObjectType(objectType);
            if (operation) indication.setOperation(operation);
            indication.setLogData(data);
            logger->log(indication);
        }
        if (cgi) internalLog(index, data.c_str());
    } catch (...) {
        // Logging must never disturb the host.
    }
}

void formattedRecord(int index, int level, void (*write)(int, const char*), const char* format, va_list args) {
    // The level is checked before formatting; a null format writes nothing.
    if (!format || !vsklog::isLogging(index, level)) return;
    try {
        std::string buffer(kFormatBufferSize, '\0');
        int n = std::vsnprintf(&buffer[0], buffer.size(), format, args);
        // Only an encoding error (negative n) empties the text; truncation keeps the first 10239
        // characters.
        if (n < 0) buffer[0] = '\0';
        write(index, buffer.c_str());
    } catch (...) {
    }
}

}  // namespace

namespace vsklog {

const char* loggerName(int index) {
    // An out-of-range index gives "unspecified" rather than null, so internal lines always carry a
    // name.
    if (index < 0 || index >= kLoggerCount) return kUnspecified;
    return kLoggerNames[index];
}

LogTypedLogger* logger(int index) {
    if (index < 0 || index >= kLoggerCount) return nullptr;
    LogTypedLogger* result = g_loggers[index].load(std::memory_order_acquire);
    if (!result) {
        // The first miss creates every logger, not just this one.
        createLoggers();
        result = g_loggers[index].load(std::memory_order_acquire);
    }
    return result;
}

bool isLogging(int index, int level) {
    LogTypedLogger* l = logger(index);
    if (l && l->isEnabled(level)) return true;
    return CGILoggingSwitch::isOn();
}

bool isCGILoggingOn() { return CGILoggingSwitch::isOn(); }

void resetCGILoggingCache() { CGILoggingSwitch::reset(); }

std::string messageLogData(const char* text) {
    std::string out = "<messages><message><messageString>";
    // Null text is written as "(NULL)" outside any CDATA section.
    if (text) appendCData(out, text);
    else out += kNullText;
    out += "</messageString></message></messages>";
    return out;
}

std::string traceLogData(const char* text) {
    std::string out = "<trace><message>";
    if (text) appendCData(out, text);
    else out += kNullText;
    out += "</message></trace>";
    return out;
}

std::string formatInternalLogLine(uint32_t processId, uint32_t threadId, const I18NCalendar& time,
                                  const char* loggerName, const char* text) {
    // The prefix is "process:thread", then the local date and time with three-digit milliseconds;
    // snprintf cuts it at 159 characters.
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "%u:%u %04d-%02d-%02d %02d:%02d:%02d.%03d ", processId, threadId, time.year,
                  time.month, time.date, time.hour, time.minute, time.second, time.millisecond);
    if (!loggerName) loggerName = kNullText;
    if (!text) text = kNullText;
    std::string line;
    // The 3 covers the tab, the space and the newline.
    line.reserve(std::strlen(prefix) + std::strlen(loggerName) + std::strlen(text) + 3);
    line += prefix;
    line += loggerName;
    line += "\t ";
    line += text;
    line += '\n';
    return line;
}

}  // namespace vsklog

void logAudit(int index, const char* text) {
    // logAudit and logFatal both log at the audit level and differ only in status, object type and
    // operation.
    record(index, vsklog::kLevelAudit, "Notify", "VSKCryptoAudit", "audit", kMessageForm, text);
}

void logFatal(int index, const char* text) {
    record(index, vsklog::kLevelAudit, "Failure", "CryptoObject", "fatal", kMessageForm, text);
}

void logFailure(int index, const char* text, const char* operation, const char* objectType) {
    record(index, vsklog::kLevelAudit, "Failure", objectType, operation, kMessageForm, text);
}

void logDebug(int index, const char* text) {
    record(index, vsklog::kLevelDebug, "Info", nullptr, "debug", kTraceForm, text);
}

void logDebugNamed(int index, const char* text, const char* name) {
    // The name serves as both object type and operation.
    record(index, vsklog::kLevelDebug, "Info", name, name, kTraceForm, text);
}

void logTrace(int index, const char* text) {
    record(index, vsklog::kLevelTrace, "Info", nullptr, "trace", kTraceForm, text);
}

void logTraceNamed(int index, const char* text, const char* operation, const char* objectType) {
    record(index, vsklog::kLevelTrace, "Info", objectType, operation, kTraceForm, text);
}

void logDebugFormat(int index, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // logDebug is passed as the writer, so formatted text takes the same record path and its level
    // check.
    formattedRecord(index, vsklog::kLevelDebug, &logDebug, format, args);
    va_end(args);
}

void logTraceFormat(int index, const char* format, ...) {
    va_list args;
    va_start(args, format);
    formattedRecord(index, vsklog::kLevelTrace, &logTrace, format, args);
    va_end(args);
}

void internalLog(int index, const char* text) {
    try {
        std::string path = DUXConfigurationUtils::resolveEffectivePath(kInternalLogFile);
        uint32_t processId = DUXUtSystemInfo::getProcessId();
        uint32_t threadId = DUXThread::currentThreadId();
        // Path and ids are found before the lock, so it covers only taking the time, formatting
        // and appending; lines therefore reach the file in the order their times were taken.
        DUXThreadWriteGuard guard(internalLogLock());
        std::string line =
            vsklog::formatInternalLogLine(processId, threadId, DUXHighResolutionTime::getLocalTime(),
                                          vsklog::loggerName(index), text);
        LogTypedLogger::appendLine(path, line);
    } catch (...) {
    }
}
