// Command line of velk-server: the server's options, and the sub-commands
// that manage the users file (adduser, passwd, grant, deluser, users).
#pragma once

#include <string>

#include "options/ServerConfig.h"
#include "users/Users.h"

namespace VELK_Server {

struct CommandLine {
    enum class Action { kServe, kUsersFile, kExit } action = Action::kServe;
    int exitCode = 0;  // for kExit (help, usage errors)
    ServerConfig config;
    // For kUsersFile: which sub-command, and its arguments.
    std::string command;
    std::string usersFile;
    std::string userName;
    int iterations = kDefaultIterations;
    std::string rights;  // adduser --disks, grant; empty: not given
};

CommandLine ParseCommandLine(int argc, char** argv);

// "40000-40100"; false with the reason.
bool ParsePortRange(const std::string& text, uint16_t& low, uint16_t& high, std::string& error);

// A users file sub-command. adduser and passwd read the password from
// standard input (asked twice without echo on a terminal); users prints
// names and rights, never hashes. Returns the exit code.
int RunUsersFileCommand(const CommandLine& line);

}  // namespace VELK_Server
