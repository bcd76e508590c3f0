// Every action name the provider knows, each with its description: the one
// list the factory, get-info's action list and the `action` setting are made
// from. Adding an action is its own file plus one line here.
#pragma once

#include <string>
#include <vector>

#include "action/ActionDescription.h"

struct ActionRegistryEntry {
    const vsk::ActionDescription* description;
    // Named in get-info's action list (and admitted by the `action` setting).
    bool answered;
};

// In the order get-info answers them; the names it does not answer are
// recognised by the session and refused.
const std::vector<ActionRegistryEntry>& actionRegistry();
// The answered names, in order.
const std::vector<std::string>& answeredActionNames();
