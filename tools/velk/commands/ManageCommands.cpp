// mkdir, rm, del, mv, cp, cpdir: changes made on the server.
#include <CLI/CLI.hpp>

#include <algorithm>

#include "VELK_Cmd.h"
#include "commands/CommandContext.h"
#include "commands/Destinations.h"
#include "protocol/FolderTree.h"
#include "session/FolderBatch.h"
#include "session/RemoteListing.h"
#include "session/RemoteNames.h"
#include "view/ExitCodes.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// The library's plain mk sends nothing for a path without a parent folder
// (a bare name, or a drive alone) and reports success; say so instead.
bool HasParent(const std::wstring& path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    size_t cut = trimmed.rfind(L'\\');
    return cut != std::wstring::npos && cut > 0;
}

using PathAction = std::function<int(const ServerCalls&, const std::wstring&)>;

// Runs action on every path (each pattern expanded to what it matches, of
// the kind want), reporting each failure and going on: a failure in the
// middle leaves no later name untouched. 0, or 1 when anything failed.
int ForEachPath(Context& context, const std::vector<std::string>& paths, const PathAction& action,
                const char* verb, bool expand, Want want = Want::Both) {
    std::vector<std::wstring> remote(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        if (!RemotePath(context, paths[i], remote[i])) return kExitUsage;
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    const ServerCalls calls = s->calls();
    int rc = 0;
    for (const std::wstring& path : remote) {
        std::vector<RemoteEntry> targets;
        if (!expand) {
            targets.push_back({path});
        } else if (!ExpandRemote(calls, path, want, targets)) {
            rc = 1;
            continue;
        }
        for (const RemoteEntry& target : targets) {
            if (action(calls, target.path) != 0) {
                LibraryFailure(calls.client());
                rc = 1;
                continue;
            }
            NoteAnswer();
            if (context.verbose && verb) Print(std::string(verb) + " " + OneLine(ToUtf8(target.path)) + "\n");
        }
    }
    return rc;
}

// mkdir with several paths: one batch mk a disk; a batch the server
// refuses goes again path by path, so that the failure names its path.
int MakeInBatches(Context& context, const std::vector<std::string>& texts, const std::vector<std::wstring>& remote,
                  const PathAction& one) {
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    const ServerCalls calls = s->calls();
    int rc = 0;
    for (const FolderBatch& batch : FolderBatches(remote)) {
        if (calls.MakeFolders(batch.document) == 0) {
            NoteAnswer();
            for (size_t i : batch.paths)
                if (context.verbose) Print("made " + OneLine(ToUtf8(remote[i])) + "\n");
            continue;
        }
        if (VELK::IsConnectionFailure(static_cast<int32_t>(calls.client().GetErrorNumber()))) {
            LibraryFailure(calls.client());
            return 1;
        }
        std::vector<std::string> each;
        for (size_t i : batch.paths) each.push_back(texts[i]);
        if (ForEachPath(context, each, one, "made", false) != 0) rc = 1;
    }
    return rc;
}

// The entry at path, looked up in its folder's listing: false (reported)
// when it is not there.
bool FindEntry(const ServerCalls& calls, const std::wstring& path, RemoteEntry& found) {
    std::vector<RemoteEntry> entries;
    if (!calls.ListFolder(RemoteParent(path), Want::Both, entries)) return false;
    std::wstring leaf = RemoteLeaf(path);
    for (const RemoteEntry& e : entries)
        if (RemoteLeaf(e.path) == leaf) {
            found = e;
            return true;
        }
    ReportError(OneLine(ToUtf8(path)) + ": no such remote file or folder");
    NoteFailureExit(kExitNotFound);
    return false;
}

bool Exists(const ServerCalls& calls, const std::wstring& path, bool& exists) {
    std::vector<RemoteEntry> entries;
    if (!calls.ListFolder(RemoteParent(path), Want::Both, entries)) return false;
    std::wstring leaf = RemoteLeaf(path);
    exists = std::any_of(entries.begin(), entries.end(),
                         [&](const RemoteEntry& e) { return RemoteLeaf(e.path) == leaf; });
    return true;
}

// The sources of mv and cp, expanded; a destination that is a folder
// (ends in "\", or several sources) receives each under its own name.
bool Sources(Context& context, const std::vector<std::string>& texts, const ServerCalls& calls, Want want, std::vector<RemoteEntry>& out) {
    (void)context;
    for (const std::string& text : texts) {
        std::wstring path;
        if (!RemotePath(context, text, path)) return false;
        if (!ExpandRemote(calls, path, want, out)) return false;
    }
    return true;
}

// Removes one remote entry of the given kind.
int RemoveEntry(const ServerCalls& calls, const RemoteEntry& entry) {
    return entry.folder ? calls.RemoveFolder(entry.path) : calls.DeleteFile(entry.path);
}

// Where a move to another disk copies to before the copy takes the
// target's name: beside the target, under a name of velk's own.
std::wstring StagingName(const std::wstring& target) {
    return RemoteJoin(RemoteParent(target), RemoteLeaf(target) + L".velk-moving");
}

// A move the server cannot rename: a copy under the staging name, renamed
// to the target once whole, then the original deleted. A copy that fails
// half-way leaves only the staging name (said), never a partial tree under
// the target's name, so the same mv run again starts over instead of
// moving into the leftover.
int CopyThenDelete(Context& context, const ServerCalls& calls, const RemoteEntry& source,
                   const std::wstring& target) {
    const std::string sourceText = OneLine(ToUtf8(source.path));
    const std::wstring staging = StagingName(target);
    const std::string stagingText = OneLine(ToUtf8(staging));
    bool left = false;
    if (!Exists(calls, staging, left)) return kExitFailure;
    if (left) {
        // Nothing but an earlier move of velk's writes there.
        RemoteEntry leftover;
        if (!FindEntry(calls, staging, leftover)) return kExitFailure;
        if (RemoveEntry(calls, leftover) != 0) {
            LibraryFailure(calls.client());
            ReportError(stagingText + ": the partial copy of an earlier move is still there; nothing was moved");
            return kExitFailure;
        }
        ReportError("removed " + stagingText + ", the partial copy of an earlier move");
    }
    int rc = calls.Copy(source.path, staging, source.folder);
    if (rc != 0) {
        LibraryFailure(calls.client());
        // A copy refused before it began leaves nothing; say only what is there.
        bool partial = false;
        const bool known = Exists(calls, staging, partial);
        if (partial || !known)
            ReportError(std::string("the copy stopped half-way: a partial copy ") + (known ? "is" : "may be") +
                        " left at " + stagingText + "; " + sourceText +
                        " is untouched (the same mv removes the partial copy and starts over)");
        return kExitFailure;
    }
    if (calls.Rename(staging, RemoteLeaf(target), source.folder) != 0) {
        LibraryFailure(calls.client());
        ReportError("the whole copy is at " + stagingText + ", not under its name " + OneLine(ToUtf8(target)) +
                    "; " + sourceText + " is untouched");
        return kExitFailure;
    }
    if (RemoveEntry(calls, source) != 0) {
        LibraryFailure(calls.client());
        ReportError("the copy " + OneLine(ToUtf8(target)) + " is made; the original is still there");
        return kExitFailure;
    }
    if (context.verbose) Print("moved " + sourceText + " to " + OneLine(ToUtf8(target)) + "\n");
    return kExitSuccess;
}

// Moves source to target: velk-server renames across folders of one disk
// in one step; a server that renames within a folder only gets a copy and
// a delete instead, said on stderr.
int Move(Context& context, const ServerCalls& calls, const RemoteEntry& source,
         const std::wstring& target) {
    bool taken = false;
    if (!Exists(calls, target, taken)) return kExitFailure;
    if (taken) {
        ReportError(OneLine(ToUtf8(target)) + ": an entry of that name already exists");
        return kExitFailure;
    }
    bool sameFolder = RemoteParent(target) == RemoteParent(source.path);
    if (calls.Rename(source.path, sameFolder ? RemoteLeaf(target) : target, source.folder) == 0) {
        NoteAnswer();
        if (context.verbose) Print("moved " + OneLine(ToUtf8(source.path)) + " to " + OneLine(ToUtf8(target)) + "\n");
        return kExitSuccess;
    }
    if (sameFolder || calls.client().GetErrorNumber() != -1) return LibraryFailure(calls.client());
    // The server refused a path as the new name (or a move to another
    // disk): the target is known to be free, so a copy cannot replace
    // anything.
    std::string why = OneLine(calls.client().GetLastError1());
    ReportError("the server does not move " + OneLine(ToUtf8(source.path)) + " there (" + why +
                "); copying it, then deleting the original");
    return CopyThenDelete(context, calls, source, target);
}

// Where source goes: into destination when it is a folder, else as it.
std::wstring TargetOf(const RemoteEntry& source, const std::wstring& destination, bool intoFolder) {
    return intoFolder ? RemoteJoin(destination, RemoteLeaf(source.path)) : destination;
}

// mv and cp: every source (patterns expanded), then the destination.
int MoveOrCopy(Context& context, const std::vector<std::string>& args, bool move) {
    std::vector<std::string> sourceTexts(args.begin(), args.end() - 1);
    const std::string& last = args.back();
    // A bare new name stays in the source's folder (also in the shell,
    // where other relative paths start at the current folder).
    bool bareName = last.find_first_of("/\\") == std::string::npos && last.find(':') == std::string::npos;
    std::wstring destination;
    if (bareName) {
        if (!LocalPath(last, destination)) return kExitUsage;
    } else if (!RemotePath(context, last, destination)) {
        return kExitUsage;
    }
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    const ServerCalls calls = s->calls();
    std::vector<RemoteEntry> sources;
    if (!Sources(context, sourceTexts, calls, move ? Want::Both : Want::Files, sources)) return kExitFailure;
    bool intoFolder = !bareName && (destination.back() == L'\\' || sources.size() > 1);
    if (bareName && sources.size() > 1) {
        ReportError("several sources go into a folder: end the destination with / or \\");
        return kExitUsage;
    }
    // The folder the entries go into, made when missing.
    Destinations made(false, context.verbose);
    if (!bareName && !made.Remote(calls, intoFolder ? destination : RemoteParent(destination))) return kExitFailure;
    if (!bareName && !intoFolder) {
        // An existing folder receives the source, as with mv and cp here.
        bool exists = false;
        RemoteEntry found;
        if (!Exists(calls, destination, exists)) return kExitFailure;
        if (exists && FindEntry(calls, destination, found) && found.folder) intoFolder = true;
    }
    int rc = 0;
    for (RemoteEntry& source : sources) {
        if (!HasPattern(RemoteLeaf(source.path)) && sources.size() == 1 && move) {
            // Whether it is a folder: its folder's listing says.
            if (!FindEntry(calls, source.path, source)) return kExitFailure;
        }
        std::wstring target = bareName ? RemoteJoin(RemoteParent(source.path), destination)
                                       : TargetOf(source, destination, intoFolder);
        if (move) {
            if (Move(context, calls, source, target) != 0) rc = 1;
            continue;
        }
        if (calls.Copy(source.path, target, false) != 0) {
            LibraryFailure(calls.client());
            rc = 1;
            continue;
        }
        NoteAnswer();
        if (context.verbose) Print("copied " + OneLine(ToUtf8(source.path)) + " to " + OneLine(ToUtf8(target)) + "\n");
    }
    return rc;
}

}  // namespace

