// The commands of vskctl, one source file each.
#pragma once

#include <string>
#include <vector>

#include "ProviderHost.h"

int commandDemo(ProviderHost& host, const std::vector<std::string>& args);
int commandKeystore(const std::vector<std::string>& args);

// Texts of every <name>...</name> in a flat answer document.
std::vector<std::string> elementTexts(const std::string& doc, const std::string& name);
std::string elementText(const std::string& doc, const std::string& name);
