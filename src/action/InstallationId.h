// The installation id: the name of the first entry of the installation's
// certs folder ("../configuration/certs") that contains "INSTALLID_", or
// "INSTALLID_" alone when none does.
#pragma once

#include <string>
#include <vector>

// `names` in the order the folder lists them.
std::string installationIdFrom(const std::vector<std::string>& names);