void AddManageCommands(CLI::App& app, Context& context) {
    auto paths = std::make_shared<std::vector<std::string>>();
    auto first = std::make_shared<std::string>();
    auto second = std::make_shared<std::string>();
    auto parents = std::make_shared<bool>(false);
    auto folder = std::make_shared<bool>(false);

    CLI::App* mkdir = app.add_subcommand("mkdir", "Create remote folders");
    mkdir->add_option("path", *paths, "Remote folder to create, with its full path")->required();
    mkdir->add_flag("-p,--parents", *parents, "Also create missing parent folders");
    mkdir->footer("\nExamples:\n  velk mkdir D:/backup/2024\n  velk mkdir -p D:/a/b/c");
    mkdir->callback([&context, paths, parents] {
        context.run = [&context, paths, parents] {
            std::vector<std::wstring> remote(paths->size());
            for (size_t i = 0; i < paths->size(); ++i) {
                if (!RemotePath(context, (*paths)[i], remote[i])) return kExitUsage;
                if (!HasParent(remote[i])) {
                    ReportError("give the folder's full path, such as D:\\" + OneLine((*paths)[i]));
                    return kExitUsage;
                }
            }
            const PathAction one = [parents](const ServerCalls& calls, const std::wstring& path) {
                if (!*parents) return calls.MakeFolder(path);
                // The folder-tree form creates the named folder with every
                // folder on its way.
                return calls.MakeFolders(VELK::FolderTreeDocument(path));
            };
            if (remote.size() == 1) return ForEachPath(context, *paths, one, "made", false);
            return MakeInBatches(context, *paths, remote, one);
        };
    });

    CLI::App* rm = app.add_subcommand("rm", "Remove remote folders with everything in them");
    rm->add_option("path", *paths, "Remote folder")->required();
    rm->footer("\nExamples:\n  velk rm D:/old-backup");
    rm->callback([&context, paths] {
        context.run = [&context, paths] {
            return ForEachPath(context, *paths,
                               [](const ServerCalls& calls, const std::wstring& path) {
                                   return calls.RemoveFolder(path);
                               }, "removed", true, Want::Folders);
        };
    });

    CLI::App* del = app.add_subcommand("del", "Delete remote files");
    del->add_option("path", *paths, "Remote file")->required();
    del->footer("\nEvery name is tried; a failure is reported and the others still go. Exit status 1\n"
                "when any failed.\n\nExamples:\n  velk del D:/docs/old.txt D:/docs/older.txt\n  velk del 'D:/logs/*.log'");
    del->callback([&context, paths] {
        context.run = [&context, paths] {
            return ForEachPath(context, *paths,
                               [](const ServerCalls& calls, const std::wstring& path) {
                                   return calls.DeleteFile(path);
                               }, "deleted", true, Want::Files);
        };
    });

    auto many = std::make_shared<std::vector<std::string>>();
    CLI::App* mv = app.add_subcommand("mv", "Rename or move remote files and folders");
    mv->add_option("paths", *many,
                   "What to move (patterns * ? [...] in the last part), then a new name in the same "
                   "folder, a new full path, or a folder (ending in \\ or /, or existing) that receives them")
        ->required()
        ->expected(2, -1);
    mv->add_flag("-d,--folder", *folder, "Accepted for older scripts; velk tells folders from files itself");
    mv->footer(
        "\nExamples:\n  velk mv D:/docs/a.txt b.txt          # renamed in D:\\docs\n"
        "  velk mv D:/docs/a.txt D:/backup/     # moved into D:\\backup\n"
        "  velk mv 'D:/docs/*.log' D:/old/\n"
        "\nvelk-server moves within a disk in one step; with a server that renames within a\n"
        "folder only, velk copies, then deletes the original, and says so.");
    // The flag's storage lives as long as the command: CLI11 writes it while
    // parsing, after this function has returned.
    mv->callback([&context, many, folder] {
        context.run = [&context, many] { return MoveOrCopy(context, *many, true); };
    });

    struct Copier {
        const char* name;
        const char* help;
        const char* examples;
        bool tree;
    };
    static const Copier copiers[] = {
        {"cp", "Copy a remote file on the server", "\nExamples:\n  velk cp D:/docs/a.txt D:/backup/a.txt\n  velk cp 'D:/docs/*.txt' D:/backup/", false},
        {"cpdir", "Copy a remote folder on the server",
         "\nExamples:\n  velk cpdir D:/docs D:/backup/docs", true},
    };
    for (const Copier& copier : copiers) {
        CLI::App* command = app.add_subcommand(copier.name, copier.help);
        command->footer(std::string("\nThe server makes the copy; nothing travels through this machine.\n") +
                        copier.examples);
        bool tree = copier.tree;
        if (!tree) {
            command->add_option("paths", *many,
                                "Remote files (patterns * ? [...] in the last part), then the copy's "
                                "path or a folder that receives them")
                ->required()
                ->expected(2, -1);
            command->callback([&context, many] {
                context.run = [&context, many] { return MoveOrCopy(context, *many, false); };
            });
            continue;
        }
        command->add_option("source", *first, "What to copy")->required();
        command->add_option("destination", *second, "Where the copy goes")->required();
        command->callback([&context, first, second, tree] {
            context.run = [&context, first, second, tree] {
                std::wstring source, destination;
                if (!RemotePath(context, *first, source) || !RemotePath(context, *second, destination)) return kExitUsage;
                Session* s = nullptr;
                if (int rc = Connect(context, s)) return rc;
                const ServerCalls calls = s->calls();
                Destinations made(false, context.verbose);
                if (!made.Remote(calls, RemoteParent(destination))) return kExitFailure;
                return calls.Copy(source, destination, tree) == 0 ? kExitSuccess : LibraryFailure(calls.client());
            };
        });
    }
}

}  // namespace velk_cli
