// velk: the command-line client of a VELK file server.
#include <CLI/CLI.hpp>

#include <signal.h>

#include "CommandContext.h"

namespace {

constexpr const char* kDescription =
    "velk: browse, manage and move files on a VELK file server.\n";

constexpr const char* kFooter =
    "\nConnection settings may come from the environment instead:\n"
    "  VELK_SERVER, VELK_PORT, VELK_USER, VELK_SESSION, VELK_LOGIN_SERVER, VELK_PROXY,\n"
    "  VELK_PASSWORD (the password itself) or VELK_PASSWORD_FILE (a file holding it).\n"
    "Without either, velk asks for the password on the terminal. The password is never\n"
    "taken from the command line.\n"
    "\nRemote paths are Windows paths such as D:\\docs\\a.txt; D:/docs/a.txt means the same.\n"
    "\nExamples:\n"
    "  export VELK_SERVER=files.example.net VELK_PORT=7000 VELK_USER=alice\n"
    "  velk disks\n"
    "  velk ls D:/docs\n"
    "  velk put -r photos D:/backup\n"
    "  velk get -r D:/backup/photos ~/restore\n"
    "  velk --proxy socks5://127.0.0.1:1080 ls D:/\n"
    "\nExit status: 0 on success, 1 when an operation failed, 2 for a usage error,\n"
    "130 when Ctrl-C stopped a transfer.\n";

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe (velk ls | head) ends the output, not the program with
    // a signal; the library never relies on SIGPIPE either.
    signal(SIGPIPE, SIG_IGN);

    velk_cli::Context context;
    CLI::App app(kDescription, "velk");
    app.footer(kFooter);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "velk 1.0.0");

    auto& o = context.connection;
    app.add_option("-s,--server", o.servers,
                   "Server address; several, separated by blanks, are tried best first")
        ->envname("VELK_SERVER");
    app.add_option("-p,--port", o.port, "Server command port")->envname("VELK_PORT")->check(CLI::Range(1, 65535));
    app.add_option("-u,--user", o.user, "User name")->envname("VELK_USER");
    app.add_option("--session", o.session, "Session identifier")->envname("VELK_SESSION");
    app.add_option("--login-server", o.loginServer, "Login server, when the site uses one")
        ->envname("VELK_LOGIN_SERVER");
    app.add_option("--password-file", o.passwordFile,
                   "Read the password from the first line of this file (or set VELK_PASSWORD_FILE)");
    app.add_option("--proxy", o.proxy,
                   "Proxy URL: http://[user:password@]host:port, socks4://host:port, "
                   "socks5://[user:password@]host:port, or none")
        ->envname("VELK_PROXY");
    app.add_flag("-q,--quiet", context.quiet, "No progress display and no summary");

    velk_cli::AddListingCommands(app, context);
    velk_cli::AddManageCommands(app, context);
    velk_cli::AddTransferCommands(app, context);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    return context.run ? context.run() : 2;
}
