// The salted, time-stamped signature token of ReportSpecSign and
// SecureStateSign, read and laid out by hand:
//   version; [version 2: name]; stamp; salt; CSK id; [two flag bytes]; HMAC
// each field but the version and the flags as "u32 length, bytes".
#pragma once

#include <cstdint>
#include <string>

#include "TokenBytes.h"

namespace vsktest {

struct StampedFields {
    explicit StampedFields(bool withFlags = false) : hasFlags(withFlags) {}
    uint8_t version = 0;
    std::string name, stamp, salt, csk;
    bool hasFlags;  // SecureStateSign's validation and external flags
    uint8_t validation = 0, external = 0;
    std::string mac;
};

// False unless the whole token is exactly these fields.
inline bool parse(const std::string& token, StampedFields& f) {
    TokenFields r(token);
    return r.byte(f.version) && (f.version != 2 || r.field(f.name)) && r.field(f.stamp) && r.field(f.salt) &&
           r.field(f.csk) && (!f.hasFlags || (r.byte(f.validation) && r.byte(f.external))) && r.field(f.mac) &&
           r.atEnd();
}

inline std::string layout(const StampedFields& f) {
    std::string t(1, static_cast<char>(f.version));
    if (f.version == 2) t += le32(static_cast<uint32_t>(f.name.size())) + f.name;
    for (const std::string* s : {&f.stamp, &f.salt, &f.csk}) t += le32(static_cast<uint32_t>(s->size())) + *s;
    if (f.hasFlags) {
        t += static_cast<char>(f.validation);
        t += static_cast<char>(f.external);
    }
    return t + le32(static_cast<uint32_t>(f.mac.size())) + f.mac;
}

}  // namespace vsktest
