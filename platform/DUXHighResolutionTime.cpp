/*
 * Reads the wall clock as local broken-down time with milliseconds, or as whole epoch seconds.
 */
#include "platform/DUXHighResolutionTime.h"

#include <sys/time.h>

#include <ctime>

I18NCalendar DUXHighResolutionTime::getLocalTime() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &tm);
    I18NCalendar c;
    // tm counts years from 1900 and months from 0.
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.date = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    // Truncated: 999999 microseconds give 999.
    c.millisecond = static_cast<int>(tv.tv_usec / 1000);
    return c;
}

int64_t DUXHighResolutionTime::now() { return static_cast<int64_t>(::time(nullptr)); }
