// The logging library's named loggers. Every logger appends the records it is
// enabled for to "../logs/vskprovider.log", one line a record:
//   time \t pid=P \t tid=T \t session=S \t logger name \t level \t operation \t log data
// The time is ISO 8601 local time with milliseconds and the zone offset
// (2026-01-05T09:03:07.042+01:00); S is the session number of the calling
// thread's SessionScope, or "-". Several processes sharing one log are told
// apart by their pid.
// The lowest level written comes from VSK_LOG_LEVEL: "debug" (10000), "trace"
// (20000), "audit" (50000, the default) or "off". Writing never throws. A
// missing logs folder is created (mode 0700); a record that still cannot be
// written is dropped, and the first such failure of each file is said once on
// the process's stderr. Files stay open between records; a path whose file
// was moved, removed or replaced is opened again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/DUXHighResolutionTime.h"
#include "platform/LogIndication.h"

class LogTypedLogger {
public:
    // One logger per name for the life of the process; null only when out of memory.
    static LogTypedLogger* getInstance(const std::string& name, const std::string& type);

    bool isEnabled(int level) const;
    // Writes the record when the logger is enabled at its level.
    void log(const LogIndication& indication);

    const std::string& getName() const { return m_name; }
    const std::string& getType() const { return m_type; }

    // VSK_LOG_LEVEL is read at first use; this reads it again.
    static void reloadConfiguration();

    // Who wrote a record and when.
    struct Origin {
        int64_t epochMillis = 0;       // milliseconds since 1970-01-01 UTC
        long utcOffsetSeconds = 0;     // of the local zone at that time
        uint32_t processId = 0;
        uint32_t threadId = 0;
        int64_t session = -1;          // -1: none
        static Origin now();           // this moment, this process, thread and session
    };

    // One line of the log file, with its line feed. Line breaks inside fields
    // are written as \n and \r so that a record stays on one line.
    static std::string formatRecordLine(const Origin& origin, const std::string& recordLogger,
                                        const LogIndication& indication);
    // "2026-01-05T09:03:07.042+01:00" ("Z" for offset 0 is not used: the
    // offset is always written, so local and UTC lines read alike).
    static std::string isoTime(int64_t epochMillis, long utcOffsetSeconds);

    // Appends one line to a log file in one write, creating a missing parent
    // folder with mode 0700; the first failure for each path is reported once
    // on stderr. Never throws.
    static void appendLine(const std::string& path, const std::string& line);

    // Test hook: sees every record handed to any logger, before level filtering.
    // Pass an empty function to remove it. The observer must not log.
    using RecordObserver = std::function<void(const std::string& recordLogger, const LogIndication& indication)>;
    static void setRecordObserver(RecordObserver observer);

    // Marks the records the current thread writes while it lives with a
    // session number (one session is driven by one thread at a time). Scopes
    // nest; the innermost wins.
    class SessionScope {
    public:
        explicit SessionScope(int64_t session);
        ~SessionScope();
        SessionScope(const SessionScope&) = delete;
        SessionScope& operator=(const SessionScope&) = delete;
        static int64_t current();  // -1 when no scope is active

    private:
        int64_t m_previous;
    };

private:
    LogTypedLogger(const std::string& name, const std::string& type) : m_name(name), m_type(type) {}

    std::string m_name;
    std::string m_type;
};
