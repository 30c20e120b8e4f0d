/*
 * Turns the command line and an optional configuration file into a CommandLine, and runs the
 * sub-commands that manage the users file. ParseArguments does the parsing for two callers:
 * ParseCommandLine prints the outcome and picks an exit code, while ReadServerConfig prints
 * nothing and returns the reason, as a reload needs. The arguments are parsed first, then the file
 * fills what they left unset, and the checks for required settings come last, so that either
 * source can satisfy them. A sub-command ends the parse before the file is looked at;
 * RunUsersFileCommand then works from the CommandLine's own fields.
 */
#include "options/Options.h"

#include "options/ConfigFile.h"
#include "options/RegularFile.h"
#include "storage/Disks.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace VELK_Server {

namespace {

// A password longer than this is not a typing of one.
constexpr size_t kMaxPassword = 4096;

// Reads one byte at a time so that nothing after the newline is taken from the descriptor: the
// next call starts at the next line. End of input counts as the end of a line unless nothing was
// read. The newline is tested before the length, so 4096 bytes and a newline pass, while a 4097th
// byte gives false with the first 4096 still in out.
bool ReadLine(std::string& out) {
    out.clear();
    char c = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !out.empty();
        if (c == '\n') return true;
        if (out.size() >= kMaxPassword) return false;
        out += c;
    }
}

bool ReadPassword(const std::string& prompt, std::string& out) {
    // Without a terminal there is no echo to turn off and no one to prompt. A line that ends in CR
    // LF loses its CR here, so "secret\r\n" gives "secret".
    if (!::isatty(STDIN_FILENO)) {
        const bool ok = ReadLine(out);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return ok;
    }
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    // The changed copy goes in with TCSAFLUSH, which also discards what was typed before echo went
    // off. The saved settings go back after the read whether it succeeded or not, or the shell
    // would be left without echo.
    termios quiet = saved;
    // ECHO is the one flag cleared: the terminal still edits the line itself, so backspace works
    // and read returns once the line is ended.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // The prompt goes to stderr, which keeps it out of redirected standard output. It has no
    // newline, hence the explicit flush.
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool ok = ReadLine(out);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter that ended the password was not echoed, so the cursor is still on the prompt's
    // line.
    std::fprintf(stderr, "\n");
    return ok;
}

}  // namespace

// Splits at the first dash and wants digits right up to both ends. For "40000-40100" the dash is
// at 5, stoul uses 5 characters on the left, and on the right 5 of 11 - 5 - 1 = 5. low and high
// are written on success alone, so a refused text leaves the caller's values as they were.
bool ParsePortRange(const std::string& text, uint16_t& low, uint16_t& high, std::string& error) {
    const size_t dash = text.find('-');
    unsigned long first = 0;
    unsigned long last = 0;
    try {
        size_t used = 0;
        first = std::stoul(text.substr(0, dash), &used);
        // stoul stops quietly at the first character it cannot use, so the count is what catches
        // "40000x-40100" (5 used, dash at 6). Without a dash, substr takes the whole text and the
        // npos comparison refuses it.
        if (used != dash || dash == std::string::npos) throw std::invalid_argument("range");
        last = std::stoul(text.substr(dash + 1), &used);
        if (used != text.size() - dash - 1) throw std::invalid_argument("range");
    } catch (const std::exception&) {
        // Also reached by stoul's own exceptions: an empty side, as in "-40100" or "40000-", or a
        // number too large for unsigned long.
        error = "a data port range is written LOW-HIGH, e.g. 40000-40100";
        return false;
    }
    // The comparison is made on unsigned long, before the narrowing to 16 bits, or 65537 would
    // pass as 1. It also stops "1--5": stoul accepts the second minus and wraps to a huge value.
    // LOW starts at 1 because 0 in the configuration means any free port.
    if (first < 1 || first > last || last > 65535) {
        error = "a data port range needs 1 <= LOW <= HIGH <= 65535";
        return false;
    }
    low = static_cast<uint16_t>(first);
    high = static_cast<uint16_t>(last);
    return true;
}

