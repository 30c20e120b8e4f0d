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
#include <map>
#include <set>

#include "ClientConfig.h"
#include "CommandContext.h"
#include "LocalTree.h"
#include "Messages.h"
#include "RemoteListing.h"
#include "RemoteNames.h"
#include "SyncRecord.h"
#include "Transfers.h"
#include "Units.h"
#include "VELK_Cmd.h"
#include "WideText.h"
#include "xml/XmlEscape.h"

namespace velk_cli {

namespace {

// CLI11 fills this while it parses the command line, and it is read later, when context.run is
// called; that is why AddSyncCommand holds it in a shared_ptr. Which of from and to is the remote
// side is not stored here: LooksRemote decides it from the text.
struct SyncFlags {
    bool remove = false;
    bool dryRun = false;
    std::string from;
    std::string to;
};

// The counts behind the closing line of a sync. Up and Down add to one that the caller owns. In a
// dry run, sent, bytes and deleted count what would have been done. A failed entry is counted and
// the run goes on; the caller turns a count above 0 into exit code 1.
struct Tally {
    int sent = 0;
    int64_t bytes = 0;
    int deleted = 0;
    int unchanged = 0;
    int failed = 0;
};

// Without a server prefix, the text must start with a letter, a colon and a separator: "D:/" and
// "D:\x" pass this test, "D:" and "D:x" do not. A local folder that is really named like a drive
// can be written "./D:/x", which does not pass it either.
bool LooksRemote(const std::string& text) {
    std::string name, rest;
    if (SplitServerPrefix(text, name, rest)) return true;
    // The length is checked first, so that indexes 1 and 2 exist. The cast is needed because
    // isalpha is undefined for negative values, which a plain char holding a UTF-8 byte can have.
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
           (text[2] == '/' || text[2] == '\\');
}

// Gives a local relative path the separators of the remote listing, "a/b.txt" becoming "a\b.txt",
// so that paths of both sides can be looked up in the same maps and sets.
std::wstring ToRemoteRelative(const std::string& relative) {
    std::wstring out = FromUtf8(relative);
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

// The separators are replaced after the conversion to UTF-8, where a backslash byte cannot be part
// of a longer character, so going byte by byte is enough.
std::string ToLocalRelative(const std::wstring& relative) {
    std::string out = ToUtf8(relative);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Whether the remote folder exists (its parent lists it as a folder).
bool RemoteFolderExists(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& folder, bool& exists) {
    // The return value tells whether the question could be answered, and exists holds the answer.
    // After a failed listing both are false, so a caller must test the return value first, or it
    // would take an unreadable parent for a missing folder.
    exists = false;
    std::wstring parent = RemoteParent(folder);
    if (parent.empty() || parent == folder) {
        exists = true;  // a disk's root
        return true;
    }
    std::vector<RemoteEntry> entries;
    if (!ListRemoteFolder(client, c, parent, Want::Folders, entries)) return false;
    std::wstring leaf = RemoteLeaf(folder);
    for (const RemoteEntry& e : entries)
        if (RemoteLeaf(e.path) == leaf) exists = true;
    return true;
}

// Progress is quiet because sync reports through Say and the Tally. A stop (130) is handed back
// before the check of the client, so no new connection is made for a run that is ending.
int Transfer(Context& context, Session& s, TransferRequest& request) {
    request.mode = ProgressMode::Quiet;
    int rc = RunTransfer(s.client, s.connection, request);
    // A stopped transfer released the object; the next one needs a new one.
    if (rc == 130) return rc;
    if (!s.client.alive()) {
        Session* again = nullptr;
        Connect(context, again);
    }
    return rc;
}

// Joins what makes a pair of folders the same pair, one part per line; SyncRecord hashes the text
// for its file name and compares it whole when loading. A change to the server, port, user or
// either path therefore starts with an empty record. Changing this layout makes the existing
// records unusable.
std::string SyncKey(const Connection& c, const std::string& local, const std::wstring& remote) {
    return "sync\n" + c.serverText + "\n" + std::to_string(c.port) + "\n" + c.userText + "\n" + local + "\n" +
           ToUtf8(remote);
}

// The caller passes a phrase in the infinitive, so that it reads well both ways: "send a.txt" with
// verbose output, "would send a.txt" in a dry run. In a run with neither, nothing is printed.
void Say(const Context& context, const SyncFlags& flags, const std::string& what) {
    if (flags.dryRun || context.verbose) Print((flags.dryRun ? "would " : "") + what + "\n");
}

// Walks both trees, makes missing folders, sends files that differ, removes extras if asked, and
// finally lists the touched folders again to complete the record. Trouble before that work starts
// returns at once; a failure of one file or folder only raises t.failed and still ends in 0, so
// the caller must look at the tally too. A stop returns 130 before record.Save, which leaves the
// record on disk as the previous run wrote it.
int Up(Context& context, const SyncFlags& flags, const std::string& local, const std::wstring& remote, Tally& t) {
    std::vector<LocalFile> files;
    std::vector<std::string> folders;
    UploadTree tree;
    if (!WalkUploadTree(local, &files, &folders, tree)) {
        ReportError(OneLine(local) + ": no such local folder, or it cannot be read");
        return 1;
    }
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    VELK::CVELK_Cmd& client = *s->client;
    const Connection& c = s->connection;
    bool exists = false;
    if (!RemoteFolderExists(client, c, remote, exists)) return 1;
    std::vector<RemoteEntry> remoteFiles;
    std::vector<std::wstring> remoteFolders;
    // When the remote folder does not exist there is nothing to walk: both lists stay empty, so
    // every local file counts as new and --delete finds nothing to remove.
    if (exists && !WalkRemoteTree(client, c, remote, remoteFiles, remoteFolders)) return 1;
    std::map<std::wstring, RemoteEntry> there;
    for (const RemoteEntry& e : remoteFiles) there[e.path] = e;
    std::set<std::wstring> thereFolders(remoteFolders.begin(), remoteFolders.end());

    SyncRecord record(SyncKey(c, local, remote));
    // before is what the last run recorded and is only read. after is built up from nothing, so
    // files that have gone or failed this time drop out of the record.
    std::map<std::string, SyncedFile> before = record.Load(), after;

    if (!exists) {
        Say(context, flags, "make folder " + OneLine(ToUtf8(remote)));
        // The path becomes an XML attribute value here, so characters such as & and < have to be
        // escaped.
        std::wstring tree = L"<FolderArgument name=\"" + RADOZEZ::XmlEscaped(remote) + L"\"/>";
        if (!flags.dryRun && client.mk(c.server, c.port, c.user, c.password, tree, true) != 0)
            return LibraryFailure(client);
    }
    // Folders are made before any file is sent, which also brings over the empty ones. A folder
    // that fails is counted, and the rest are still tried.
    for (const std::string& folder : folders) {
        std::wstring path = RemoteJoin(remote, ToRemoteRelative(folder));
        if (thereFolders.count(ToRemoteRelative(folder))) continue;
        Say(context, flags, "make folder " + OneLine(ToUtf8(path)));
        if (!flags.dryRun && client.mk(c.server, c.port, c.user, c.password, path, false) != 0) {
            LibraryFailure(client);
            ++t.failed;
        }
    }
    std::set<std::wstring> touchedFolders;
    // Holds each local file, also those whose sending fails later, so that --delete does not take
    // the older remote copy of a file that still exists here.
    std::set<std::wstring> present;
    for (const LocalFile& f : files) {
        std::wstring relative = ToRemoteRelative(f.relative);
        present.insert(relative);
        auto it = there.find(relative);
        bool same = false;
        // With a record, all four values must match. Say 10 bytes of time 1000 were sent and the
        // server listed 10 bytes of time 1500: a listing that now shows 1600 means the remote copy
        // was altered, and the file goes again. Without a record, equal sizes and 1500 >= 1000
        // pass as the same, while a remote time of 900 does not.
        if (it != there.end()) {
            auto rec = before.find(f.relative);
            if (rec != before.end())
                same = rec->second.localSize == f.size && rec->second.localModified == f.modified &&
                       rec->second.remoteSize == it->second.size && rec->second.remoteModified == it->second.modified;
            else
                // Nothing recorded: the listing says it, a copy of that size
                // made after the local file last changed.
                same = it->second.size == f.size && it->second.modified >= f.modified;
            // A file accepted from the listing alone gets its record here, so the next run can use
            // the stricter comparison.
            if (same) after[f.relative] = {f.size, f.modified, it->second.size, it->second.modified};
        }
        if (same) {
            ++t.unchanged;
            continue;
        }
        std::wstring target = RemoteJoin(remote, relative);
        Say(context, flags, "send " + OneLine(local + "/" + f.relative) + " (" + FormatBytes(f.size) + ") to " +
                                OneLine(ToUtf8(target)));
        // A dry run counts the file as sent but leaves after and touchedFolders alone; neither is
        // used once the function returns early below.
        if (flags.dryRun) {
            ++t.sent;
            t.bytes += f.size;
            continue;
        }
        TransferRequest request;
        request.kind = TransferKind::PutFile;
        request.local = FromUtf8(local + "/" + f.relative);
        request.remote = target;
        request.remoteText = ToUtf8(target);
        request.label = f.relative;
        request.knownTotal = f.size;
        request.resumeKeyLocal = local + "/" + f.relative;
        int rc = Transfer(context, *s, request);
        if (rc == 130) return rc;
        if (rc != 0) {
            ++t.failed;
            continue;
        }
        ++t.sent;
        t.bytes += f.size;
        // The server sets its own time on an upload, so the remote values are not known yet. The
        // -1 marks them as open until the listing at the end. If that listing fails they are saved
        // as -1, match no listed size of 0 or more, and the file is sent again next time.
        after[f.relative] = {f.size, f.modified, -1, -1};
        // A set, so that a folder is listed once however many files went into it: 100 files sent
        // to one folder cost one listing.
        touchedFolders.insert(RemoteParent(target));
    }
    if (flags.remove) {
        using Removal = int (VELK::CVELK_Cmd::*)(const std::wstring&, int, const std::wstring&,
                                                 const std::wstring&, const std::wstring&);
        // delFile and rm have the same signature, so a pointer to the member function lets both
        // share the message, the dry run check and the counting. A folder removed as a whole adds
        // 1 to deleted, whatever it held.
        auto removeRemote = [&](const char* what, const std::wstring& path, Removal removal) {
            Say(context, flags, what + OneLine(ToUtf8(path)));
            if (!flags.dryRun && (client.*removal)(c.server, c.port, c.user, c.password, path) != 0) {
                LibraryFailure(client);
                ++t.failed;
                return;
            }
            ++t.deleted;
        };
        for (const RemoteEntry& e : remoteFiles) {
            if (present.count(e.path)) continue;
            // Inside a folder that goes as a whole: rm takes it.
            std::wstring path = RemoteJoin(remote, e.path);
            std::string localRelative = ToLocalRelative(e.path);
            // The parent is the part before the last slash, "old/x" for "old/x/a.txt", and empty
            // for a file directly in the synced folder. An empty parent is not skipped below,
            // because the synced folder itself is not removed.
            std::string parent = localRelative.substr(0, localRelative.find_last_of('/') == std::string::npos
                                                             ? 0
                                                             : localRelative.find_last_of('/'));
            if (!parent.empty() && std::find(folders.begin(), folders.end(), parent) == folders.end()) continue;
            removeRemote("delete ", path, &VELK::CVELK_Cmd::delFile);
        }
        // Take remote folders old, old\x, keep and keep\y with only keep on the local side. old
        // has no parent and is gone, so it is listed; old\x is passed over because its parent is
        // gone too; keep\y is listed because keep stays. rm is then called for old and keep\y.
        std::set<std::string> localFolders(folders.begin(), folders.end());
        std::vector<std::wstring> gone;
        for (const std::wstring& folder : remoteFolders) {
            if (localFolders.count(ToLocalRelative(folder))) continue;
            // Only the topmost folder of a removed branch.
            std::wstring parent = folder.find(L'\\') == std::wstring::npos ? L"" : folder.substr(0, folder.rfind(L'\\'));
            if (!parent.empty() && !localFolders.count(ToLocalRelative(parent))) continue;
            gone.push_back(folder);
        }
        for (const std::wstring& folder : gone) {
            std::wstring path = RemoteJoin(remote, folder);
            removeRemote("remove folder ", path, &VELK::CVELK_Cmd::rm);
        }
    }
    // Nothing was sent, so there is nothing to list again, and the record must not be replaced by
    // a run that changed nothing.
    if (flags.dryRun) return 0;
    // What the server now lists for what was sent, for the next run.
    for (const std::wstring& folder : touchedFolders) {
        std::vector<RemoteEntry> entries;
        if (!ListRemoteFolder(*s->client, c, folder, Want::Files, entries)) continue;
        for (const RemoteEntry& e : entries) {
            std::wstring full = e.path;
            // This listing gives full paths, while after is keyed by paths relative to the synced
            // folder, so the folder's prefix is cut off. std::min keeps substr from throwing
            // should a path be shorter than the prefix.
            std::wstring relative = full.substr(std::min(full.size(), RemoteJoin(remote, L"").size()));
            auto it = after.find(ToLocalRelative(relative));
            // Only files sent in this run still have a negative size. Unchanged ones keep the
            // values they were compared with.
            if (it != after.end() && it->second.remoteSize < 0) {
                it->second.remoteSize = e.size;
                it->second.remoteModified = e.modified;
            }
        }
    }
    // A record that cannot be written is reported but does not fail the sync, since the files have
    // arrived; the next run then works from whatever record is there, or from the listing.
    if (!record.Save(after)) ReportError("cannot write the sync record " + record.path());
    return 0;
}

// Needs no SyncRecord, unlike Up: a fetched file carries the server's time, so the local tree
// itself shows what is current. Return codes follow Up, with single failures in t.failed.
int Down(Context& context, const SyncFlags& flags, const std::wstring& remote, const std::string& local, Tally& t) {
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    const Connection& c = s->connection;
    std::vector<RemoteEntry> remoteFiles;
    std::vector<std::wstring> remoteFolders;
    if (!WalkRemoteTree(*s->client, c, remote, remoteFiles, remoteFolders)) return 1;
    std::vector<LocalFile> files;
    std::vector<std::string> folders;
    UploadTree tree;
    // For a missing folder the walk is skipped and files and folders stay empty, so a dry run
    // lists the whole remote tree as to be fetched without creating anything.
    if (!std::filesystem::exists(local)) {
        Say(context, flags, "make folder " + OneLine(local));
        std::error_code error;
        if (!flags.dryRun && !std::filesystem::create_directories(local, error)) {
            ReportError(OneLine(local) + ": " + error.message());
            return 1;
        }
    } else if (!WalkUploadTree(local, &files, &folders, tree)) {
        ReportError(OneLine(local) + ": not a folder, or it cannot be read");
        return 1;
    }
    std::map<std::string, LocalFile> here;
    for (const LocalFile& f : files) here[f.relative] = f;
    std::set<std::string> hereFolders(folders.begin(), folders.end());
    // Made before the fetches, because a file is fetched into a folder that is named separately
    // from it. Empty remote folders get their local copy here too.
    for (const std::wstring& folder : remoteFolders) {
        std::string relative = ToLocalRelative(folder);
        if (hereFolders.count(relative)) continue;
        Say(context, flags, "make folder " + OneLine(local + "/" + relative));
        std::error_code error;
        if (!flags.dryRun) std::filesystem::create_directories(local + "/" + relative, error);
    }
    std::set<std::string> present;
    for (const RemoteEntry& e : remoteFiles) {
        std::string relative = ToLocalRelative(e.path);
        present.insert(relative);
        auto it = here.find(relative);
        // velk gives each fetched file the server's time, so equal size
        // and time mean the same file.
        if (it != here.end() && it->second.size == e.size && it->second.modified == e.modified) {
            ++t.unchanged;
            continue;
        }
        std::wstring source = RemoteJoin(remote, e.path);
        std::string target = local + "/" + relative;
        Say(context, flags, "fetch " + OneLine(ToUtf8(source)) + " (" + FormatBytes(e.size) + ") to " + OneLine(target));
        if (flags.dryRun) {
            ++t.sent;
            // A size the listing could not give may be negative, and must not lower the sum.
            t.bytes += std::max<int64_t>(e.size, 0);
            continue;
        }
        // target was joined with a slash, so one is found. "/home/u/p/a/b.txt" splits into the
        // folder "/home/u/p/a" and the name "b.txt", which the request takes separately.
        size_t cut = target.find_last_of('/');
        TransferRequest request;
        request.kind = TransferKind::GetFile;
        request.remote = source;
        request.remoteText = ToUtf8(source);
        request.local = FromUtf8(target.substr(0, cut));
        request.localName = FromUtf8(target.substr(cut + 1));
        request.label = relative;
        request.resumeKeyLocal = target;
        request.localFileText = target;
        // The listed size and time go along with the request; the time given to the local file is
        // what the comparison above finds equal on the next run.
        request.remoteSize = e.size;
        request.remoteModified = e.modified;
        int rc = Transfer(context, *s, request);
        if (rc == 130) return rc;
        if (rc != 0) {
            ++t.failed;
            continue;
        }
        ++t.sent;
        t.bytes += std::max<int64_t>(e.size, 0);
    }
    if (flags.remove) {
        std::set<std::string> remoteFolderSet;
        for (const std::wstring& f : remoteFolders) remoteFolderSet.insert(ToLocalRelative(f));
        for (const LocalFile& f : files) {
            if (present.count(f.relative)) continue;
            Say(context, flags, "delete " + OneLine(local + "/" + f.relative));
            // Counted before the attempt so that a dry run counts as well, and taken back below if
            // unlink fails.
            ++t.deleted;
            if (!flags.dryRun && unlink((local + "/" + f.relative).c_str()) != 0) {
                ReportError(OneLine(local + "/" + f.relative) + ": " + std::strerror(errno));
                --t.deleted;
                ++t.failed;
            }
        }
        // Deepest first, so that a folder is empty of files when it goes.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            if (remoteFolderSet.count(*it)) continue;
            Say(context, flags, "remove folder " + OneLine(local + "/" + *it));
            std::error_code error;
            if (!flags.dryRun) std::filesystem::remove_all(local + "/" + *it, error);
        }
    }
    return 0;
}

}  // namespace

// Only registers the command. Parsing sets context.run, and the work happens when that is called.
// The lambdas hold flags by shared_ptr, which keeps it alive after this function returns; context
// is held by reference and must outlive them.
void AddSyncCommand(CLI::App& app, Context& context) {
    auto flags = std::make_shared<SyncFlags>();
    CLI::App* sync = app.add_subcommand("sync", "Make a remote folder match a local one, or the other way round");
    sync->add_option("source", flags->from, "The folder to copy from: local, or remote (D:/...)")->required();
    sync->add_option("target", flags->to, "The folder made to match it: remote, or local")->required();
    sync->add_flag("--delete", flags->remove, "Also remove what the source no longer has");
    sync->add_flag("-n,--dry-run", flags->dryRun, "Print what would be done, and do nothing");
    sync->footer(
        "\nThe target is the folder itself (not a folder inside it). Only new and changed files move:\n"
        "changed means another size or modification time. Sending, velk records what it sent and what\n"
        "the server listed for it ($XDG_STATE_HOME/velk/*.sync); fetching, it gives each file the\n"
        "server's time. Names beginning with a dot are left out, as put -r and get -r leave them.\n"
        "\nExamples:\n  velk sync ~/photos D:/backup/photos\n  velk sync --delete D:/backup/photos ~/photos\n"
        "  velk sync --dry-run ~/photos D:/backup/photos");
    sync->callback([&context, flags] {
        context.run = [&context, flags] {
            bool fromRemote = LooksRemote(flags->from), toRemote = LooksRemote(flags->to);
            // Two local paths and two remote ones are both refused, so from here on toRemote alone
            // tells the direction.
            if (fromRemote == toRemote) {
                ReportError("sync copies between a local and a remote folder: one of them must be a remote "
                            "path such as D:/backup");
                return 2;
            }
            Tally t;
            auto start = std::chrono::steady_clock::now();
            int rc = 0;
            std::wstring remote;
            if (!RemotePath(fromRemote ? flags->from : flags->to, remote)) return 2;
            remote = NormaliseRemote(remote);
            // Made absolute because it is part of the sync key: the same folder named from another
            // working directory must find the same record.
            std::string local = AbsolutePath(fromRemote ? flags->to : flags->from);
            rc = toRemote ? Up(context, *flags, local, remote, t) : Down(context, *flags, remote, local, t);
            // A stop or a usage error ends without a summary. A 1 goes on, so that the summary and
            // the count of failures are still printed.
            if (rc != 0 && rc != 1) return rc;
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A dry run prints its summary even with quiet set, since the printed text is its
            // whole result.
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
                ReportError(std::to_string(t.failed) + (t.failed == 1 ? " entry" : " entries") + " failed");
                return 1;
            }
            return rc;
        };
    });
}

}  // namespace velk_cli
