// The exit statuses of velk, as its help and manual page list them.
#pragma once

namespace velk_cli {

constexpr int kExitSuccess = 0;
// An operation failed (a file, the server, the connection).
constexpr int kExitFailure = 1;
// The command line was wrong, or a setting is missing.
constexpr int kExitUsage = 2;
// Ctrl-C (or SIGTERM) stopped a transfer: 128 + SIGINT, as shells report it.
constexpr int kExitInterrupted = 130;

}  // namespace velk_cli