namespace {

// The file's disks join those of the command line; a letter given on the
// command line wins. (CLI11 alone would let any --disk hide all of them.)
void MergeFileDisks(const std::vector<CLI::ConfigItem>& items, ServerConfig& config) {
    for (const CLI::ConfigItem& item : items) {
        // An item with parents stands under a section of the file, so it is not the top-level
        // --disk.
        if (item.name != "disk" || !item.parents.empty()) continue;
        for (const std::string& entry : item.inputs) {
            const char letter = DiskEntryLetter(entry);
            const bool taken = std::any_of(config.disks.begin(), config.disks.end(),
                                           [&](const std::string& have) {
                                               // An entry without a usable letter (0) is compared
                                               // as whole text only; otherwise two malformed
                                               // entries would count as the same disk and one would
                                               // vanish unreported. Example: with D=/srv/share on
                                               // the command line, a file's D=/old is dropped and
                                               // its E=/srv/archive is added.
                                               return have == entry ||
                                                      (letter != 0 && DiskEntryLetter(have) == letter);
                                           });
            if (!taken) config.disks.push_back(entry);
        }
    }
}

// Whether a configuration file's key sets an option, as CLI11 finds it.
bool ConfigurableOption(CLI::App& app, const std::string& key) {
    // None of these is a setting of the server. A file that named another file would have no
    // effect either, since the path that is opened comes from the command line.
    if (key == "help" || key == "version" || key == "config") return false;
    const CLI::Option* option = app.get_option_no_throw("--" + key);
    // A key of one letter may be the short form of an option, which CLI11 knows under a single
    // dash.
    if (option == nullptr && key.size() == 1) option = app.get_option_no_throw("-" + key);
    return option != nullptr && option->get_configurable();
}

// Reads the configuration file (a regular file of bounded size only),
// refuses a line that is not an option's, and gives its options to app for
// those the command line left unset. False with the reason.
bool ApplyConfigFile(CLI::App& app, const std::string& path, ServerConfig& config,
                     std::string& error) {
    std::string text;
    if (!ReadRegularFile(path, kMaxConfigFileBytes, text, error)) {
        error = "cannot use the configuration file: " + error;
        return false;
    }
    // The lines are checked before config is touched, so a file with an unknown key contributes no
    // disks. Checking, merging and parsing share the one text read above, so a file edited
    // meanwhile cannot show them different contents.
    if (!CheckConfigLines(
            text, [&app](const std::string& key) { return ConfigurableOption(app, key); },
            error)) {
        error = "configuration file " + path + ", " + error;
        return false;
    }
    try {
        std::istringstream forDisks(text);
        MergeFileDisks(app.get_config_formatter()->from_config(forDisks), config);
        // from_config has read the first stream to its end, so the parse needs a new one over the
        // same text.
        std::istringstream forOptions(text);
        // The options' own checks apply to values from the file too: max-transfers=0 falls outside
        // 1 to 100000 and ends in the catch below.
        app.parse_from_stream(forOptions);
    } catch (const CLI::Error& e) {
        error = "configuration file " + path + ": " + e.what();
        return false;
    }
    return true;
}

// What the caller has to do next. With kServe line.config is complete; with kUsersFile the
// sub-command's fields are filled and the server's settings have not been checked. kHelp covers
// --version as well, and both it and kUsageError leave their text in printed.
enum class ParseOutcome { kServe, kUsersFile, kHelp, kUsageError };

// The whole command line; the configuration file is read again at every
// call, which is what a reload is. error is the reason of a usage error in
// one line; printed is what the program prints for help or that error.
ParseOutcome ParseArguments(int argc, char** argv, CommandLine& line, std::string& error,
                            std::string& printed) {
    // CLI11 keeps references to the variables bound below and writes to them while parsing. The
    // initial values in ServerConfig are therefore the defaults, and capture_default_str copies
    // them into the help text.
    ServerConfig& config = line.config;
    CLI::App app{
        "velk-server: the VELK file server. Serves folders of this machine as drive letters\n"
        "to the VELK client library over the command and data protocols, to the users of a\n"
        "users file (see the adduser sub-command). A disk given as LETTER:ro=FOLDER is\n"
        "read-only for everyone; each user may be limited to some disks, read-only or\n"
        "read-write (adduser --disks, grant)."};
    app.footer(
        "Examples:\n"
        "  velk-server adduser --users /etc/velk-server/users alice   (password on stdin)\n"
        "  velk-server --listen 0.0.0.0:7000 --disk D=/srv/share --users /etc/velk-server/users\n"
        "  velk-server --disk D=/srv/share --disk E:ro=/srv/archive --users FILE\n"
        "  velk-server adduser --users FILE --disks D:rw,E:ro bob   (bob: D read-write, E read-only)\n"
        "  velk-server grant --users FILE bob '*:ro'   (every disk, read-only)\n"
        "  velk-server users --users FILE              (names and rights)\n"
        "  velk-server --listen 127.0.0.1:0 ...   prints 'listening 127.0.0.1:PORT' first\n"
        "Options on the command line win over the configuration file. Disks are merged: the\n"
        "file's disks and the command line's --disk are all served; for a letter given in\n"
        "both, the command line's folder wins.\n"
        "Stop with SIGINT or SIGTERM. SIGHUP reloads the configuration file and the users\n"
        "file: disks, the users, --log-level and --login-delay-max take effect at once\n"
        "(running sessions go on, with their user's rights as the file now gives them; those\n"
        "of a removed user are closed); every other option needs a restart. A file that\n"
        "cannot be used (not a regular file, too large, a line that sets no option) is\n"
        "logged and the settings in force stay.");
    app.set_version_flag("--version", "velk-server " VELK_VERSION);
    // Read here rather than by CLI11, which opens whatever the path names and
    // reads it to the end, and ignores lines it does not understand.
    std::string configFile;
    app.add_option("--config", configFile,
                   "Read options from an INI/TOML file (see dist/velk-server.conf); a line that "
                   "sets no option is an error")
        ->configurable(false);
    // The level and the port range stay text until the file has been applied, since it may still
    // set them; they are converted once, at the end.
    std::string logLevel = "info";
    std::string dataPorts;
    // The default port is the one velk assumes; loopback only by default,
    // since the protocol is clear text (velk --ssh reaches it from afar).
    app.add_option("--listen", config.listen,
                   "Command address ADDR:PORT ([ADDR]:PORT for IPv6; port 0 picks a free one; "
                   "default 127.0.0.1:7000, 0.0.0.0:7000 for every interface)");
    app.add_option("--disk", config.disks,
                   "A drive letter and its folder, LETTER=FOLDER, or LETTER:ro=FOLDER for a "
                   "read-only disk (repeatable; the folder is everything after the first '='; "
                   "joins the configuration file's disks, and wins for the same letter)");
    app.add_option("--users", config.usersFile, "The users file (written by adduser)");
    // A number outside its Range is a parse error, on the command line as in the file, so the code
    // that uses these limits gets no zero or negative count from here.
    app.add_option("--max-connections", config.maxConnections, "Command connections at once")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--max-pending-logins", config.maxPendingLogins,
                   "Of the command connections, those not logged in yet at once; one more "
                   "closes the oldest of the address that has the most")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--max-connections-per-address", config.maxConnectionsPerAddress,
                   "Command connections at once from one client address")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--max-connections-per-user", config.maxConnectionsPerUser,
                   "Logged-in command connections at once of one user")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--max-transfers", config.maxTransfers, "Data ports granted or in use at once")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--max-transfers-per-user", config.maxTransfersPerUser,
                   "Data ports granted or in use at once for one user")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--login-timeout", config.loginTimeout,
                   "Seconds from a connection's accept to its whole login request")
        ->capture_default_str()->check(CLI::Range(1, 3600));
    // Here 0 is a valid choice that turns the delay off, so the range starts there and not at 1.
    app.add_option("--login-delay-max", config.loginDelayMax,
                   "Ceiling in seconds of the growing delay after failed logins (0: no delay)")
        ->capture_default_str()->check(CLI::Range(0, 3600));
    app.add_option("--idle-timeout", config.idleTimeout, "Seconds before a quiet command connection is closed")
        ->capture_default_str()->check(CLI::Range(1, 86400 * 7));
    app.add_option("--grant-timeout", config.grantTimeout, "Seconds a granted data port waits for its connection")
        ->capture_default_str()->check(CLI::Range(1, 3600));
    app.add_option("--io-timeout", config.ioTimeout, "Seconds for a whole frame, control block or block of file data")
        ->capture_default_str()->check(CLI::Range(1, 3600));
    app.add_option("--shutdown-grace", config.shutdownGrace, "Seconds sessions get to end on SIGTERM")
        ->capture_default_str()->check(CLI::Range(0, 3600));
    // The upper bound is 3650 days, 315360000 seconds, which still fits an int. The default of 7 *
    // 86400 shows in the help as 604800.
    app.add_option("--partial-expiry", config.partialExpiry,
                   "Seconds an unfinished upload is kept after its last write (default 7 days)")
        ->capture_default_str()->check(CLI::Range(1, 86400 * 3650));
    // At least the largest request (64 MiB), which could never fit otherwise.
    app.add_option("--request-budget", config.requestBudget,
                   "MiB of large requests (batch mk) read at once, all connections together")
        ->capture_default_str()->check(CLI::Range(64, 1 << 20));
    app.add_option("--data-ports", dataPorts, "Data ports from a range LOW-HIGH (default: any free port)");
    app.add_option("--metrics", config.metrics,
                   "Serve counters for Prometheus over HTTP at ADDR:PORT (GET /metrics; "
                   "e.g. 127.0.0.1:9107; default: off)");
    // IsMember compares exactly, so "INFO" is refused, and ParseLogLevel below receives one of
    // these four names.
    app.add_option("--log-level", logLevel, "error, warn, info or debug")
        ->capture_default_str()->check(CLI::IsMember({"error", "warn", "info", "debug"}));

    const std::string rightsHelp =
        "Disks and rights: LETTER:rw or LETTER:ro separated by commas, * for every other disk "
        "(e.g. D:rw,E:ro or '*:ro'); all (every disk, read-write) or none";
    // The sub-commands share the fields of line as their targets. That works because at most one
    // of them is accepted per run.
    CLI::App* add = app.add_subcommand(
        "adduser", "Add a user to the users file, or replace its password. The password is read "
                   "from standard input (asked twice, without echo, on a terminal).");
    // This --users belongs to the sub-command and fills line.usersFile; the server's --users fills
    // config.usersFile. Given before the sub-command's name it goes to the server's option, and
    // adduser still reports its own as required.
    add->add_option("--users", line.usersFile,
                    "The users file (created when missing, mode 0600; an existing file keeps its "
                    "owner, group and mode)")->required();
    add->add_option("--iterations", line.iterations, "PBKDF2-HMAC-SHA256 iterations")
        ->capture_default_str()->check(CLI::Range(kMinIterations, kMaxIterations));
    // When --disks is absent line.rights stays empty, which RunUsersFileCommand takes as "not
    // given".
    add->add_option("--disks", line.rights,
                    rightsHelp + "; default: a new user gets all, a known one keeps its rights");
    add->add_option("NAME", line.userName, "The user name")->required();
    CLI::App* passwd = app.add_subcommand(
        "passwd", "Replace the password of a user of the users file (read from standard input "
                  "as for adduser); its rights stay.");
    passwd->add_option("--users", line.usersFile, "The users file")->required();
    passwd->add_option("--iterations", line.iterations, "PBKDF2-HMAC-SHA256 iterations")
        ->capture_default_str()->check(CLI::Range(kMinIterations, kMaxIterations));
    passwd->add_option("NAME", line.userName, "The user name")->required();
    CLI::App* grant = app.add_subcommand(
        "grant", "Set the disks a user of the users file may use, and how; the password stays.");
    grant->add_option("--users", line.usersFile, "The users file")->required();
    grant->add_option("NAME", line.userName, "The user name")->required();
    grant->add_option("RIGHTS", line.rights, rightsHelp)->required();
    CLI::App* del = app.add_subcommand("deluser", "Remove a user from the users file.");
    del->add_option("--users", line.usersFile, "The users file")->required();
    del->add_option("NAME", line.userName, "The user name")->required();
    CLI::App* list = app.add_subcommand(
        "users", "List the users of the users file with their disks and rights (never hashes).");
    list->add_option("--users", line.usersFile, "The users file")->required();
    // No sub-command at all means serving, hence the minimum of 0.
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version as well as for mistakes; exit tells them apart by
        // returning 0. It writes to these strings and not to the standard streams, so that a
        // reload through ReadServerConfig stays silent.
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        if (code == 0) {
            printed = out.str();
            return ParseOutcome::kHelp;
        }
        printed = err.str();
        error = e.what();
        return ParseOutcome::kUsageError;
    }
    // Done before the file and the required settings are looked at: a sub-command needs neither
    // --disk nor a usable configuration file.
    for (CLI::App* command : {add, passwd, grant, del, list}) {
        if (command->parsed()) {
            line.command = command->get_name();
            return ParseOutcome::kUsersFile;
        }
    }
    if (!configFile.empty() && !ApplyConfigFile(app, configFile, config, error)) {
        printed = "velk-server: " + error + "\n";
        return ParseOutcome::kUsageError;
    }
    // The address is empty until now because ServerConfig has no default for it; the command line
    // and the file have both had their turn.
    if (config.listen.empty()) config.listen = "127.0.0.1:7000";
    // The chain stops at the first problem, so one reason is reported. The last branch has an
    // empty body because ParsePortRange sets error itself. Without --data-ports both bounds stay
    // 0, any free port.
    if (config.disks.empty()) error = "at least one --disk is required";
    else if (config.usersFile.empty()) error = "--users is required";
    else if (!dataPorts.empty() &&
             !ParsePortRange(dataPorts, config.dataPortLow, config.dataPortHigh, error)) {
    }
    ParseLogLevel(logLevel, config.logLevel);
    // A reason in error is what marks failure here, so callers must pass it in empty; an old text
    // would turn a good command line into a usage error.
    if (!error.empty()) {
        printed = "velk-server: " + error + "\nRun with --help for more information.\n";
        return ParseOutcome::kUsageError;
    }
    return ParseOutcome::kServe;
}

}  // namespace

