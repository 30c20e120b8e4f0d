// The exit statuses of velk, as its help and manual page list them.
#pragma once

#include <string>

namespace velk_cli {

constexpr int kExitSuccess = 0;
// An operation failed (a file, the server, the connection), when none of
// the statuses below says more.
constexpr int kExitFailure = 1;
// The command line was wrong, or a setting is missing.
constexpr int kExitUsage = 2;
// The server refused the login (user name or password).
constexpr int kExitLogin = 3;
// A remote file or folder the command names is not there (rclone's 4).
constexpr int kExitNotFound = 4;
// The server or the proxy could not be reached, or the connection broke
// and the retries (if any) were used up: trying later may help.
constexpr int kExitNetwork = 5;
// Some files of a tree or a sync failed; the others arrived (rsync's 23).
constexpr int kExitPartial = 23;
// Ctrl-C (or SIGTERM) stopped a transfer: 128 + SIGINT, as shells report it.
constexpr int kExitInterrupted = 130;

// What a failure the library reported says about the exit status:
// kExitLogin, kExitNotFound, kExitNetwork, or kExitFailure.
int FailureExit(const std::wstring& text, long number);
// Remembers the status of the run's first failure that says more than
// kExitFailure (a described library failure, an unreachable server).
void NoteFailureExit(int status);
// status, with kExitFailure replaced by the noted status.
int RefinedExit(int status);
// A new command begins (the shell's next line): nothing is noted.
void ForgetFailureExit();
// Several sources of one command: the first failure's status stands.
inline int CombinedExit(int sofar, int next) { return sofar != kExitSuccess ? sofar : next; }

}  // namespace velk_cli
