// The commands of vskctl, one source file each.
#pragma once

#include <string>
#include <vector>

#include "ProviderHost.h"

class ParsedArgs;

int commandDemo(ProviderHost& host);
// `verb` is create, list, rollover, renew or export.
int commandKeystore(const std::string& verb, const ParsedArgs& args);
// `only` names one action; empty: every action and the shared settings.
int commandDescribe(const std::string& format, const std::string& only);
int commandTokenInspect(const ParsedArgs& args);
int commandPasswordProtect(const ParsedArgs& args);
int commandDoctor(const ParsedArgs& args);

// Texts of every element `name` in an answer document, read with the
// provider's XML layer (entities resolved); empty when it does not parse.
std::vector<std::string> elementTexts(const std::string& doc, const std::string& name);
std::string elementText(const std::string& doc, const std::string& name);