// Ends no process itself: for help and errors it prints and leaves kExit and the code for the
// caller to act on. Serving needs no assignment, as kServe is the action a new CommandLine starts
// with.
CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    std::string error;
    std::string printed;
    switch (ParseArguments(argc, argv, line, error, printed)) {
        case ParseOutcome::kServe:
            break;
        case ParseOutcome::kUsersFile:
            line.action = CommandLine::Action::kUsersFile;
            break;
        case ParseOutcome::kHelp:
            // Help that was asked for is a result and goes to standard output, where it can be
            // piped; a usage error goes to stderr.
            std::cout << printed << std::flush;
            line.action = CommandLine::Action::kExit;
            line.exitCode = 0;
            break;
        case ParseOutcome::kUsageError:
            // Every usage error exits with 2, whatever CLI11's own number for it.
            std::cerr << printed << std::flush;
            line.action = CommandLine::Action::kExit;
            line.exitCode = 2;
            break;
    }
    return line;
}

// Parses the same arguments again into a fresh CommandLine, so an option deleted from the file
// falls back to its default and does not keep its last value. out is assigned after full success,
// which leaves the caller's settings alone when the file is refused.
bool ReadServerConfig(int argc, char** argv, ServerConfig& out, std::string& error) {
    CommandLine line;
    std::string printed;
    if (ParseArguments(argc, argv, line, error, printed) != ParseOutcome::kServe) {
        // Help and the sub-commands come back without a reason, and the caller is promised one
        // whenever the result is false.
        if (error.empty()) error = "the command line no longer names a server";
        return false;
    }
    out = line.config;
    return true;
}

