// velk: the command-line client of a VELK file server.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <unistd.h>

#include "commands/CommandContext.h"
#include "commands/EmptyOptionValue.h"
#include "commands/Shell.h"
#include "mount/MountCommand.h"
#include "platform/DescriptorTable.h"
#include "settings/RateText.h"
#include "view/ExitCodes.h"
#include "view/Messages.h"

namespace {

constexpr const char* kDescription =
    "velk: browse, manage and move files on a VELK file server.\n";

// The exit statuses in the last paragraph are plain text, tied by nothing to the constants of
// view/ExitCodes.h that main returns: a value changed there has to be changed here too.
constexpr const char* kFooter =
    "\nConnection settings may come from a named server of ~/.config/velk/config\n"
    "(-r NAME, or NAME: before a remote path) or from the environment:\n"
    "  VELK_SERVER, VELK_PORT (default 7000), VELK_USER, VELK_SESSION, VELK_LOGIN_SERVER,\n"
    "  VELK_PROXY, VELK_SSH, VELK_REMOTE, VELK_PASSWORD (the password itself) or\n"
    "  VELK_PASSWORD_FILE (a file holding it).\n"
    "Without a password, velk asks for it on the terminal. The password is never\n"
    "taken from the command line.\n"
    "\nRemote paths are Windows paths such as D:\\docs\\a.txt; D:/docs/a.txt means the same.\n"
    "\nExamples:\n"
    "  export VELK_SERVER=files.example.net VELK_USER=alice\n"
    "  velk disks\n"
    "  velk ls D:/docs\n"
    "  velk put -r photos D:/backup\n"
    "  velk get -r D:/backup/photos ~/restore\n"
    "  velk sync ~/photos D:/backup/photos\n"
    "  velk -r work shell\n"
    "  velk --ssh alice@gateway.example.net ls D:/\n"
    "\nExit status: 0 on success, 1 when an operation failed (no status below fits),\n"
    "2 for a usage error, 3 when the login was refused, 4 when a remote file or folder\n"
    "is not there, 5 when the server or proxy could not be reached or the connection\n"
    "broke, 23 when some files of a tree or sync failed, 130 when Ctrl-C stopped a\n"
    "transfer.\n";

}  // namespace

