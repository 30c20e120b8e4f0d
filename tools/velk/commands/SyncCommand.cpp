// velk sync: a remote folder made to match a local one, or the other way
// round, sending only what is new or changed (by size and modification
// time) and, with --delete, removing what the source no longer has.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "VELK_Cmd.h"
#include "commands/CommandContext.h"
#include "commands/Destinations.h"
#include "commands/FilterOptions.h"
#include "commands/TreeChecks.h"
#include "engine/ContentCheck.h"
#include "engine/PartialDownload.h"
#include "engine/Transfers.h"
#include "engine/TreeParts.h"
#include "localtree/LocalTree.h"
#include "records/SyncRecord.h"
#include "session/RemoteListing.h"
#include "session/RemoteNames.h"
#include "settings/ClientConfig.h"
#include "view/ExitCodes.h"
#include "view/JsonSummary.h"
#include "view/Messages.h"
#include "view/Units.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

struct SyncFlags {
    bool remove = false;
    bool dryRun = false;
    bool checksum = false;  // compare contents, not sizes and times
    int maxDelete = -1;  // -1: no bound given
    int jobs = 0;        // 0: from the CPU count
    int retries = 0;
    double retryWait = 1.0;
    std::string from;
    std::string to;
    FilterOptions filters;
    PathFilter filter;  // read from filters when the command runs
};

struct Tally {
    int sent = 0;
    int64_t bytes = 0;
    int deleted = 0;
    int unchanged = 0;
    int failed = 0;  // removals that failed (each said)
};

// What a sync will do, decided before anything moves: the files to move
// and the folders they need (relative to both tops, "/" between names),
// and what the target has that the source has not, for --delete.
struct SyncPlan {
    std::vector<TreeFile> moves;
    std::vector<std::string> folders;  // missing at the target
    struct Removal {
        std::string relative;
        bool folder = false;
    };
    std::vector<Removal> removals;
    // Source entries that could not be read, each a whole message: a
    // failure of the run, and nothing is removed after it.
    std::vector<std::string> refused;
    bool sourceEmpty = false;
};

bool LooksRemote(const std::string& text) {
    std::string name, rest;
    if (SplitServerPrefix(text, name, rest)) return true;
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
           (text[2] == '/' || text[2] == '\\');
}

std::wstring ToRemoteRelative(const std::string& relative) { return WithRemoteSeparators(FromUtf8(relative)); }

std::string ToLocalRelative(const std::wstring& relative) { return WithLocalSeparators(ToUtf8(relative)); }

std::string SyncKey(const Connection& c, const std::string& local, const std::wstring& remote) {
    return "sync\n" + c.serverText + "\n" + std::to_string(c.port) + "\n" + c.userText + "\n" + local + "\n" +
           ToUtf8(remote);
}

void Say(const Context& context, const SyncFlags& flags, const std::string& what) {
    if (flags.dryRun || context.verbose) Print((flags.dryRun ? "would " : "") + what + "\n");
}

// The removals of a target, of the entries the source does not have: the
// topmost folder of a removed branch, and the files of folders that stay.
void PlanRemovals(const std::set<std::string>& sourceFiles, const std::set<std::string>& sourceFolders,
                  const std::vector<std::string>& targetFiles, const std::vector<std::string>& targetFolders,
                  SyncPlan& plan) {
    for (const std::string& f : targetFiles) {
        const std::string parent = ParentOf(f);
        if (sourceFiles.count(f) || (!parent.empty() && !sourceFolders.count(parent))) continue;
        plan.removals.push_back({f, false});
    }
    for (const std::string& f : targetFolders) {
        const std::string parent = ParentOf(f);
        if (sourceFolders.count(f) || (!parent.empty() && !sourceFolders.count(parent))) continue;
        plan.removals.push_back({f, true});
    }
}

// A target folder that holds what the filter hides stays, as if the source
// had it: removing it would remove the hidden entry too.
void KeepHolders(const std::vector<std::string>& hidden, std::set<std::string>& sourceFolders) {
    for (const std::string& h : hidden)
        for (std::string at = ParentOf(h); !at.empty() && sourceFolders.insert(at).second;) at = ParentOf(at);
}

