#include "action/InstallationId.h"

std::string installationIdFrom(const std::vector<std::string>& names) {
    static const char kPrefix[] = "INSTALLID_";
    for (const auto& name : names) {
        if (name.find(kPrefix) != std::string::npos) return name;
    }
    return kPrefix;
}
