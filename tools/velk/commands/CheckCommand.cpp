// velk check: a local file or tree compared with its remote counterpart,
// by contents: what is missing on either side, what has another size, and
// what has other bytes although size and time agree.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "commands/CommandContext.h"
#include "engine/ContentCheck.h"
#include "engine/TreeParts.h"
#include "localtree/LocalTree.h"
#include "session/RemoteListing.h"
#include "session/RemoteNames.h"
#include "view/ExitCodes.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// CLI11 fills these while parsing, and the stored run function reads them afterwards.
struct CheckFlags {
    bool recursive = false;
    int jobs = 0;  // 0: from the CPU count
    std::string local;
    std::string remote;
};

// The counters of one run, from which both the summary and the exit status are taken. A file with
// other bytes counts twice, in compared and in otherContent, since it was hashed. What could not
// be compared stays out of Differences(), so the final status has to test failed as well.
struct CheckTally {
    int compared = 0;  // files on both sides whose contents were compared
    int missingRemote = 0;
    int missingLocal = 0;
    int otherSize = 0;
    int otherContent = 0;
    int failed = 0;  // could not be compared (each said)

    int Differences() const { return missingRemote + missingLocal + otherSize + otherContent; }
};

// A file of one side: its path there and its size.
struct Side {
    // An empty path means that this side does not hold the file: CheckTree fills the two halves
    // separately and then tests for emptiness.
    std::string local;
    std::wstring remote;
    int64_t localSize = -1;
    int64_t remoteSize = -1;
};

// Printed even when the context is quiet, which holds back only the summary.
void Difference(const std::string& what, const std::string& name) { Print(what + ": " + name + "\n"); }

// The entry that path names on the server: found false when its folder
// does not hold it. False after a failed listing was reported.
bool FindRemote(const ServerCalls& calls, const std::wstring& path, RemoteEntry& entry, bool& found) {
    found = false;
    const std::wstring parent = RemoteParent(path);
    // A root has no parent whose listing could show it, so it is taken as present without asking
    // the server.
    if (parent.empty() || parent == path) {
        // A disk's root is a folder.
        entry.path = path;
        entry.folder = true;
        found = true;
        return true;
    }
    // The parent's listing tells kind and size in one answer, for a file as well as for a folder.
    std::vector<RemoteEntry> entries;
    if (!calls.ListFolder(parent, Want::Both, entries)) return false;
    for (const RemoteEntry& e : entries)
        if (RemoteLeaf(e.path) == RemoteLeaf(path)) {
            entry = e;
            found = true;
        }
    return true;
}

// The pairs of equal size compared by contents; the others said as they are.
bool CompareSides(Session& session, const CheckFlags& flags, const std::vector<std::pair<std::string, Side>>& sides,
                  CheckTally& tally) {
    // pairs and names grow together, so one index serves both. The names are pointers into sides,
    // which must therefore stay unchanged until the results are reported.
    std::vector<ContentPair> pairs;
    std::vector<const std::string*> names;
    for (const auto& [name, side] : sides) {
        // Different sizes settle the matter without hashing: 10 bytes here and 12 on the server
        // count as otherSize and not as compared.
        if (side.localSize != side.remoteSize) {
            ++tally.otherSize;
            Difference("size differs", name + " (" + std::to_string(side.localSize) + " bytes here, " +
                                           std::to_string(side.remoteSize) + " on the server)");
            continue;
        }
        pairs.push_back({side.local, side.remote, side.localSize});
        names.push_back(&name);
    }
    std::vector<ContentResult> results;
    // A false here means that the comparison as a whole broke off; a single file that fails has
    // its own verdict below.
    if (!CompareContents(session, pairs, flags.jobs > 0 ? flags.jobs : DefaultJobs(), results)) return false;
    // results[i] is taken as the answer for pairs[i], so CompareContents has to keep the order of
    // the pairs.
    for (size_t i = 0; i < results.size(); ++i) {
        switch (results[i].verdict) {
            case ContentVerdict::kSame:
                ++tally.compared;
                break;
            case ContentVerdict::kDiffers:
                ++tally.compared;
                ++tally.otherContent;
                Difference("content differs", *names[i]);
                break;
            // Left out of compared, so that the summary's "compared by contents" counts only files
            // that got a real verdict.
            case ContentVerdict::kFailed:
                ++tally.failed;
                ReportError(results[i].failure);
                break;
        }
    }
    return true;
}

