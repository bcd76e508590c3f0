#include "action/ActionCatalogue.h"

#include <atomic>

namespace vsk {

namespace {

// Constant-initialised: safe to read before any dynamic initialiser ran.
std::atomic<const std::vector<std::string>*> g_names{nullptr};

}  // namespace

void installActionNames(const std::vector<std::string>* names) { g_names.store(names); }

const std::vector<std::string>& actionNames() {
    static const std::vector<std::string> none;
    const std::vector<std::string>* names = g_names.load();
    return names ? *names : none;
}

}  // namespace vsk
