// velk shell: one client object and one login for a whole session of
// commands, with current remote and local folders, history and completion
// of commands and remote names (libedit).
#pragma once

#include <string>
#include <vector>

namespace velk_cli {

struct Context;

// Runs until "exit", "quit" or end of input. Returns the status of the
// last command that failed (0 when none did), or the login's status (2 for
// a missing setting, 1 for a server that cannot be reached) when there is
// no session.
int RunShell(Context& context);

// A line split into words: blanks separate, '...' and "..." quote (a
// backslash is a path separator here, never an escape). False when a quote
// is not closed.
bool SplitShellWords(const std::string& line, std::vector<std::string>& words);

}  // namespace velk_cli