// Returns 0 also when a difference was found, because that is recorded in the tally. Another value
// means that the run could not be finished, and the caller then prints no summary.
int CheckFile(Context& context, const CheckFlags& flags, const std::string& local, std::wstring remote,
              CheckTally& tally) {
    // A remote folder given with its separator: the file of the same name in it.
    if (!remote.empty() && remote.back() == L'\\') remote = RemoteJoin(remote, FromUtf8(LastComponent(local)));
    remote = NormaliseRemote(remote);
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    RemoteEntry entry;
    bool found = false;
    if (!FindRemote(s->calls(), remote, entry, found)) return kExitFailure;
    const std::string name = OneLine(ToUtf8(remote));
    if (!found) {
        ++tally.missingRemote;
        Difference("missing on the server", name);
        return 0;
    }
    // A file against a folder is a failure and not a difference; returning 0 still lets the
    // summary say that one could not be compared.
    if (entry.folder) {
        ReportError(name + " is a folder on the server; " + OneLine(local) + " is a file");
        ++tally.failed;
        return 0;
    }
    // The local size is read now and the remote one comes from the listing; CompareSides hashes
    // only if they agree.
    Side side{local, remote, FileSize(local), entry.size};
    return CompareSides(*s, flags, {{name, side}}, tally) ? 0 : kExitFailure;
}

int CheckTree(Context& context, const CheckFlags& flags, const std::string& local, const std::wstring& remote,
              CheckTally& tally) {
    // The local walk comes before Connect, so an unreadable folder ends the command without a
    // login.
    std::vector<LocalFile> files;
    std::vector<std::string> folders;
    UploadTree walk;
    if (!WalkUploadTree(local, &files, &folders, walk)) {
        ReportError(OneLine(local) + ": the folder cannot be read");
        return kExitFailure;
    }
    // What cannot be compared is said, and makes the check fail.
    for (const std::string& line : walk.refused) {
        ReportError(line);
        ++tally.failed;
    }
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    RemoteEntry top;
    bool found = false;
    if (!FindRemote(s->calls(), remote, top, found)) return kExitFailure;
    std::vector<RemoteEntry> remoteFiles;
    std::vector<std::wstring> remoteFolders;
    // Without a folder at the remote top there is nothing to pair. A missing top counts as one
    // difference, however many files the local tree holds.
    if (!found || !top.folder) {
        if (found) {
            ReportError(OneLine(ToUtf8(remote)) + " is a file on the server; " + OneLine(local) + " is a folder");
            ++tally.failed;
            return 0;
        }
        ++tally.missingRemote;
        Difference("missing on the server", OneLine(ToUtf8(remote)));
        return 0;
    }
    const int jobs = flags.jobs > 0 ? flags.jobs : DefaultJobs();
    if (!WalkRemoteTree(*s, remote, remoteFiles, remoteFolders, jobs)) return kExitFailure;

    // Keyed by the local form of the relative path, in name order.
    std::map<std::string, Side> sides;
    // Both sides write into the same map, so a file present on both ends up in one Side. The local
    // docs/a.txt and the remote docs\a.txt meet under the key docs/a.txt.
    for (const LocalFile& f : files) {
        Side& side = sides[f.relative];
        side.local = local + "/" + f.relative;
        side.localSize = f.size;
    }
    // For a file that exists only on the server, the lookup creates a new Side whose local path
    // stays empty.
    for (const RemoteEntry& e : remoteFiles) {
        Side& side = sides[WithLocalSeparators(ToUtf8(e.path))];
        side.remote = RemoteJoin(remote, e.path);
        side.remoteSize = e.size;
    }
    // Folders are compared by name apart from the files, so an empty folder missing on one side is
    // found too. A missing folder and a file in it are two differences.
    const std::set<std::string> here(folders.begin(), folders.end());
    std::set<std::string> there;
    for (const std::wstring& f : remoteFolders) there.insert(WithLocalSeparators(ToUtf8(f)));
    for (const std::string& f : here)
        if (!there.count(f)) {
            ++tally.missingRemote;
            Difference("missing on the server", OneLine(f) + "/");
        }
    for (const std::string& f : there)
        if (!here.count(f)) {
            ++tally.missingLocal;
            Difference("missing here", OneLine(f) + "/");
        }
    std::vector<std::pair<std::string, Side>> both;
    for (auto& [relative, side] : sides) {
        // Each key was put there by at least one side, so an empty path on one side means that the
        // other has the file.
        if (side.remote.empty()) {
            ++tally.missingRemote;
            Difference("missing on the server", OneLine(relative));
        } else if (side.local.empty()) {
            ++tally.missingLocal;
            Difference("missing here", OneLine(relative));
        } else {
            // The Side is moved out, as the map is not read again; the name is made printable here
            // because CompareSides only prints it.
            both.emplace_back(OneLine(relative), std::move(side));
        }
    }
    return CompareSides(*s, flags, both, tally) ? 0 : kExitFailure;
}

