// The logging library's named loggers. Every logger appends the records it is
// enabled for to "../logs/vskprovider.log", one line a record:
//   time \t logger name \t level \t operation \t log data
// The lowest level written comes from VSK_LOG_LEVEL: "debug" (10000), "trace"
// (20000), "audit" (50000, the default) or "off". Writing never throws; a
// record that cannot be written (no logs directory, no permission) is dropped.
#pragma once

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

    // One line of the log file, with its line feed. Line breaks inside fields
    // are written as \n and \r so that a record stays on one line.
    static std::string formatRecordLine(const I18NCalendar& time, const std::string& loggerName,
                                        const LogIndication& indication);

    // Test hook: sees every record handed to any logger, before level filtering.
    // Pass an empty function to remove it. The observer must not log.
    using RecordObserver = std::function<void(const std::string& loggerName, const LogIndication& indication)>;
    static void setRecordObserver(RecordObserver observer);

private:
    LogTypedLogger(const std::string& name, const std::string& type) : m_name(name), m_type(type) {}

    std::string m_name;
    std::string m_type;
};
