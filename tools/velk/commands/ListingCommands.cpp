// disks, ls, files, du: the listing commands.
#include <CLI/CLI.hpp>

#include "VELK_Cmd.h"
#include "commands/CommandContext.h"
#include "session/RemoteNames.h"
#include "view/ExitCodes.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/Units.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// One instance serves all the listing commands; each reads it when it runs, after parsing has
// filled it.
struct ListingFlags {
    bool raw = false;
    bool json = false;
    bool bytes = false;
};

// CLI11 keeps references to the fields of flags, so flags must outlive the parse. --raw and --json
// together are refused as a parse error, while --bytes goes with either.
void AddFlags(CLI::App* command, ListingFlags& flags) {
    auto* raw = command->add_flag("--raw", flags.raw, "Print the server's answer exactly as received");
    auto* json = command->add_flag("--json", flags.json, "Print JSON, for scripts");
    raw->excludes(json);
    command->add_flag("--bytes", flags.bytes, "Show sizes in bytes instead of KiB, MiB, ...");
}

// answers: one listing, or (ls) the folders' and the files' listings of one
// folder, shown as one. Each answer is let go once read: a listing of many
// thousand entries is held in wide text, four bytes a character.
int PrintListing(std::vector<std::wstring> answers, const ListingFlags& flags) {
    std::vector<ListingEntry> all;
    for (std::wstring& answer : answers) {
        // Raw answers skip the parser, so text that is not a listing still prints. A newline is
        // added when the text lacks one, which keeps two answers apart; an empty answer adds no
        // blank line.
        if (flags.raw) {
            std::string text = ToUtf8(answer);
            Print(text.empty() || text.back() == '\n' ? text : text + "\n");
            continue;
        }
        // An empty answer means no entries here, not a malformed listing.
        if (answer.empty()) continue;
        // Nothing is printed until every answer has parsed, so a bad second answer leaves no half
        // table; the entries gathered from the first are dropped.
        std::optional<std::vector<ListingEntry>> entries = ParseListing(std::wstring_view(answer));
        if (!entries) {
            ReportError("the server's answer is not a listing; shown as received (--raw)");
            Print(ToUtf8(answer) + "\n");
            return kExitFailure;
        }
        // Swapping with a temporary frees the buffer at once, where clear() would keep its
        // capacity. The parsed entries must therefore own their text.
        std::wstring().swap(answer);
        // The first entries are taken over whole and later ones appended, so the order of the
        // answers (folders, then files, for ls) is the order shown.
        if (all.empty())
            all = std::move(*entries);
        else
            all.insert(all.end(), std::make_move_iterator(entries->begin()),
                       std::make_move_iterator(entries->end()));
    }
    if (flags.raw) return 0;
    if (flags.json)
        Print(FormatJson(all));
    else
        WriteTable(all, TableOptions{flags.bytes}, [](std::string_view part) { Print(std::string(part)); });
    return 0;
}

// Built with push_back because a braced initializer list would copy the text instead of moving it.
std::vector<std::wstring> Answers(std::wstring&& answer) {
    std::vector<std::wstring> answers;
    answers.push_back(std::move(answer));
    return answers;
}

// A listing's folder: in the shell, the current one when none is named.
bool FolderArgument(Context& context, const std::string& text, std::wstring& out) {
    if (text.empty()) {
        // Without a current folder there is nothing to fall back on; the callers turn this false
        // into a usage exit.
        if (context.remoteBase.empty()) {
            ReportError("give a remote folder, such as D:/");
            return false;
        }
        return RemotePath(context, ".", out);
    }
    return RemotePath(context, text, out);
}

// ls with a pattern: the entries of the folder whose names match.
int ListMatches(const ServerCalls& calls, const std::wstring& pattern, bool foldersOnly, const ListingFlags& flags) {
    // D:\docs\*.txt is split into the folder D:\docs, which the server lists, and the leaf *.txt,
    // which is matched here.
    std::wstring folder = RemoteParent(pattern), leaf = RemoteLeaf(pattern);
    std::vector<ListingEntry> listed;
    std::vector<std::wstring> answers;
    if (!calls.ListingAnswers(folder, foldersOnly ? Want::Folders : Want::Both, answers))
        return LibraryFailure(calls.client());
    for (const std::wstring& answer : answers) {
        if (answer.empty()) continue;
        std::optional<std::vector<ListingEntry>> entries = ParseListing(std::wstring_view(answer));
        if (!entries) {
            ReportError("the server's answer is not a listing");
            return kExitFailure;
        }
        listed.insert(listed.end(), std::make_move_iterator(entries->begin()),
                      std::make_move_iterator(entries->end()));
    }
    // names[i] belongs to listed[i]: SelectByPattern returns positions in names that are used to
    // index listed, so the two must keep the same length and order.
    std::vector<std::wstring> names;
    for (const ListingEntry& e : listed) names.push_back(FromUtf8(e.name));
    std::vector<ListingEntry> matched;
    // Moving an entry out leaves listed[i] hollow, so listed is not read again after this loop.
    for (size_t i : SelectByPattern(leaf, names)) matched.push_back(std::move(listed[i]));
    // A pattern that matches nothing is a failure, whereas a plain ls of an empty folder succeeds.
    if (matched.empty()) {
        ReportError(OneLine(ToUtf8(pattern)) + ": nothing matches");
        return kExitFailure;
    }
    Print(flags.json ? FormatJson(matched) : FormatTable(matched, TableOptions{flags.bytes}));
    return 0;
}

}  // namespace