// Parsing and running are two steps. app.parse fills context through the options bound to it, and
// a sub-command's callback, as with help below, leaves its work in context.run, which main calls
// once parse has returned. An option written after the sub-command is therefore stored before the
// work starts.
int main(int argc, char** argv) {
    // A closed pipe (velk ls | head) ends the output, not the program with
    // a signal; the library never relies on SIGPIPE either.
    signal(SIGPIPE, SIG_IGN);
    // A tree's lanes each keep a folder window of local files open: up to
    // 15 lanes of 256, in a descriptor table grown while one thread runs.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges: a soft 1024
        // under a hard 4096 becomes 4096. The result of setrlimit is not looked at; on failure the
        // old limit stays and velk goes on.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The 15 lanes of 256 files make 3840 descriptors, so 4096 covers them with 256 to spare for
    // everything else.
    RADOZEZ::ReserveDescriptorTable(4096);

    // Declared before app, since the options and callbacks added below keep references into it: it
    // has to outlive them and stay where it is.
    velk_cli::Context context;
    CLI::App app(kDescription, "velk");
    app.footer(kFooter);
    // Zero is allowed so that a bare velk can reach the shell further down.
    app.require_subcommand(0, 1);
    // Sub-commands take this setting over when they are created, so it has to come before the Add
    // calls. It lets "velk ls D:/ -q" work: ls does not know -q and passes it up to app.
    app.fallthrough();
    app.set_version_flag("--version", "velk 1.0.0");

    auto& o = context.connection;
    CLI::Option* serverOption = app.add_option("-s,--server", o.servers,
                   "Server address (VELK_SERVER); several, separated by blanks, are tried best first");
    app.add_option("-p,--port", o.port, "Server command port (VELK_PORT; default 7000)")
        ->check(CLI::Range(1, 65535));
    app.add_option("-u,--user", o.user, "User name (VELK_USER)");
    app.add_option("--session", o.session, "Session identifier (VELK_SESSION)");
    app.add_option("--login-server", o.loginServer, "Login server, when the site uses one (VELK_LOGIN_SERVER)");
    app.add_option("--password-file", o.passwordFile,
                   "Read the password from the first line of this file (or set VELK_PASSWORD_FILE)");
    app.add_option("--proxy", o.proxy,
                   "Proxy URL (VELK_PROXY): http://[user:password@]host:port, socks4://host:port, "
                   "socks5://[user:password@]host:port, or none");
    app.add_option("-r,--remote", o.remote,
                   "A named server of the configuration file (VELK_REMOTE); NAME: before a remote "
                   "path does the same");
    app.add_option("--config", o.configFile,
                   "The configuration file (default: $XDG_CONFIG_HOME/velk/config, ~/.config/velk/config)");
    app.add_option("--ssh", o.ssh,
                   "[user@]host[:port]: route every connection through ssh -D to that host (VELK_SSH); "
                   "the server address is then as that host sees it, usually 127.0.0.1");
    // ParseRate serves only as a check here: an empty error text accepts the value, any other
    // refuses it while parsing. What is stored is the text as typed.
    app.add_option("--bwlimit", o.bwlimit,
                   "At most this many bytes a second for the whole run, all lanes together: 500K, "
                   "10M, 1.5MiB/s (1024-based; a bare number is KiB/s; 0 or off: no limit)")
        ->type_name("RATE")
        ->check([](const std::string& text) { return velk_cli::ParseRate(text).error; });
    app.add_flag("-q,--quiet", context.quiet, "No progress display and no summary");
    app.add_flag("--progress", context.progress,
                 "Show the progress on standard error also when it is not a terminal (plain lines)");
    app.add_flag("-v,--verbose", context.verbose, "A line for every file moved, deleted or skipped");

    velk_cli::AddAllCommands(app, context);
    velk_cli::AddShellCommand(app, context);
    velk_cli::AddMountCommand(app, context);
    CLI::App* help = app.add_subcommand("help", "Show the commands, or one command's options (velk help put)");
    // Shared by two closures: the option writes into the string during parse, and run reads it
    // later.
    auto topic = std::make_shared<std::string>();
    help->add_option("command", *topic, "The command");
    help->callback([&app, &context, topic] {
        context.run = [&app, topic] {
            if (topic->empty()) {
                // app.help() would show the help of the parsed "help".
                std::cout << app.get_formatter()->make_help(&app, "velk", CLI::AppFormatMode::Normal);
                return 0;
            }
            // get_subcommand throws OptionNotFound for a name it does not know, which makes the
            // lookup also the check of the topic.
            try {
                std::cout << app.get_subcommand(*topic)->help();
                return 0;
            } catch (const CLI::OptionNotFound&) {
                velk_cli::ReportError("\"" + *topic + "\" is not a velk command (velk help lists the commands)");
                return velk_cli::kExitUsage;
            }
        };
    });

    // Both look at the raw arguments, without the program's name, before CLI11 does. The first one
    // that reports something ends the run, so the user sees one message.
    if (velk_cli::ReportUnknownCommand(app, std::vector<std::string>(argv + 1, argv + argc)) ||
        velk_cli::ReportEmptyOptionValue(std::vector<std::string>(argv + 1, argv + argc)))
        return velk_cli::kExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as exceptions too; app.exit prints them and returns 0.
        // CLI11's own error numbers are folded into the one usage status.
        int rc = app.exit(e);
        return rc == 0 ? velk_cli::kExitSuccess : velk_cli::kExitUsage;
    }
    // Tells a server given with -s from one that came from elsewhere, which the list itself cannot
    // show. The count is known only after parse.
    o.serversGiven = serverOption->count() > 0;
    if (!context.run) {
        // No sub-command: a shell on a terminal, when there is a server to
        // talk to; otherwise the commands.
        if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && velk_cli::HaveServer(context.connection))
            return velk_cli::RunShell(context);
        velk_cli::ReportError("a command is needed, such as velk ls D:/ (velk help lists the commands)");
        return velk_cli::kExitUsage;
    }
    // The shell says the status of its last failed command as it is.
    const int status = context.run();
    // A shell started without a sub-command has already returned above, so its status skips
    // RefinedExit as well.
    return app.got_subcommand("shell") ? status : velk_cli::RefinedExit(status);
}
