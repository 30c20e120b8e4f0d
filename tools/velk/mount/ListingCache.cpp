/*
 * Answers name look-ups from remote folder listings held in memory, and asks the disk again once a
 * listing has reached the lifetime. Look-ups and enumerations go through Fresh, which hands out a
 * shared listing; Put and Drop edit that same object in place, so its items are read under lock_.
 * A second table, filled by Confirm from listings already held, lets Lookup answer for a folder
 * whose parent has no current listing.
 */
#include "mount/ListingCache.h"

#include <cerrno>

#include "session/RemoteNames.h"

namespace velk_cli {

namespace {

// Past this many folders, expired listings are dropped, so that a walk of
// a large tree does not keep every listing.
constexpr size_t kKeptFolders = 256;

}  // namespace

ListingCache::ListingCache(RemoteDisk& disk, std::chrono::milliseconds lifetime)
    : disk_(disk), lifetime_(lifetime) {}

// Must be called without lock_, which it takes itself. The lock is free while the disk lists, so
// other look-ups go on; two callers that miss at once may both list.
int ListingCache::Fresh(const std::wstring& folder, std::shared_ptr<Folder>& out) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = folders_.find(folder);
        if (it != folders_.end() && now - it->second->taken < lifetime_) {
            out = it->second;
            return 0;
        }
    }
    std::vector<RemoteItem> items;
    if (int rc = disk_.List(folder, items); rc != 0) return rc;
    auto fresh = std::make_shared<Folder>();
    // The age counts from before the request, so the time the server took shortens the listing's
    // life.
    fresh->taken = now;
    for (RemoteItem& item : items) fresh->items.emplace(item.name, std::move(item));
    std::lock_guard<std::mutex> hold(lock_);
    if (folders_.size() >= kKeptFolders)
        std::erase_if(folders_, [&](const auto& f) { return now - f.second->taken >= lifetime_; });
    // With a lifetime of 0 nothing is stored, but the caller still gets this listing through out.
    if (lifetime_.count() > 0) folders_[folder] = fresh;
    out = std::move(fresh);
    return 0;
}

int ListingCache::Lookup(const std::wstring& folder, const std::wstring& name, RemoteItem& out) {
    {
        // A folder that the mount's own work showed to exist needs no
        // listing of its parent within the lifetime: a copy into a tree
        // would list every folder above it again each time the kernel
        // looks at it.
        std::lock_guard<std::mutex> hold(lock_);
        const auto now = std::chrono::steady_clock::now();
        auto listed = folders_.find(folder);
        const bool fresh = listed != folders_.end() && now - listed->second->taken < lifetime_;
        auto known = confirmed_.find(RemoteJoin(folder, name));
        if (!fresh && known != confirmed_.end() && now - known->second.at < lifetime_) {
            out = known->second.item;
            return 0;
        }
    }
    std::shared_ptr<Folder> listed;
    if (int rc = Fresh(folder, listed); rc != 0) return rc;
    // The shared pointer keeps the listing alive if Forget erases it meanwhile; the lock keeps Put
    // and Drop from changing it during the search.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = listed->items.find(name);
    if (it == listed->items.end()) return -ENOENT;
    out = it->second;
    return 0;
}

int ListingCache::Entries(const std::wstring& folder, std::vector<RemoteItem>& out) {
    std::shared_ptr<Folder> listed;
    if (int rc = Fresh(folder, listed); rc != 0) return rc;
    std::lock_guard<std::mutex> hold(lock_);
    out.clear();
    out.reserve(listed->items.size());
    for (const auto& [name, item] : listed->items) out.push_back(item);
    return 0;
}

int ListingCache::Following(const std::wstring& folder, const std::wstring& name, size_t count,
                            std::vector<RemoteItem>& out) {
    std::shared_ptr<Folder> listed;
    if (int rc = Fresh(folder, listed); rc != 0) return rc;
    std::lock_guard<std::mutex> hold(lock_);
    out.clear();
    // upper_bound starts strictly after name, which need not be listed itself: with a, c, d and
    // name b, a count of 1 gives c.
    for (auto it = listed->items.upper_bound(name); it != listed->items.end() && out.size() < count; ++it)
        out.push_back(it->second);
    return 0;
}

void ListingCache::Forget(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    folders_.erase(folder);
    std::erase_if(confirmed_, [&](const auto& c) { return RemoteParent(c.first) == folder; });
}

void ListingCache::Confirm(const std::wstring& folder) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    if (confirmed_.size() >= kKeptFolders)
        std::erase_if(confirmed_, [&](const auto& c) { return now - c.second.at >= lifetime_; });
    // Only what a listing or the mount named as a folder: its item is known.
    for (std::wstring path = folder, parent = RemoteParent(path); !parent.empty() && parent != path;
         path = parent, parent = RemoteParent(path)) {
        // An expired listing will do here: only the item comes from it, and the entry gets its own
        // time. A level without a listing is skipped and the walk goes on upward.
        auto listed = folders_.find(parent);
        if (listed == folders_.end()) continue;
        auto item = listed->second->items.find(RemoteLeaf(path));
        if (item != listed->second->items.end() && item->second.folder) confirmed_[path] = {now, item->second};
    }
}

void ListingCache::Put(const std::wstring& folder, const RemoteItem& item) {
    std::lock_guard<std::mutex> hold(lock_);
    // Where no listing is held none is started: with this one item it would pass for the whole
    // folder.
    if (auto it = folders_.find(folder); it != folders_.end()) it->second->items[item.name] = item;
}

void ListingCache::Drop(const std::wstring& folder, const std::wstring& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto it = folders_.find(folder); it != folders_.end()) it->second->items.erase(name);
    // Otherwise Lookup could go on answering for a removed folder until the lifetime ran out.
    confirmed_.erase(RemoteJoin(folder, name));
}

void ListingCache::ForgetTree(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto atOrBelow = [&](const auto& f) {
        // For D:\a this matches D:\a\b but not D:\ab; the length test comes first so that the
        // index stays in range.
        return f.first == path || (f.first.size() > path.size() && f.first.compare(0, path.size(), path) == 0 &&
                                   f.first[path.size()] == L'\\');
    };
    std::erase_if(folders_, atOrBelow);
    std::erase_if(confirmed_, atOrBelow);
}

}  // namespace velk_cli