// Whether --delete may go ahead: never after a failure, never past
// --max-delete, and never to empty the target for an empty source unless
// --max-delete allows that many.
bool MayRemove(const SyncFlags& flags, const SyncPlan& plan, const std::string& source, bool failed) {
    if (!flags.remove || plan.removals.empty()) return true;
    const size_t count = plan.removals.size();
    const std::string entries = std::to_string(count) + (count == 1 ? " entry" : " entries");
    if (failed) {
        ReportError("nothing was removed, as not everything could be read and moved (--delete would remove " +
                    entries + ")");
        return false;
    }
    if (flags.maxDelete >= 0 && count > static_cast<size_t>(flags.maxDelete)) {
        ReportError("--delete would remove " + entries + ", more than --max-delete " +
                    std::to_string(flags.maxDelete) + " allows; nothing was removed");
        return false;
    }
    if (plan.sourceEmpty && flags.maxDelete < 0) {
        ReportError(OneLine(source) + " is empty: --delete would remove everything at the target (" + entries +
                    "); nothing was removed (--max-delete " + std::to_string(count) + " allows it)");
        return false;
    }
    return true;
}

// --checksum: the files of equal size on both sides (relative path, local
// and remote path) whose contents agree. One that cannot be hashed counts as
// changed, and its transfer says what is wrong with it. False after saying
// that the server cannot hash.
bool SameContents(Session& s, const SyncFlags& flags, const std::vector<std::pair<std::string, ContentPair>>& candidates,
                  std::set<std::string>& same) {
    std::vector<ContentPair> pairs;
    for (const auto& candidate : candidates) pairs.push_back(candidate.second);
    std::vector<ContentResult> results;
    if (!CompareContents(s, pairs, flags.jobs > 0 ? flags.jobs : DefaultJobs(), results)) return false;
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i].verdict == ContentVerdict::kSame) same.insert(candidates[i].first);
    return true;
}

// Hands the plan's moves to the transfer engine: one tree whose every
// folder is cut open, so that exactly the planned files move.
int Move(Context& context, Session& s, const SyncFlags& flags, const SyncPlan& plan, bool up,
         const std::string& local, const std::wstring& remote) {
    TreeMove tree;
    tree.local = local;
    tree.localTop = local;
    tree.remoteTop = remote;
    tree.files = plan.moves;
    tree.folders = plan.folders;
    // What an upload's session text is made of (a sync keeps no record).
    if (up) tree.digest = LocalTreeDigest(tree.files, tree.folders);
    // Every folder that gets something is cut open: a folder task would
    // move the unchanged files too.
    tree.mustOpen = plan.folders;
    tree.mustOpen.push_back("");
    for (const TreeFile& f : plan.moves) tree.mustOpen.push_back(ParentOf(f.relative));
    tree.refused = plan.refused;
    tree.bytes = 0;
    for (const TreeFile& f : plan.moves) tree.bytes += std::max<int64_t>(f.size, 0);
    TransferRequest request;
    if (up)
        request.what = TreeUpload{std::move(tree)};
    else
        request.what = TreeDownload{std::move(tree)};
    request.remote = remote;
    std::wstring checked;
    if (!LocalPath(local, checked)) return kExitUsage;
    request.label = up ? ToUtf8(RemoteLeaf(remote)) : LastComponent(local);
    request.stream = true;
    request.summary = false;
    request.jobs = flags.jobs > 0 ? flags.jobs : DefaultJobs();
    request.mode = ChooseProgressMode(context.quiet, context.progress);
    request.verbose = context.verbose;
    request.report = context.report;
    s.retry = {flags.retries, flags.retryWait};
    return RunTransfer(s, request);
}