namespace {

// The password of adduser and passwd; false when there is none (the
// reason is printed).
bool AskPassword(const CommandLine& line, std::string& password) {
    const std::string prefix = "velk-server " + line.command + ": ";
    // A typing mistake cannot be seen without echo, so a terminal is asked twice. Piped input is
    // read once, and a script gives the password on a single line.
    const bool tty = ::isatty(STDIN_FILENO);
    // An empty line is a successful read, hence the separate test. A refused entry may still hold
    // characters, for instance the start of one that was too long, so it is wiped too.
    if (!ReadPassword("Password for " + line.userName + ": ", password) || password.empty()) {
        OPENSSL_cleanse(password.data(), password.size());
        std::cerr << prefix << "no password on standard input\n";
        return false;
    }
    if (tty) {
        std::string again;
        // The result can be ignored: at end of input again stays empty, and password is known not
        // to be, so the comparison fails.
        ReadPassword("Again: ", again);
        const bool same = again == password;
        // Wiped before the branch so that both outcomes are covered. OPENSSL_cleanse is used
        // because a plain memset on a string about to be destroyed may be optimised away.
        OPENSSL_cleanse(again.data(), again.size());
        if (!same) {
            OPENSSL_cleanse(password.data(), password.size());
            std::cerr << prefix << "the passwords differ\n";
            return false;
        }
    }
    return true;
}

int ListUsers(const CommandLine& line) {
    std::vector<UserRecord> records;
    std::string error;
    if (!LoadUsersFile(line.usersFile, records, error)) {
        std::cerr << "velk-server users: " << error << "\n";
        return 1;
    }
    // Starts at the length of the heading "USER", so short names do not pull the columns together.
    // With "bob" and "alice" the width is 5 and the second column starts after 7 characters.
    size_t width = 4;
    for (const UserRecord& record : records) width = std::max(width, record.name.size());
    // std::left stays in force for the rows below, while setw holds for one output and is repeated
    // there.
    std::cout << std::left << std::setw(static_cast<int>(width) + 2) << "USER" << "DISKS\n";
    for (const UserRecord& record : records)
        std::cout << std::setw(static_cast<int>(width) + 2) << record.name << record.rights.Text()
                  << "\n";
    return 0;
}

}  // namespace

