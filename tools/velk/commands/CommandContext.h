// What the sub-commands share: the context that the chosen command leaves
// its work in (Context::run, which main, or the shell once per line, calls
// after parsing), the login and the reading of path arguments. Each Add*
// function registers its commands on the CLI11 application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/Session.h"
#include "settings/ConnectionSettings.h"
#include "view/Messages.h"

namespace CLI {
class App;
}

namespace velk_cli {

struct TransferReport;

struct Context {
    ConnectionOptions connection;
    bool quiet = false;
    bool verbose = false;
    bool progress = false;  // --progress: the display also off a terminal
    // --json of a transfer command, and the report it fills meanwhile.
    bool json = false;
    TransferReport* report = nullptr;
    std::function<int()> run;
    std::unique_ptr<Session> session;
    // The shell's current remote folder, which relative remote paths are
    // taken from (empty outside the shell).
    std::wstring remoteBase;
    // A named server given as "NAME:" before a remote path of the command.
    std::string prefixServer;
};

void AddListingCommands(CLI::App& app, Context& context);
void AddManageCommands(CLI::App& app, Context& context);
void AddTransferCommands(CLI::App& app, Context& context);
void AddSyncCommand(CLI::App& app, Context& context);
// velk check (CheckCommand.cpp).
void AddCheckCommand(CLI::App& app, Context& context);
// velk shell (Shell.cpp).
void AddShellCommand(CLI::App& app, Context& context);
// Every sub-command above, the shell's own commands excepted.
void AddAllCommands(CLI::App& app, Context& context);

// Shared by the commands.

// Opens the session the first time; later calls hand back the same one.
// 0, or the exit status after printing why (2: a setting is missing or
// wrong; 1: the server cannot be reached).
int Connect(Context& context, Session*& session);

// Remote paths are Windows paths: "/" is taken as "\" (no Windows name can
// hold either), so that D:/docs/a.txt needs no quoting in a shell. In the
// shell a path without a drive is relative to the current remote folder.
// A "NAME:" before the path names the server of the command (context's
// prefixServer).
bool RemotePath(Context& context, const std::string& text, std::wstring& out);
bool LocalPath(const std::string& text, std::wstring& out);

// The first word that is not an option (nor a global option's value) and
// names no sub-command (nor one of extra): said as a mistyped command,
// with the nearest name. True when it reported one.
bool ReportUnknownCommand(CLI::App& app, const std::vector<std::string>& words,
                          const std::vector<std::string>& extra = {});

// Writes UTF-8 text to standard output.
void Print(const std::string& text);

}  // namespace velk_cli
