// The version setting of a token action, read on every call.
#pragma once

#include <string>

namespace vsk {

// A setting of one digit 1-9 as its number, 0 when empty, -1 for anything
// else, "0" included (no string compare or copy on the token path).
inline int versionNumber(const std::string& setting) {
    if (setting.empty()) return 0;
    if (setting.size() != 1 || setting[0] < '1' || setting[0] > '9') return -1;
    return setting[0] - '0';
}

}  // namespace vsk
