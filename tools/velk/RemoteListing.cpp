/*
 * Lists remote folders through the library client and builds pattern expansion and tree walks on
 * top of that. ListRemoteFolder makes one request for folders, one for files or both, and Take
 * turns each answer into entries with full paths. ExpandRemote filters one such listing, while
 * WalkRemoteTree repeats it for each folder it finds. Failures are reported where they occur, so
 * callers only pass the false on.
 */
#include "RemoteListing.h"

#include <algorithm>

#include "CommandContext.h"
#include "Messages.h"
#include "RemoteNames.h"
#include "VELK_Cmd.h"
#include "WideText.h"

namespace velk_cli {

namespace {

bool Take(VELK::CVELK_Cmd& client, const std::wstring& folder, const std::wstring& answer, bool folders,
          std::vector<RemoteEntry>& out) {
    // An empty answer has two meanings: with an error number it is a failure, without one the
    // folder simply has no such entries. The number must be read before the client makes another
    // call.
    if (answer.empty()) {
        if (client.GetErrorNumber() != 0) {
            LibraryFailure(client);
            return false;
        }
        return true;
    }
    std::optional<std::vector<ListingEntry>> entries = ParseListing(ToUtf8(answer));
    if (!entries) {
        ReportError("the server's answer for " + OneLine(folder) + " is not a listing");
        return false;
    }
    for (const ListingEntry& e : *entries) {
        RemoteEntry entry;
        entry.path = RemoteJoin(folder, FromUtf8(e.name));
        entry.folder = folders;
        entry.size = e.size;
        entry.modified = e.modifiedEpoch;
        out.push_back(entry);
    }
    return true;
}

}  // namespace

// Folders come before files in out. If the second request fails, the folders from the first are
// already in out, so its content counts only when the result is true.
bool ListRemoteFolder(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& folder, Want want,
                      std::vector<RemoteEntry>& out) {
    if (want != Want::Files &&
        !Take(client, folder, client.dir(c.server, c.port, c.user, c.password, folder), true, out))
        return false;
    if (want != Want::Folders &&
        !Take(client, folder, client.listFile(c.server, c.port, c.user, c.password, folder), false, out))
        return false;
    NoteAnswer();
    return true;
}

bool ExpandRemote(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& path, Want want,
                  std::vector<RemoteEntry>& out) {
    std::wstring leaf = RemoteLeaf(path);
    if (!HasPattern(leaf)) {
        // A plain path is passed on without asking the server, so a path that does not exist is
        // not noticed here.
        RemoteEntry entry;
        entry.path = path;
        out.push_back(entry);
        return true;
    }
    std::wstring folder = RemoteParent(path);
    if (HasPattern(folder)) {
        ReportError("patterns work in the last part of a path only: " + OneLine(path));
        return false;
    }
    // Collected apart from out, so a failed listing or a pattern without a match leaves the
    // caller's earlier results as they were.
    std::vector<RemoteEntry> entries;
    if (!ListRemoteFolder(client, c, folder, want, entries)) return false;
    std::vector<RemoteEntry> matched;
    for (const RemoteEntry& e : entries)
        if (MatchPattern(leaf, RemoteLeaf(e.path))) matched.push_back(e);
    if (matched.empty()) {
        const char* what = want == Want::Files ? "file" : want == Want::Folders ? "folder" : "entry";
        ReportError(OneLine(path) + ": no " + what + " matches");
        return false;
    }
    // Only the new matches are sorted; what out already held keeps its place in front of them.
    std::sort(matched.begin(), matched.end(),
              [](const RemoteEntry& a, const RemoteEntry& b) { return a.path < b.path; });
    out.insert(out.end(), matched.begin(), matched.end());
    return true;
}

bool WalkRemoteTree(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& folder,
                    std::vector<RemoteEntry>& files, std::vector<std::wstring>& folders) {
    // Paths relative to folder that are still to be listed, with the empty one standing for folder
    // itself. A stack instead of recursion keeps deep trees off the call stack.
    std::vector<std::wstring> pending = {L""};
    while (!pending.empty()) {
        std::wstring relative = pending.back();
        pending.pop_back();
        std::vector<RemoteEntry> entries;
        if (!ListRemoteFolder(client, c, relative.empty() ? folder : RemoteJoin(folder, relative), Want::Both,
                              entries))
            return false;
        for (RemoteEntry& e : entries) {
            std::wstring name = RemoteLeaf(e.path);
            // An empty name directly below folder would give an empty child, which means folder
            // itself, and the walk would start over.
            if (name.empty()) continue;
            std::wstring child = relative.empty() ? name : relative + L"\\" + name;
            if (e.folder) {
                // A folder is recorded before it is listed, so "a" stands before "a\b" and the
                // list can be used in order to create the folders.
                folders.push_back(child);
                pending.push_back(child);
            } else {
                e.path = child;
                files.push_back(e);
            }
        }
    }
    return true;
}

}  // namespace velk_cli
