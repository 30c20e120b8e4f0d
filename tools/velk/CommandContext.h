// What the sub-commands share: the context that the chosen command leaves
// its work in (Context::run, which main calls after parsing), the login and
// the reading of path arguments. Each Add* function registers its commands
// on the CLI11 application.
#pragma once

#include <functional>
#include <string>

#include "ConnectionSettings.h"

namespace CLI {
class App;
}

namespace velk_cli {

class ClientHandle;

struct Context {
    ConnectionOptions connection;
    bool quiet = false;
    std::function<int()> run;
};

void AddListingCommands(CLI::App& app, Context& context);
void AddManageCommands(CLI::App& app, Context& context);
void AddTransferCommands(CLI::App& app, Context& context);

// Shared by the commands.

// Resolves the settings (asking for the password when needed) and logs the
// client in: 0, or the exit status 2 (a setting is missing or wrong) after
// printing why.
int Connect(Context& context, ClientHandle& client, Connection& connection);

// Remote paths are Windows paths: "/" is taken as "\" (no Windows name can
// hold either), so that D:/docs/a.txt needs no quoting in a shell.
bool RemotePath(const std::string& text, std::wstring& out);
bool LocalPath(const std::string& text, std::wstring& out);

// Prints a failed call's library text and number; returns the exit status 1.
int LibraryFailure(VELK::CVELK_Cmd& client);

// Writes UTF-8 text to standard output.
void Print(const std::string& text);

}  // namespace velk_cli
