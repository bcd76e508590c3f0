// The session's table from action name to action class.
#pragma once

#include <memory>
#include <string>

#include "action/ActionDescription.h"
#include "action/IOpenSSLProviderImpl.h"

struct ActionFactoryEntry {
    const char* name;
    // Null for names the session refuses (and for actions not available in this build).
    ActionConstructor construct;
};

// Made from the action registry. A name found with a null constructor is
// refused (-11); a name not found is unknown (-13).
const ActionFactoryEntry* findActionFactoryEntry(const std::string& name);

// The action a fresh session holds: answers get-info queries only.
std::unique_ptr<IOpenSSLProviderImpl> createInitialGetInfoAction(void* hostContext, ProviderAllocFunction allocator);
