// The gateway's CGI logging switch: on when "../cgi-bin/brevondcgi.conf" names
// "gwCGILoggingConfig" on a line where no "#" comes before it. The answer is
// cached and the file read again only after 10000 clock ticks.
#pragma once

#include <cstddef>

class CGILoggingSwitch {
public:
    static bool isOn();
    // Forgets the cached answer, so that the next isOn() reads the file.
    static void reset();
    // The line rule applied to configuration text.
    static bool isOnIn(const char* text, size_t length);
};
