/*
 * Builds, on first use, a name-to-constructor table from the action registry and finds entries in
 * it by exact name. Also creates the initial get-info action for new sessions.
 */
#include "entry/ActionFactory.h"

#include <vector>

#include "entry/ActionRegistry.h"
#include "entry/HandleInitialGetInfoAction.h"

namespace {

const std::vector<ActionFactoryEntry>& factoryEntries() {
    static const std::vector<ActionFactoryEntry> entries = [] {
        std::vector<ActionFactoryEntry> out;
        for (const ActionRegistryEntry& entry : actionRegistry())
            out.push_back({entry.description->name.c_str(), entry.description->construct});
        return out;
    }();
    return entries;
}

}  // namespace

const ActionFactoryEntry* findActionFactoryEntry(const std::string& name) {
    // Whole and case-sensitive.
    for (const auto& entry : factoryEntries()) {
        // The first match wins, so a name listed twice resolves to its earlier registry entry.
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

std::unique_ptr<IOpenSSLProviderImpl> createInitialGetInfoAction(void* hostContext, ProviderAllocFunction allocator) {
    return std::make_unique<HandleInitialGetInfoAction>(hostContext, allocator);
}
