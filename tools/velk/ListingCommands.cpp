// disks, ls, files, du: the listing commands.
#include <CLI/CLI.hpp>

#include "ClientHandle.h"
#include "Commands.h"
#include "Listing.h"
#include "Messages.h"
#include "Units.h"
#include "VELK_Cmd.h"
#include "WideText.h"

namespace velk_cli {

namespace {

struct ListingFlags {
    bool raw = false;
    bool json = false;
    bool bytes = false;
};

void AddFlags(CLI::App* command, ListingFlags& flags) {
    auto* raw = command->add_flag("--raw", flags.raw, "Print the server's answer exactly as received");
    auto* json = command->add_flag("--json", flags.json, "Print JSON, for scripts");
    // CLI11 refuses the two together, so PrintListing need not settle which one wins.
    raw->excludes(json);
    command->add_flag("--bytes", flags.bytes, "Show sizes in bytes instead of KiB, MiB, ...");
}

// A listing member returns empty text on failure and on an empty answer;
// the error number tells them apart.
int PrintListing(VELK::CVELK_Cmd& client, const std::wstring& answer, const ListingFlags& flags) {
    // The error number is consulted only for empty text; an answer with content is printed
    // whatever the number says.
    if (answer.empty() && client.GetErrorNumber() != 0) return LibraryFailure(client);
    std::string text = ToUtf8(answer);
    // Comes before parsing, so an answer that is not XML can still be seen. A line end is added
    // only where the text lacks one, and an empty answer prints nothing.
    if (flags.raw) {
        Print(text.empty() || text.back() == '\n' ? text : text + "\n");
        return 0;
    }
    std::optional<std::vector<ListingEntry>> entries = ParseListing(text);
    if (!entries) {
        // Empty text is no XML document, so it fails to parse, yet here it means an empty listing:
        // scripts still get a valid JSON array and the status is 0.
        if (text.empty()) {
            Print(flags.json ? "[]\n" : "");
            return 0;
        }
        ReportError("the server's answer is not a listing; shown as received (--raw)");
        Print(text + "\n");
        return 1;
    }
    // A listing without entries prints the table's heading alone. --bytes changes only the table,
    // as JSON holds byte counts anyway.
    Print(flags.json ? FormatJson(*entries) : FormatTable(*entries, TableOptions{flags.bytes}));
    return 0;
}

// Reads the answer of du: surrounding blanks and line ends are dropped, then only digits are
// accepted. size is set only on success.
bool ParseSize(const std::string& text, int64_t& size) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (start == std::string::npos) return false;
    std::string digits = text.substr(start, end - start + 1);
    if (digits.empty() || digits.size() > 19) return false;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    size = value;
    return true;
}

}  // namespace

void AddListingCommands(CLI::App& app, Context& context) {
    // The options write into these objects during parsing, after this function has returned; the
    // copies held by the callbacks keep them alive until then. The commands registered here share
    // one set of flags and one path.
    auto flags = std::make_shared<ListingFlags>();
    auto path = std::make_shared<std::string>();

    CLI::App* disks = app.add_subcommand("disks", "List the server's disks");
    AddFlags(disks, *flags);
    disks->footer("\nExamples:\n  velk disks\n  velk disks --json");
    // Parsing only stores the work in context.run. The flags are read through the shared pointer
    // when that runs, by which time parsing has filled them in.
    disks->callback([&context, flags] {
        context.run = [&context, flags] {
            ClientHandle client;
            Connection c;
            // A status other than 0 means that Connect has already printed the reason, so it is
            // just passed on.
            if (int rc = Connect(context, client, c)) return rc;
            return PrintListing(*client, client->listdisk(c.server, c.port, c.user, c.password), *flags);
        };
    });

    struct Lister {
        const char* name;
        const char* help;
        const char* examples;
        bool filesOnly;
    };
    static const Lister listers[] = {
        {"ls", "List a remote folder: its folders and files",
         "\nExamples:\n  velk ls 'D:\\docs'\n  velk ls D:/docs --json\n  velk ls D:/ --raw", false},
        {"files", "List only the files of a remote folder",
         "\nExamples:\n  velk files D:/docs\n  velk files D:/docs --bytes", true},
    };
    // The two commands differ only in the library member they call, dir or listFile, and in their
    // help. filesOnly is copied into a local so that the callbacks can capture it by value.
    for (const Lister& lister : listers) {
        CLI::App* command = app.add_subcommand(lister.name, lister.help);
        command->add_option("path", *path, "Remote folder, such as D:\\docs (D:/docs works too)")
            ->required();
        AddFlags(command, *flags);
        command->footer(lister.examples);
        bool filesOnly = lister.filesOnly;
        command->callback([&context, flags, path, filesOnly] {
            context.run = [&context, flags, path, filesOnly] {
                std::wstring remote;
                // The path is checked before connecting, so a mistyped one ends with status 2
                // without a password prompt.
                if (!RemotePath(*path, remote)) return 2;
                ClientHandle client;
                Connection c;
                if (int rc = Connect(context, client, c)) return rc;
                std::wstring answer = filesOnly
                                          ? client->listFile(c.server, c.port, c.user, c.password, remote)
                                          : client->dir(c.server, c.port, c.user, c.password, remote);
                return PrintListing(*client, answer, *flags);
            };
        });
    }

    CLI::App* du = app.add_subcommand("du", "Show the total size of a remote folder");
    du->add_option("path", *path, "Remote folder")->required();
    AddFlags(du, *flags);
    du->footer("\nThe server adds up the whole tree; this may take a while for a big one.\n"
               "\nExamples:\n  velk du D:/photos\n  velk du D:/photos --bytes");
    du->callback([&context, flags, path] {
        context.run = [&context, flags, path] {
            std::wstring remote;
            if (!RemotePath(*path, remote)) return 2;
            ClientHandle client;
            Connection c;
            if (int rc = Connect(context, client, c)) return rc;
            std::wstring answer;
            // This member reports failure by its return value and hands the answer back through
            // its last argument, so no test for empty text is needed as in PrintListing.
            if (client->folderSize(c.server, c.port, c.user, c.password, remote, answer) != 0)
                return LibraryFailure(*client);
            std::string text = ToUtf8(answer);
            int64_t size = 0;
            // With --raw the answer is not parsed and the status is 0. Otherwise text that is not
            // a number is still shown, but with a message and status 1.
            if (flags->raw || !ParseSize(text, size)) {
                if (!flags->raw) ReportError("the server's size answer is not a number; shown as received");
                Print(text + "\n");
                return flags->raw ? 0 : 1;
            }
            // The path is shown as it was sent, with backslashes: for D:/photos and 1536 bytes,
            // JSON gives {"path": "D:\\photos", "size": 1536}, and --bytes gives 1536, a tab and
            // D:\photos.
            if (flags->json)
                Print("{\"path\": " + JsonString(ToUtf8(remote)) + ", \"size\": " + std::to_string(size) + "}\n");
            else
                Print((flags->bytes ? std::to_string(size) : FormatBytes(size)) + "\t" +
                      OneLine(ToUtf8(remote)) + "\n");
            return 0;
        };
    });
}

}  // namespace velk_cli
