// The commands of vskctl, one source file each.
#pragma once

#include <string>
#include <vector>

#include "ProviderHost.h"

int commandDemo(ProviderHost& host, const std::vector<std::string>& args);
int commandKeystore(const std::vector<std::string>& args);

// --password P, --password-file PATH (first line) or --password-env VAR.
bool readPasswordOption(const std::string& option, const std::string& value, std::string& password);

// Texts of every <name>...</name> in a flat answer document.
std::vector<std::string> elementTexts(const std::string& doc, const std::string& name);
std::string elementText(const std::string& doc, const std::string& name);