// Returns 0 when done, 2 for a name or rights that do not parse, in line with usage errors, and 1
// when the password or the users file fails.
int RunUsersFileCommand(const CommandLine& line) {
    const std::string prefix = "velk-server " + line.command + ": ";
    // Listing takes no user name, so it has to leave before the name is checked.
    if (line.command == "users") return ListUsers(line);
    std::string why;
    if (!ValidUserName(line.userName, why)) {
        std::cerr << prefix << why << "\n";
        return 2;
    }
    DiskRights rights;
    const bool hasRights = !line.rights.empty();
    // Checked ahead of the password, so a mistake in the rights is told before anyone has typed
    // one.
    if (hasRights && !DiskRights::Parse(line.rights, rights, why)) {
        std::cerr << prefix << why << "\n";
        return 2;
    }
    std::string error;
    bool ok = false;
    std::string done;
    if (line.command == "adduser" || line.command == "passwd") {
        std::string password;
        if (!AskPassword(line, password)) return 1;
        // A null pointer says that no rights were given, which differs from giving "none": a known
        // user then keeps its rights and a new one gets all.
        ok = line.command == "adduser"
                 ? AddOrReplaceUser(line.usersFile, line.userName, password, line.iterations, error,
                                    hasRights ? &rights : nullptr)
                 : ChangePassword(line.usersFile, line.userName, password, line.iterations, error);
        // Runs whether the change succeeded or not, since both paths leave through the code below.
        OPENSSL_cleanse(password.data(), password.size());
        // The middle of the closing message, as in "user bob saved in FILE"; each branch supplies
        // its own.
        done = "saved in ";
    } else if (line.command == "grant") {
        ok = SetUserRights(line.usersFile, line.userName, rights, error);
        done = "may now use " + rights.Text() + " in ";
    } else {
        ok = RemoveUser(line.usersFile, line.userName, error);
        done = "removed from ";
    }
    if (!ok) {
        std::cerr << prefix << error << "\n";
        return 1;
    }
    // The confirmation goes to stderr, so standard output carries nothing but the listing of
    // users.
    std::cerr << prefix << "user " << line.userName << " " << done << line.usersFile << "\n";
    return 0;
}

}  // namespace VELK_Server
