#include "session/RemoteListing.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "VELK_Cmd.h"
#include "filters/PathFilter.h"
#include "session/RemoteNames.h"
#include "session/Session.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

bool ExpandRemote(const ServerCalls& calls, const std::wstring& path, Want want,
                  std::vector<RemoteEntry>& out) {
    std::wstring leaf = RemoteLeaf(path);
    if (!HasPattern(leaf)) {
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
    std::vector<RemoteEntry> entries;
    if (!calls.ListFolder(folder, want, entries)) return false;
    std::vector<RemoteEntry> matched;
    std::vector<std::wstring> names;
    for (const RemoteEntry& e : entries) names.push_back(RemoteLeaf(e.path));
    for (size_t i : SelectByPattern(leaf, names)) matched.push_back(entries[i]);
    if (matched.empty()) {
        const char* what = want == Want::Files ? "file" : want == Want::Folders ? "folder" : "entry";
        ReportError(OneLine(path) + ": no " + what + " matches");
        return false;
    }
    std::sort(matched.begin(), matched.end(),
              [](const RemoteEntry& a, const RemoteEntry& b) { return a.path < b.path; });
    out.insert(out.end(), matched.begin(), matched.end());
    return true;
}

namespace {

using ListedFolders = std::map<std::wstring, std::optional<std::vector<RemoteEntry>>>;

// The whole tree from the server's tree listing, a page a round trip, as
// the entries of each folder (relative path, "" for the top) in the order
// its two listings give them: folders first, each kind in name order.
// False, with listed empty, when the server offers no tree listing or
// refused it: the caller then lists folder by folder, which reports the
// failure as it is.
bool ListWholeTree(const ServerCalls& calls, const std::wstring& folder, ListedFolders& listed, size_t& pages) {
    listed[L""].emplace();
    std::wstring after;
    for (;; ++pages) {
        std::wstring answer;
        std::optional<std::vector<ListingEntry>> page;
        if (calls.ListTree(folder, after, answer) != 0 || !(page = ParseListing(answer))) {
            listed.clear();
            return false;
        }
        const std::wstring before = std::move(after);
        after.clear();
        for (const ListingEntry& e : *page) {
            if (e.type == "more") {
                after = FromUtf8(e.path);
                continue;
            }
            // The parent is cut at the listing's own separator: a name may
            // hold a backslash.
            std::wstring relative = FromUtf8(e.path);
            const size_t cut = relative.rfind(L'/');
            std::wstring parent = cut == std::wstring::npos ? L"" : relative.substr(0, cut);
            std::replace(relative.begin(), relative.end(), L'/', L'\\');
            std::replace(parent.begin(), parent.end(), L'/', L'\\');
            RemoteEntry entry;
            entry.path = RemoteJoin(parent.empty() ? folder : RemoteJoin(folder, parent), FromUtf8(e.name));
            entry.folder = e.type == "folder";
            entry.size = e.size;
            entry.modified = e.modifiedEpoch;
            // An empty folder is listed too, so that the walk asks nothing of it.
            if (entry.folder) listed[relative].emplace();
            std::optional<std::vector<RemoteEntry>>& into = listed[parent];
            if (!into) into.emplace();
            into->push_back(std::move(entry));
        }
        if (after.empty()) break;
        // A page that does not move on would be asked for forever.
        if (after == before) {
            listed.clear();
            return false;
        }
    }
    ++pages;
    for (auto& [relative, entries] : listed)
        std::stable_partition(entries->begin(), entries->end(), [](const RemoteEntry& e) { return e.folder; });
    return true;
}

}  // namespace

bool WalkRemoteTree(Session& session, const std::wstring& folder,
                    std::vector<RemoteEntry>& files, std::vector<std::wstring>& folders, int lanes,
                    const PathFilter* filter, std::vector<std::wstring>* hidden, size_t* treePages) {
    auto full = [&folder](const std::wstring& relative) {
        return relative.empty() ? folder : RemoteJoin(folder, relative);
    };
    auto hides = [filter](const std::wstring& relative, bool isFolder) {
        return filter && !filter->empty() && filter->Hides(WithLocalSeparators(ToUtf8(relative)), isFolder);
    };
    ListedFolders listed;
    const Connection& c = session.connection();
    // A server without the tree listing: each level of the tree is read on
    // several command connections at once (every listing is a round trip);
    // the entries are then taken in the order of a walk on one connection.
    size_t pages = 0;
    const bool whole = ListWholeTree(session.calls(), folder, listed, pages);
    if (treePages) *treePages = whole ? pages : 0;
    if (!whole && lanes > 1) {
        std::vector<HelperClient> helpers;
        std::vector<std::wstring> level = {L""};
        while (!level.empty()) {
            std::vector<std::optional<std::vector<RemoteEntry>>> got(level.size());
            std::atomic<size_t> next{0};
            auto work = [&](VELK::CVELK_Cmd& lane) {
                for (size_t i; (i = next.fetch_add(1)) < level.size();) {
                    std::vector<RemoteEntry> entries;
                    // Quietly: the walk reports a failed folder by listing
                    // it again on the run's own object.
                    if (ServerCalls(lane, c).ListFolder(full(level[i]), Want::Both, entries, true))
                        got[i] = std::move(entries);
                }
            };
            const size_t wanted = std::min<size_t>(static_cast<size_t>(lanes), level.size());
            while (helpers.size() + 1 < wanted) helpers.push_back(session.NewHelper());
            std::vector<std::thread> threads;
            for (size_t k = 0; k + 1 < wanted; ++k) threads.emplace_back(work, std::ref(*helpers[k]));
            work(session.client());
            for (std::thread& t : threads) t.join();
            std::vector<std::wstring> below;
            for (size_t i = 0; i < level.size(); ++i) {
                if (got[i])
                    for (const RemoteEntry& e : *got[i]) {
                        const std::wstring name = RemoteLeaf(e.path);
                        const std::wstring child = level[i].empty() ? name : level[i] + L"\\" + name;
                        if (e.folder && !name.empty() && !hides(child, true)) below.push_back(child);
                    }
                listed[level[i]] = std::move(got[i]);
            }
            level = std::move(below);
        }
    }

    std::vector<std::wstring> pending = {L""};
    while (!pending.empty()) {
        std::wstring relative = pending.back();
        pending.pop_back();
        std::vector<RemoteEntry> entries;
        auto it = listed.find(relative);
        if (it != listed.end() && it->second) {
            entries = std::move(*it->second);
            listed.erase(it);
            NoteAnswer();
        } else if (!session.calls().ListFolder(full(relative), Want::Both, entries)) {
            return false;
        }
        for (RemoteEntry& e : entries) {
            std::wstring name = e.path.substr(std::min(e.path.size(), RemoteJoin(full(relative), L"").size()));
            if (name.empty()) continue;
            if (!FitsLocalFolder(name)) {
                // Taken into a local tree, such a name would lead out of it.
                ReportError(OneLine(full(relative)) + ": the server lists an entry named \"" + OneLine(name) +
                            "\", which no folder can hold; nothing was moved");
                return false;
            }
            std::wstring child = relative.empty() ? name : relative + L"\\" + name;
            if (hides(child, e.folder)) {
                if (hidden) hidden->push_back(child);
                continue;
            }
            if (e.folder) {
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
