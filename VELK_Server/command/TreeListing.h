// The tree listing: every entry below a folder (names, kinds, sizes, times)
// in one answer of a bounded size, continued by further requests, so that a
// client learns a whole tree in a few round trips rather than two a folder.
#pragma once

#include <cstddef>
#include <string>

#include "storage/Disks.h"
#include "storage/StorageError.h"

namespace VELK_Server {

// What one answer holds at most; the rest follows on the next request.
constexpr size_t kMaxTreeListingEntries = 25000;
constexpr size_t kMaxTreeListingText = size_t{2} << 20;  // UTF-8 bytes

// <listing kind="tree" path="D:\x"><entry name=".." type="folder"|"file"
// size=".." modified=".." path="a/b/name"/>...[<more path="a/b/name"/>]</listing>
// The entries come depth-first in name order, each folder before what it
// holds; path is relative to folder, its names joined by '/' (a character
// no name holds). after: the path of the last entry a previous answer
// gave (empty: from the start); only entries that come after it in that
// order are listed. A full answer ends with <more path=...> naming its last
// entry, to be passed as after for the rest.
StorageError ListTree(const RemotePath& folder, const std::string& after, std::wstring& answer);

}  // namespace VELK_Server