// What happens after the plan, in both directions: said, then moved, then
// (only after a clean pass) removed.
int Carry(Context& context, Session& s, const SyncFlags& flags, SyncPlan& plan, bool up, const std::string& local,
          const std::wstring& remote, const std::function<bool(const SyncPlan::Removal&)>& removeOne, Tally& t) {
    auto target = [&](const std::string& relative) {
        return up ? OneLine(ToUtf8(RemoteJoin(remote, ToRemoteRelative(relative)))) : OneLine(local + "/" + relative);
    };
    auto source = [&](const std::string& relative) {
        return up ? OneLine(local + "/" + relative) : OneLine(ToUtf8(RemoteJoin(remote, ToRemoteRelative(relative))));
    };
    // A real run's -v lines come from the engine, as each file arrives.
    if (flags.dryRun)
        for (const TreeFile& f : plan.moves)
            Say(context, flags, std::string(up ? "send " : "fetch ") + source(f.relative) + " (" +
                                    FormatBytes(f.size) + ") to " + target(f.relative));
    int rc = 0;
    if (flags.dryRun) {
        rc = ReportDryRunRefusals(plan.refused, up ? "nothing was sent" : "nothing was fetched");
    } else if (!plan.moves.empty() || !plan.refused.empty() || !plan.folders.empty()) {
        // The engine names the refused entries with its other failures.
        rc = Move(context, s, flags, plan, up, local, remote);
        if (rc == kExitInterrupted || rc == kExitUsage) return rc;
    }
    if (rc == 0) {
        t.sent += static_cast<int>(plan.moves.size());
        for (const TreeFile& f : plan.moves) t.bytes += std::max<int64_t>(f.size, 0);
    }
    if (!flags.remove) return rc;
    const bool failed = rc != 0 || !plan.refused.empty();
    if (!MayRemove(flags, plan, up ? local : ToUtf8(remote), failed)) return rc != 0 ? rc : 1;
    for (const SyncPlan::Removal& r : plan.removals) {
        Say(context, flags, std::string(r.folder ? "remove folder " : "delete ") + target(r.relative));
        if (flags.dryRun) {
            ++t.deleted;
            continue;
        }
        if (removeOne(r))
            ++t.deleted;
        else
            ++t.failed;
    }
    return rc;
}

