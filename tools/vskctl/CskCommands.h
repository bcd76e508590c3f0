// `vskctl csk ...`: the operator's commands for a CSK store file.
#pragma once

#include <string>
#include <vector>

class ParsedArgs;

// `verb` is create, rotate or list; `args` are its parsed options (see the
// command table in CommandLine.cpp). Returns the process exit code: 0 on
// success, 1 on failure, 2 on bad usage.
int commandCsk(const std::string& verb, const ParsedArgs& args);