// Parsing a command does no remote work: its callback just stores a closure in context.run, which
// does the work when it is called. The closures share ownership of the option storage, which keeps
// it alive after this function returns; context is held by reference and must outlive app.
void AddListingCommands(CLI::App& app, Context& context) {
    auto flags = std::make_shared<ListingFlags>();
    // Shared by ls, files and du, and left empty when no path is given, which FolderArgument takes
    // as the current folder.
    auto path = std::make_shared<std::string>();

    CLI::App* disks = app.add_subcommand("disks", "List the server's disks");
    AddFlags(disks, *flags);
    disks->footer("\nExamples:\n  velk disks\n  velk disks --json");
    disks->callback([&context, flags] {
        context.run = [&context, flags] {
            Session* s = nullptr;
            if (int rc = Connect(context, s)) return rc;
            const ServerCalls calls = s->calls();
            std::wstring answer = calls.ListDisks();
            // ListDisks returns nothing but text, so failure has to be asked for before that text
            // is treated as a listing.
            if (calls.Failed(answer)) return LibraryFailure(calls.client());
            return PrintListing(Answers(std::move(answer)), *flags);
        };
    });

    auto foldersOnly = std::make_shared<bool>(false);
    CLI::App* ls = app.add_subcommand("ls", "List a remote folder: its folders, then its files");
    ls->add_option("path", *path, "Remote folder, such as D:\\docs (D:/docs works too); a pattern (*, ?, [...]) in the last part lists what matches");
    ls->add_flag("-d,--folders", *foldersOnly, "Only the folders (the server's folder listing alone)");
    // sftp's and ls's habit: the table is always the long form.
    ls->add_flag("-l,--long")->description("The long form: type, size, time and name (what ls always shows)");
    AddFlags(ls, *flags);
    ls->footer("\nWith --raw, ls prints the server's folder listing, then its file listing.\n"
               "\nExamples:\n  velk ls 'D:\\docs'\n  velk ls D:/docs --json\n  velk ls -d D:/ --raw");
    ls->callback([&context, flags, path, foldersOnly] {
        context.run = [&context, flags, path, foldersOnly] {
            std::wstring remote;
            // The path is resolved before connecting, so a bad argument is reported without
            // opening a session.
            if (!FolderArgument(context, *path, remote)) return kExitUsage;
            Session* s = nullptr;
            if (int rc = Connect(context, s)) return rc;
            const ServerCalls calls = s->calls();
            if (HasPattern(RemoteLeaf(remote))) return ListMatches(calls, remote, *foldersOnly, *flags);
            std::vector<std::wstring> answers;
            if (!calls.ListingAnswers(remote, *foldersOnly ? Want::Folders : Want::Both, answers))
                return LibraryFailure(calls.client());
            return PrintListing(std::move(answers), *flags);
        };
    });

    CLI::App* files = app.add_subcommand("files", "List only the files of a remote folder");
    files->add_option("path", *path, "Remote folder (in the shell, the current one by default)");
    AddFlags(files, *flags);
    files->footer("\nExamples:\n  velk files D:/docs\n  velk files D:/docs --bytes");
    files->callback([&context, flags, path] {
        context.run = [&context, flags, path] {
            std::wstring remote;
            if (!FolderArgument(context, *path, remote)) return kExitUsage;
            Session* s = nullptr;
            if (int rc = Connect(context, s)) return rc;
            const ServerCalls calls = s->calls();
            // Unlike ls, no pattern is looked for here; the resolved path goes straight to the
            // server call.
            std::wstring answer = calls.ListFiles(remote);
            if (calls.Failed(answer)) return LibraryFailure(calls.client());
            return PrintListing(Answers(std::move(answer)), *flags);
        };
    });

    CLI::App* du = app.add_subcommand("du", "Show the total size of a remote folder");
    du->add_option("path", *path, "Remote folder (in the shell, the current one by default)");
    AddFlags(du, *flags);
    du->footer("\nThe server adds up the whole tree; this may take a while for a big one.\n"
               "\nExamples:\n  velk du D:/photos\n  velk du D:/photos --bytes");
    du->callback([&context, flags, path] {
        context.run = [&context, flags, path] {
            std::wstring remote;
            if (!FolderArgument(context, *path, remote)) return kExitUsage;
            Session* s = nullptr;
            if (int rc = Connect(context, s)) return rc;
            const ServerCalls calls = s->calls();
            std::wstring answer;
            // FolderSize reports through its return value and fills answer, so zero is the test
            // for success here, not Failed.
            if (calls.FolderSize(remote, answer) != 0) return LibraryFailure(calls.client());
            std::string text = ToUtf8(answer);
            int64_t size = 0;
            // With --raw the size is never parsed, so any text counts as success. Otherwise an
            // answer that is not a number is still printed, but the exit status is a failure.
            if (flags->raw || !ParseSize(text, size)) {
                if (!flags->raw) ReportError("the server's size answer is not a number; shown as received");
                Print(text + "\n");
                return flags->raw ? kExitSuccess : kExitFailure;
            }
            // JSON carries the plain byte count whether or not --bytes is given: 1536 stays 1536.
            // In the text form --bytes chooses between that number and FormatBytes, and a tab
            // separates the size from the path.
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
