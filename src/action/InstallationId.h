// The installation id: the name of the first entry of the installation's
// certs folder ("../configuration/certs") that contains "INSTALLID_", or
// "INSTALLID_" alone when none does.
#pragma once

#include <string>
#include <vector>

// `names` in the order the folder lists them.
std::string installationIdFrom(const std::vector<std::string>& names);

// The installation id of the certs folder `folder` (a resolved path). The
// folder is looked at no more than once a second per process, and read again
// only when its modification time (or the folder itself) changed since it
// was last read: a change to it is seen within a second.
std::string installationIdOf(const std::string& folder);
