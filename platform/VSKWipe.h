// Wiping strings that may hold secrets before their memory goes back to the
// heap. The whole buffer is overwritten, up to its capacity: a string that
// was shortened, or a short one kept inside the object itself, still holds
// the old bytes there.
#pragma once

#include <string>

#include <openssl/crypto.h>

namespace vsk {

// Overwrites every byte `s` owns and leaves it empty.
inline void wipe(std::string& s) {
    if (s.capacity() > 0) OPENSSL_cleanse(&s[0], s.capacity());
    s.clear();
}

// target := value without leaving a copy of either behind: the old content of
// `target` is wiped, and `value` is left empty and wiped.
inline void assignWiped(std::string& target, std::string& value) {
    wipe(target);
    target.swap(value);
    wipe(value);
}

// Wipes a local string when the scope ends, on every path.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : m_s(s) {}
    ~WipeOnExit() { wipe(m_s); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& m_s;
};

}  // namespace vsk
