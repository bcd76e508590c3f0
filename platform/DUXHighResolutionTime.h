#pragma once

#include <cstdint>

// Broken-down local time; month is 1..12.
struct I18NCalendar {
    int year = 0;
    int month = 0;
    int date = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

class DUXHighResolutionTime {
public:
    static I18NCalendar getLocalTime();
    // Seconds since the epoch, UTC.
    static int64_t now();
};
