/*
 * Makes sure that a destination folder is there, on the server or locally, and creates the missing
 * folders above it too; a dry run only names them. Each side has a map from folder to whether it
 * was there beforehand, so a repeated request is answered without looking again. A folder made
 * here is kept as false, and later requests still learn that it was new. A failure is reported and
 * returned as false, without an entry for the requested folder.
 */
#include "commands/Destinations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "VELK_Cmd.h"
#include "commands/CommandContext.h"
#include "localtree/LocalTree.h"
#include "protocol/FolderTree.h"
#include "session/RemoteNames.h"
#include "session/ServerCalls.h"
#include "session/Session.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// "D:\" (as NormaliseRemote writes it), or no folder at all.
bool IsDiskRoot(const std::wstring& folder) { return folder.size() <= 3; }

}  // namespace

void Destinations::Say(const std::string& folder) const {
    if (dryRun_ || verbose_) Print(std::string(dryRun_ ? "would make folder " : "made folder ") + OneLine(folder) + "\n");
}

bool Destinations::Remote(const ServerCalls& calls, const std::wstring& path, bool* existed) {
    const std::wstring folder = NormaliseRemote(path);
    // Set early for the paths that find the folder; it means something only when the call returns
    // true.
    if (existed) *existed = true;
    if (auto known = remoteKnown_.find(folder); known != remoteKnown_.end()) {
        if (existed) *existed = known->second;
        return true;
    }
    // A folder that is there answers its own listing: one round trip.
    std::vector<RemoteEntry> entries;
    if (IsDiskRoot(folder) || calls.ListFolder(folder, Want::Folders, entries, true)) {
        remoteKnown_[folder] = true;
        return true;
    }
    // Down from the disk's root to the first folder that is missing.
    std::vector<std::wstring> chain;
    // Each parent goes in front, so D:\a\b gives D:\a and then D:\a\b; the root itself is left
    // out.
    for (std::wstring at = folder; !IsDiskRoot(at); at = NormaliseRemote(RemoteParent(at)))
        chain.insert(chain.begin(), at);
    std::vector<std::wstring> missing;
    for (const std::wstring& at : chain) {
        // Below the first missing folder nothing can exist, so the rest is added without asking
        // the server.
        if (!missing.empty()) {
            missing.push_back(at);
            continue;
        }
        const std::wstring parent = NormaliseRemote(RemoteParent(at));
        entries.clear();
        if (!calls.ListFolder(parent, Want::Both, entries)) return false;
        bool found = false;
        for (const RemoteEntry& e : entries) {
            if (RemoteLeaf(e.path) != RemoteLeaf(at)) continue;
            if (!e.folder) {
                ReportError(OneLine(ToUtf8(at)) + ": not a folder (a file of that name is there)");
                return false;
            }
            found = true;
        }
        if (!found) missing.push_back(at);
    }
    if (missing.empty()) {
        // Listed by its parent, yet its own listing failed: say that one.
        if (!calls.ListFolder(folder, Want::Folders, entries)) return false;
        remoteKnown_[folder] = true;
        return true;
    }
    if (existed) *existed = false;
    // One call makes the whole chain, so an error names the first missing folder, where the making
    // would begin.
    if (!dryRun_ && calls.MakeFolders(VELK::FolderTreeDocument(folder)) != 0) {
        ReportError(OneLine(ToUtf8(missing.front())) + ": cannot make the folder (" +
                    DescribeFailure(calls.client().GetLastError1(), calls.client().GetErrorNumber(),
                                    CurrentFailureContext()) +
                    ")");
        return false;
    }
    if (!dryRun_) NoteAnswer();
    for (const std::wstring& made : missing) {
        Say(ToUtf8(made));
        // Noted in a dry run too, so a folder shared by several requests is announced once.
        remoteKnown_[made] = false;
    }
    return true;
}

bool Destinations::Local(const std::string& path, bool* existed) {
    const std::string folder = AbsolutePath(path);
    if (existed) *existed = true;
    if (auto known = localKnown_.find(folder); known != localKnown_.end()) {
        if (existed) *existed = known->second;
        return true;
    }
    // Up to the nearest that is there; it must be a folder.
    std::vector<std::string> missing;
    // For /a/b/c with only /a there, missing becomes /a/b, /a/b/c, in the order in which mkdir
    // needs them.
    for (std::string at = folder;;) {
        struct stat st {};
        if (stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                ReportError(OneLine(at) + ": not a folder (a file of that name is there)");
                return false;
            }
            break;
        }
        // ENOTDIR: a file further up, named when the loop reaches it.
        if (errno != ENOENT && errno != ENOTDIR) {
            ReportError(OneLine(at) + ": " + std::strerror(errno));
            return false;
        }
        missing.insert(missing.begin(), at);
        const size_t cut = at.find_last_of('/');
        // A cut at 0 means that the parent is the root, which substr would turn into an empty
        // path.
        at = cut == 0 ? "/" : at.substr(0, cut);
    }
    if (!missing.empty() && existed) *existed = false;
    for (const std::string& at : missing) {
        // EEXIST is accepted if a folder is there now, as another process may have made it since
        // the stat. The umask narrows the mode 0777.
        if (!dryRun_ && mkdir(at.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectory(at))) {
            ReportError(OneLine(at) + ": cannot make the folder (" + std::strerror(errno) + ")");
            return false;
        }
        Say(at);
        localKnown_[at] = false;
    }
    // emplace leaves an existing entry alone, so a folder made just above keeps its false; only
    // one that was already there gets true.
    localKnown_.emplace(folder, true);
    return true;
}

}  // namespace velk_cli
