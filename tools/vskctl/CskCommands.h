// `vskctl csk ...`: the operator's commands for a CSK store file.
#pragma once

#include <string>
#include <vector>

// `args` are the words after "csk" (a leading "csk" is skipped as well):
//   create --file F (--password P | --password-file PATH | --password-env VAR) [--cipher NAME]
//   rotate --file F (password as above) [--cipher NAME]
//   list   --file F (password as above) [--lifetime DAYS]
// Returns the process exit code: 0 on success, 1 on failure, 2 on bad usage.
int commandCsk(const std::vector<std::string>& args);
