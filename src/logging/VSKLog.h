// The provider's record operations on the seven loggers of the trace log.
// Index 3 carries call traces, debug, trace and fatal records of actions, the
// certificate manager and the CSK store; index 0 some CSK-store and start-up
// records. A null text is written as "(NULL)".
#pragma once

#include <cstdint>
#include <string>

#include "platform/LogTypedLogger.h"

struct I18NCalendar;

namespace vsklog {

enum LoggerIndex {
    kAudit = 0,                 // "Audit.RTUsage.VSK.CRP"
    kTrace = 1,                 // "Trace.VSK.CRP"
    kAuditTransient = 2,        // "Audit.RTUsage.VSK.CRP.Transient"
    kAuditPersistent = 3,       // "Audit.RTUsage.VSK.CRP.Persistent"
    kTraceTransient = 4,        // "Trace.VSK.CRP.Transient"
    kTracePersistent = 5,       // "Trace.VSK.CRP.Persistent"
    kTraceKerberos = 6,         // "Trace.VSK.CRP.Transient.Kerberos"
    kLoggerCount = 7
};

// While one lives, the records the current thread writes carry its session
// number in the trace log (the caller that drives a session opens one).
using SessionScope = LogTypedLogger::SessionScope;

enum Level { kLevelDebug = 10000, kLevelTrace = 20000, kLevelAudit = 50000 };

// Name of a logger index; "unspecified" for -1 (and anything out of range).
const char* loggerName(int index);

// The logger of an index, created with the whole table on first use; null for
// an index out of range.
LogTypedLogger* logger(int index);

// True when a record at `level` on `index` would be written anywhere (the
// logger is enabled at the level, or CGI logging is on). Callers that build
// expensive texts check this first.
bool isLogging(int index, int level);

// The gateway's CGI logging switch (cached), and a way to make the next
// question read the configuration file again.
bool isCGILoggingOn();
void resetCGILoggingCache();

// Log data of records: the message form of audit and failure records, the
// trace form of debug and trace records. A null text gives "(NULL)".
std::string messageLogData(const char* text);
std::string traceLogData(const char* text);

// One line of "../logs/cryptointernal_cpp.log"; a null name or text gives "(NULL)".
std::string formatInternalLogLine(uint32_t processId, uint32_t threadId, const I18NCalendar& time,
                                  const char* loggerName, const char* text);

}  // namespace vsklog

void logAudit(int index, const char* text);
void logFatal(int index, const char* text);
void logFailure(int index, const char* text, const char* operation, const char* objectType);
void logDebug(int index, const char* text);
void logDebugNamed(int index, const char* text, const char* name);
void logTrace(int index, const char* text);
void logTraceNamed(int index, const char* text, const char* operation, const char* objectType);
void logDebugFormat(int index, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logTraceFormat(int index, const char* format, ...) __attribute__((format(printf, 2, 3)));
void internalLog(int index, const char* text);

inline void logAudit(int index, const std::string& text) { logAudit(index, text.c_str()); }
inline void logFatal(int index, const std::string& text) { logFatal(index, text.c_str()); }
inline void logDebug(int index, const std::string& text) { logDebug(index, text.c_str()); }
inline void logTrace(int index, const std::string& text) { logTrace(index, text.c_str()); }
