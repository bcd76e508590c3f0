// The installation-id scan of the installation's certs folder. Input: the
// folder's entry names in listing order, separated by "/" (which no name
// holds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "action/InstallationId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> names;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string id = installationIdFrom(names);
    if (id == "INSTALLID_") return 0;
    // Otherwise the first entry that carries the marker.
    for (const auto& name : names) {
        if (name.find("INSTALLID_") != std::string::npos) {
            if (name != id) std::abort();
            return 0;
        }
    }
    std::abort();
}