int Up(Context& context, const SyncFlags& flags, const std::string& local, const std::wstring& remote, Tally& t) {
    std::vector<LocalFile> files;
    std::vector<std::string> folders;
    UploadTree tree;
    if (!WalkUploadTree(local, &files, &folders, tree, &flags.filter)) {
        ReportError(OneLine(local) + ": no such local folder, or it cannot be read");
        return 1;
    }
    if (RefuseOutwardLinks(local, tree,
                           "nothing was sent; sync sends no link that leads outside the folder "
                           "(put -r --follow-links sends what they lead to)"))
        return 1;
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    const Connection& c = s->connection();
    bool exists = false;
    Destinations made(flags.dryRun, context.verbose);
    if (!made.Remote(s->calls(), remote, &exists)) return 1;
    std::vector<RemoteEntry> remoteFiles;
    std::vector<std::wstring> remoteFolders, remoteHidden;
    if (exists && !WalkRemoteTree(*s, remote, remoteFiles, remoteFolders, 1, &flags.filter, &remoteHidden)) return 1;
    std::map<std::string, RemoteEntry> there;
    for (const RemoteEntry& e : remoteFiles) there[ToLocalRelative(e.path)] = e;

    SyncRecord record(SyncKey(c, local, remote));
    std::map<std::string, SyncedFile> before = record.Load(), after;

    SyncPlan plan;
    plan.refused = tree.refused;
    plan.sourceEmpty = files.empty() && folders.empty() && tree.refused.empty();
    std::set<std::string> thereFolders;
    for (const std::wstring& f : remoteFolders) thereFolders.insert(ToLocalRelative(f));
    for (const std::string& folder : folders)
        if (!thereFolders.count(folder)) {
            Say(context, flags, "make folder " + OneLine(ToUtf8(RemoteJoin(remote, ToRemoteRelative(folder)))));
            plan.folders.push_back(folder);
        }
    std::set<std::string> present, presentFolders(folders.begin(), folders.end());
    std::set<std::wstring> touchedFolders;
    std::set<std::string> sameContent;
    if (flags.checksum) {
        std::vector<std::pair<std::string, ContentPair>> candidates;
        for (const LocalFile& f : files) {
            auto it = there.find(f.relative);
            if (it != there.end() && it->second.size == f.size)
                candidates.push_back({f.relative, {local + "/" + f.relative, RemoteJoin(remote, it->second.path), f.size}});
        }
        if (!SameContents(*s, flags, candidates, sameContent)) return 1;
    }
    for (const LocalFile& f : files) {
        present.insert(f.relative);
        auto it = there.find(f.relative);
        bool same = false;
        if (it != there.end()) {
            auto rec = before.find(f.relative);
            if (flags.checksum)
                same = sameContent.count(f.relative) > 0;
            else if (rec != before.end())
                same = rec->second.localSize == f.size && rec->second.localModified == f.modified &&
                       rec->second.remoteSize == it->second.size && rec->second.remoteModified == it->second.modified;
            else
                // Nothing recorded: the listing says it, a copy of that size
                // made after the local file last changed.
                same = it->second.size == f.size && it->second.modified >= f.modified;
            if (same) after[f.relative] = {f.size, f.modified, it->second.size, it->second.modified};
        }
        if (same) {
            ++t.unchanged;
            continue;
        }
        plan.moves.push_back({f.relative, f.size, f.modifiedNs, f.changedNs});
        touchedFolders.insert(RemoteParent(RemoteJoin(remote, ToRemoteRelative(f.relative))));
    }
    std::vector<std::string> targetFiles, targetFolders;
    for (const auto& [relative, entry] : there) targetFiles.push_back(relative);
    targetFolders.assign(thereFolders.begin(), thereFolders.end());
    std::vector<std::string> hiddenThere;
    for (const std::wstring& h : remoteHidden) hiddenThere.push_back(ToLocalRelative(h));
    KeepHolders(hiddenThere, presentFolders);
    PlanRemovals(present, presentFolders, targetFiles, targetFolders, plan);

    auto removeOne = [&](const SyncPlan::Removal& r) {
        const ServerCalls calls = s->calls();
        const std::wstring path = RemoteJoin(remote, ToRemoteRelative(r.relative));
        const int rc = r.folder ? calls.RemoveFolder(path) : calls.DeleteFile(path);
        if (rc != 0) LibraryFailure(calls.client());
        return rc == 0;
    };
    const int rc = Carry(context, *s, flags, plan, true, local, remote, removeOne, t);
    if (rc == kExitInterrupted || rc == kExitUsage || flags.dryRun) return rc;
    if (rc == 0)
        for (const TreeFile& f : plan.moves) after[f.relative] = {f.size, f.modifiedNs / 1000000000, -1, -1};
    // What the server now lists for what was sent, for the next run.
    for (const std::wstring& folder : touchedFolders) {
        std::vector<RemoteEntry> entries;
        if (!s->calls().ListFolder(folder, Want::Files, entries)) continue;
        for (const RemoteEntry& e : entries) {
            std::wstring full = e.path;
            std::wstring relative = full.substr(std::min(full.size(), RemoteJoin(remote, L"").size()));
            auto it = after.find(ToLocalRelative(relative));
            if (it != after.end() && it->second.remoteSize < 0) {
                it->second.remoteSize = e.size;
                it->second.remoteModified = e.modified;
            }
        }
    }
    if (!record.Save(after)) ReportError("cannot write the sync record " + record.path());
    return rc;
}