// With 3 compared, 2 missing on the server and 1 of other content, the line reads "check: 3 files
// compared by contents, 3 differences (2 missing on the server, 1 of other content)".
std::string Summary(const CheckTally& t) {
    const int differences = t.Differences();
    std::string line = "check: " + std::to_string(t.compared) + (t.compared == 1 ? " file" : " files") +
                       " compared by contents";
    if (differences == 0 && t.failed == 0) return line + ", no differences\n";
    line += ", " + std::to_string(differences) + (differences == 1 ? " difference" : " differences");
    std::vector<std::string> parts;
    if (t.missingRemote) parts.push_back(std::to_string(t.missingRemote) + " missing on the server");
    if (t.missingLocal) parts.push_back(std::to_string(t.missingLocal) + " missing here");
    if (t.otherSize) parts.push_back(std::to_string(t.otherSize) + " of another size");
    if (t.otherContent) parts.push_back(std::to_string(t.otherContent) + " of other content");
    // The first part opens the parenthesis and the later ones follow a comma. With failures but no
    // differences there are no parts, and the line says "0 differences; 1 could not be compared".
    for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " (" : ", ") + parts[i];
    if (!parts.empty()) line += ")";
    if (t.failed) line += "; " + std::to_string(t.failed) + " could not be compared";
    return line + "\n";
}

}  // namespace

void AddCheckCommand(CLI::App& app, Context& context) {
    // Shared ownership, because CLI11 writes into the flags and the callbacks read them after this
    // function has returned.
    auto flags = std::make_shared<CheckFlags>();
    CLI::App* check = app.add_subcommand("check", "Compare a local file or folder tree with the server's, by contents");
    check->add_option("local", flags->local, "The local file, or folder with -r")->required();
    check->add_option("remote", flags->remote, "Its remote counterpart (D:/...): the file or folder itself")
        ->required();
    check->add_flag("-r,--recursive", flags->recursive, "Compare a whole folder tree");
    // The range starts at 1, so jobs is 0 only when the option was not given, and DefaultJobs()
    // then decides.
    check->add_option("-j,--jobs", flags->jobs,
                      "Hash on up to N connections at once (default: the CPU count; the server hashes 4 at once)")
        ->check(CLI::Range(1, 64));
    check->footer(
        "\nEach file present on both sides with the same size is hashed (SHA-256) here and on the\n"
        "server, so a file whose bytes changed but whose size and time did not is found too. One\n"
        "line per difference: missing on the server, missing here, size differs, content differs;\n"
        "then a summary. Exit status 0 when both sides are identical, 1 when they differ or a file\n"
        "could not be compared. The server must know the hash command (a recent velk-server).\n"
        "\nExamples:\n  velk check report.pdf D:/docs/report.pdf\n  velk check -r ~/photos D:/backup/photos");
    check->callback([&context, flags] {
        context.run = [&context, flags] {
            std::wstring remote;
            // Must come before the connection is made: it may store a server name in the context,
            // which Connect then uses.
            if (!RemotePath(context, flags->remote, remote)) return kExitUsage;
            const std::string local = AbsolutePath(flags->local);
            std::error_code error;
            // With the error code, a path that cannot be examined gives false instead of an
            // exception and is reported as not there.
            if (!std::filesystem::exists(std::filesystem::path(local), error)) {
                ReportError(OneLine(flags->local) + ": no such local file or folder");
                return kExitFailure;
            }
            CheckTally tally;
            int rc = 0;
            if (IsDirectory(local)) {
                if (!flags->recursive) {
                    ReportError(OneLine(flags->local) + " is a folder; use check -r to compare a folder tree");
                    return kExitFailure;
                }
                // Normalised here for a tree, while CheckFile gets the path as read, since a
                // separator at its end means "into this folder".
                rc = CheckTree(context, *flags, local, NormaliseRemote(remote), tally);
            } else {
                rc = CheckFile(context, *flags, local, remote, tally);
            }
            // The run broke off, so the tally is incomplete and no summary is printed from it.
            if (rc != 0) return rc;
            if (!context.quiet) Print(Summary(tally));
            return tally.Differences() == 0 && tally.failed == 0 ? kExitSuccess : kExitFailure;
        };
    });
}

}  // namespace velk_cli
