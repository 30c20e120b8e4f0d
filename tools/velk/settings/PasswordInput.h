// Where the password comes from: an environment variable, a file, or a
// prompt on the terminal without echo. Never from the command line, where
// other users see it in the process list.
#pragma once

#include <string>

namespace velk_cli {

// The first line of the file, without its line end.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

// Asks on the controlling terminal (/dev/tty, so that it works while stdin
// and stdout are redirected), with echo off; the terminal is restored also
// when Ctrl-C ends the prompt.
bool PromptPassword(const std::string& prompt, std::string& password, std::string& error);

}  // namespace velk_cli
