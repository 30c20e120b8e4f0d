// What the sub-commands share: the context that the chosen command leaves
// its work in (Context::run, which main, or the shell once per line, calls
// after parsing), the login and the reading of path arguments. Each Add*
// function registers its commands on the CLI11 application.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientHandle.h"
#include "ConnectionSettings.h"
#include "Messages.h"
#include "SshRoute.h"

namespace CLI {
class App;
}

namespace velk_cli {

// The settings resolved once and the client object logged in with them.
// One per run; the shell keeps it from line to line, so that the password
// is asked once and command connections stay open.
struct Session {
    Connection connection;
    // Before the client, so that ssh stops after the object is gone.
    std::unique_ptr<SshRoute> ssh;
    ClientHandle client;
    // Some call had an answer: a connection that breaks later is no sign
    // of a port that is not a velk server.
    bool answered = false;
    // When the latest command began (the login goes with the first one).
    std::chrono::steady_clock::time_point began;
};

struct Context {
    ConnectionOptions connection;
    bool quiet = false;
    bool verbose = false;
    std::function<int()> run;
    std::unique_ptr<Session> session;
};

void AddListingCommands(CLI::App& app, Context& context);
void AddManageCommands(CLI::App& app, Context& context);
void AddTransferCommands(CLI::App& app, Context& context);
void AddSyncCommand(CLI::App& app, Context& context);
// velk shell (Shell.cpp).
void AddShellCommand(CLI::App& app, Context& context);
// Every sub-command above, the shell's own commands excepted.
void AddAllCommands(CLI::App& app, Context& context);

// Shared by the commands.

// Resolves the settings (asking for the password when needed) the first
// time and logs a client object in; later calls hand back the same session
// (a fresh client object when a stopped transfer released the old one).
// 0, or the exit status 2 (a setting is missing or wrong) after printing why.
int Connect(Context& context, Session*& session);

// Remote paths are Windows paths: "/" is taken as "\" (no Windows name can
// hold either), so that D:/docs/a.txt needs no quoting in a shell. In the
// shell a path without a drive is relative to the current remote folder.
bool RemotePath(const std::string& text, std::wstring& out);
bool LocalPath(const std::string& text, std::wstring& out);
// The folder a relative remote path is taken from (the shell sets it).
void SetRemoteBase(const std::wstring& folder);
// Whether there is a current remote folder (inside the shell).
bool HaveRemoteBase();

// The first word that is not an option (nor a global option's value) and
// names no sub-command (nor one of extra): said as a mistyped command,
// with the nearest name. True when it reported one.
bool ReportUnknownCommand(CLI::App& app, const std::vector<std::string>& words,
                          const std::vector<std::string>& extra = {});

// Prints a failed call's library text and number, in the user's words
// where the number says what happened; returns the exit status 1.
int LibraryFailure(VELK::CVELK_Cmd& client);
// What LibraryFailure knows of the current session, for other reports.
FailureContext CurrentFailureContext();
// A call of the current session went through.
void NoteAnswer();

// Writes UTF-8 text to standard output.
void Print(const std::string& text);

}  // namespace velk_cli
