// Remote folders' listings kept for a short time, so that the stat calls of
// an ls -l or a build cost one listing per folder, while changes made by
// others still show within the lifetime.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mount/RemoteDisk.h"

namespace velk_cli {

class ListingCache {
public:
    ListingCache(RemoteDisk& disk, std::chrono::milliseconds lifetime);

    // 0 or a negative errno (-ENOENT when folder holds no such name).
    int Lookup(const std::wstring& folder, const std::wstring& name, RemoteItem& out);
    int Entries(const std::wstring& folder, std::vector<RemoteItem>& out);
    // Up to count entries that follow name in folder's listing (name order).
    int Following(const std::wstring& folder, const std::wstring& name, size_t count, std::vector<RemoteItem>& out);
    // A change made through the mount: the next look is fresh.
    void Forget(const std::wstring& folder);
    // A change made through the mount, applied to a kept listing (if any),
    // so that the next look costs no round trip.
    void Put(const std::wstring& folder, const RemoteItem& item);
    void Drop(const std::wstring& folder, const std::wstring& name);
    // Every folder at or below path (a folder renamed or removed).
    void ForgetTree(const std::wstring& path);
    // folder and every folder above it exist now (a file was just sent into
    // it, or it was made): within the lifetime, a look at one of them is
    // answered without listing its parent again.
    void Confirm(const std::wstring& folder);

private:
    struct Folder {
        std::chrono::steady_clock::time_point taken;
        std::map<std::wstring, RemoteItem> items;
    };
    struct Confirmed {
        std::chrono::steady_clock::time_point at;
        RemoteItem item;
    };
    // A listing younger than the lifetime, fetched when there is none; read
    // and changed under lock_.
    int Fresh(const std::wstring& folder, std::shared_ptr<Folder>& out);

    RemoteDisk& disk_;
    std::chrono::milliseconds lifetime_;
    std::mutex lock_;
    std::map<std::wstring, std::shared_ptr<Folder>> folders_;
    // Folders known to exist, by their full path, under lock_.
    std::map<std::wstring, Confirmed> confirmed_;
};

}  // namespace velk_cli