int Down(Context& context, const SyncFlags& flags, const std::wstring& remote, const std::string& local, Tally& t) {
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    std::vector<RemoteEntry> remoteFiles;
    std::vector<std::wstring> remoteFolders;
    if (!WalkRemoteTree(*s, remote, remoteFiles, remoteFolders, 1, &flags.filter)) return 1;
    std::vector<LocalFile> files;
    std::vector<std::string> folders;
    UploadTree tree;
    bool exists = false;
    Destinations made(flags.dryRun, context.verbose);
    if (!made.Local(local, &exists)) return 1;
    if (exists) {
        if (!WalkUploadTree(local, &files, &folders, tree, &flags.filter)) {
            ReportError(OneLine(local) + ": not a folder, or it cannot be read");
            return 1;
        }
        // What is fetched through such a link would land outside the
        // folder, and --delete would remove what lies there.
        if (RefuseOutwardLinks(local, tree, kTargetLinksRefused))
            return 1;
        if (!CheckWritable(local)) return 1;
    }
    SyncPlan plan;
    // A target folder that cannot be read holds what is not known: the run
    // fails, and nothing is removed. The target's other refusals (names
    // the server could not take, files it could not read) do not matter
    // for what is fetched.
    plan.refused = tree.unreadFolders;
    plan.sourceEmpty = remoteFiles.empty() && remoteFolders.empty();
    std::map<std::string, LocalFile> here;
    for (const LocalFile& f : files) here[f.relative] = f;
    std::set<std::string> hereFolders(folders.begin(), folders.end());
    std::set<std::string> present, presentFolders;
    for (const std::wstring& folder : remoteFolders) {
        std::string relative = ToLocalRelative(folder);
        presentFolders.insert(relative);
        if (hereFolders.count(relative)) continue;
        plan.folders.push_back(relative);
        Say(context, flags, "make folder " + OneLine(local + "/" + relative));
    }
    std::set<std::string> sameContent;
    if (flags.checksum) {
        std::vector<std::pair<std::string, ContentPair>> candidates;
        for (const RemoteEntry& e : remoteFiles) {
            const std::string relative = ToLocalRelative(e.path);
            auto it = here.find(relative);
            if (it != here.end() && it->second.size == e.size)
                candidates.push_back({relative, {local + "/" + relative, RemoteJoin(remote, e.path), e.size}});
        }
        if (!SameContents(*s, flags, candidates, sameContent)) return 1;
    }
    for (const RemoteEntry& e : remoteFiles) {
        std::string relative = ToLocalRelative(e.path);
        present.insert(relative);
        auto it = here.find(relative);
        // velk gives each fetched file the server's time, so equal size
        // and time mean the same file.
        const bool same = flags.checksum ? sameContent.count(relative) > 0
                                         : it != here.end() && it->second.size == e.size &&
                                               it->second.modified == e.modified;
        if (same) {
            ++t.unchanged;
            continue;
        }
        plan.moves.push_back({relative, e.size, e.modified >= 0 ? e.modified * 1000000000 : -1});
    }
    // The staging file of an earlier, unfinished download of a file the
    // server has is the download's to resume and rename, not the target's
    // own file to remove.
    std::set<std::string> staging;
    for (const std::string& relative : present) {
        const std::string parent = ParentOf(relative);
        const std::string leaf = parent.empty() ? relative : relative.substr(parent.size() + 1);
        staging.insert((parent.empty() ? "" : parent + "/") + StagingName(leaf));
    }
    std::vector<std::string> targetFiles;
    for (const LocalFile& f : files)
        if (!staging.count(f.relative)) targetFiles.push_back(f.relative);
    KeepHolders(tree.hidden, presentFolders);
    PlanRemovals(present, presentFolders, targetFiles, folders, plan);

    auto removeOne = [&](const SyncPlan::Removal& r) {
        const std::string path = local + "/" + r.relative;
        std::error_code error;
        if (r.folder)
            std::filesystem::remove_all(path, error);
        else if (unlink(path.c_str()) != 0)
            error = std::error_code(errno, std::generic_category());
        if (error) ReportError(OneLine(path) + ": cannot remove it (" + error.message() + ")");
        return !error;
    };
    return Carry(context, *s, flags, plan, false, local, remote, removeOne, t);
}

}  // namespace

