// The action names a session answers in get-info's action list and admits
// in the `action` setting, in order. The registry above this layer installs
// them once; an action only reads them.
#pragma once

#include <string>
#include <vector>

namespace vsk {

void installActionNames(const std::vector<std::string>* names);
// Empty until the registry installed its names.
const std::vector<std::string>& actionNames();

}  // namespace vsk
