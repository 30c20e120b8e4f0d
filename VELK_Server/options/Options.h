// Command line of velk-server: the server's options, and the adduser
// sub-command.
#pragma once

#include <string>

#include "options/ServerConfig.h"
#include "users/Users.h"

namespace VELK_Server {

struct CommandLine {
    enum class Action { kServe, kAddUser, kExit } action = Action::kServe;
    int exitCode = 0;  // for kExit (help, usage errors)
    ServerConfig config;
    std::string usersFile;  // adduser
    std::string userName;   // adduser
    int iterations = kDefaultIterations;
};

CommandLine ParseCommandLine(int argc, char** argv);
// The same command line read again, with its configuration file as it is
// now (a reload); nothing is printed. False with the reason.
bool ReadServerConfig(int argc, char** argv, ServerConfig& out, std::string& error);

// "40000-40100"; false with the reason.
bool ParsePortRange(const std::string& text, uint16_t& low, uint16_t& high, std::string& error);

// The adduser sub-command: the password comes from standard input (asked
// twice without echo on a terminal). Returns the exit code.
int RunAddUser(const CommandLine& line);

}  // namespace VELK_Server