void AddSyncCommand(CLI::App& app, Context& context) {
    auto flags = std::make_shared<SyncFlags>();
    CLI::App* sync = app.add_subcommand("sync", "Make a remote folder match a local one, or the other way round");
    sync->add_option("source", flags->from, "The folder to copy from: local, or remote (D:/...)")->required();
    sync->add_option("target", flags->to, "The folder made to match it: remote, or local")->required();
    sync->add_flag("--delete", flags->remove,
                   "Also remove what the source no longer has (only after every file moved; never for an "
                   "empty source unless --max-delete allows it)");
    sync->add_option("--max-delete", flags->maxDelete,
                     "--delete removes at most N entries; with more, it removes nothing and fails")
        ->check(CLI::Range(0, 1 << 30));
    sync->add_flag("-n,--dry-run", flags->dryRun, "Print what would be done, and do nothing");
    sync->add_flag("-c,--checksum", flags->checksum,
                   "Decide what to send by contents (hashed here and on the server), not by size and time");
    sync->add_option("-j,--jobs", flags->jobs,
                     "Move files over N data connections at once (default: the CPU count, at most 8)")
        ->check(CLI::Range(1, 64));
    sync->add_option("--retries", flags->retries,
                     "Try a file again up to N times when the connection breaks or times out")
        ->check(CLI::Range(0, 1000));
    sync->add_option("--retry-wait", flags->retryWait, "Seconds before the first retry; the pause doubles with every try")
        ->check(CLI::Range(0.0, 3600.0));
    AddFilterOptions(sync, flags->filters);
    sync->footer(
        "\nThe target is the folder itself (not a folder inside it), made when missing with the folders\n"
        "on its way. Only new and changed files move:\n"
        "changed means another size or modification time. Sending, velk records what it sent and what\n"
        "the server listed for it ($XDG_STATE_HOME/velk/*.sync); fetching, it gives each file the\n"
        "server's time. Names beginning with a dot are synced too. A file that fails makes sync exit 23\n"
        "with the file named, and --delete then removes nothing. With --checksum, changed means other\n"
        "contents: each file of the same size on both sides is hashed (SHA-256) here and on the server.\n"
        "\nExamples:\n  velk sync ~/photos D:/backup/photos\n  velk sync --delete D:/backup/photos ~/photos\n"
        "  velk sync --dry-run ~/photos D:/backup/photos\n"
        "  velk sync --delete --exclude '*.tmp' ~/photos D:/backup/photos\n" + std::string(kFilterHelp));
    sync->add_flag("--json", context.json, kJsonFlagHelp);
    sync->callback([&context, flags] {
        context.run = [&context, flags] {
            bool fromRemote = LooksRemote(flags->from), toRemote = LooksRemote(flags->to);
            if (fromRemote == toRemote) {
                ReportError("sync copies between a local and a remote folder: one of them must be a remote "
                            "path such as D:/backup");
                return kExitUsage;
            }
            flags->filter = PathFilter();
            if (!BuildFilter(flags->filters, flags->filter)) return kExitUsage;
            Tally t;
            auto start = std::chrono::steady_clock::now();
            int rc = 0;
            std::wstring remote;
            if (!RemotePath(context, fromRemote ? flags->from : flags->to, remote)) return kExitUsage;
            remote = NormaliseRemote(remote);
            std::string local = AbsolutePath(fromRemote ? flags->to : flags->from);
            rc = toRemote ? Up(context, *flags, local, remote, t) : Down(context, *flags, remote, local, t);
            // A failure was said where it happened; no summary follows it.
            if (rc != 0) return rc;
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!context.quiet || flags->dryRun) {
                std::string line = std::string(flags->dryRun ? "dry run: would " : "sync: ") +
                                   (flags->dryRun ? (toRemote ? "send " : "fetch ") : (toRemote ? "sent " : "fetched ")) + std::to_string(t.sent) +
                                   (t.sent == 1 ? " file" : " files") + " (" + FormatBytes(t.bytes) + ")";
                if (flags->remove) line += ", " + std::string(flags->dryRun ? "remove " : "removed ") + std::to_string(t.deleted);
                line += ", " + std::to_string(t.unchanged) + " unchanged";
                if (!flags->dryRun) line += ", in " + FormatDuration(seconds);
                Print(line + "\n");
            }
            if (t.failed > 0) {
                ReportError(std::to_string(t.failed) + (t.failed == 1 ? " entry" : " entries") +
                            " could not be removed");
                return 1;
            }
            return 0;
        };
        context.run = [&context, body = std::move(context.run)] {
            return RunReported(context.json, context.report, "sync", body);
        };
    });
}

}  // namespace velk_cli
