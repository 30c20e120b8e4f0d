// Reading folders inside a disk: one folder's entries for listings, and
// depth-first walks for sizes, structure documents and copies. Links are
// followed only while they stay inside the disk; walks never descend
// through a link to a folder (no cycles), and skip everything that is
// neither a regular file nor a folder (FIFOs, sockets, devices).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/Disks.h"
#include "storage/StorageError.h"

namespace VELK_Server {

struct EntryInfo {
    std::string name;  // UTF-8
    bool isFolder = false;
    bool isLink = false;
    int64_t size = 0;
    timespec modified{};
};

// Calls visit with every name of an open folder but "." and "..", hidden
// and reserved ones included, in the order the system gives them. False
// with the error number when the folder cannot be read (a descriptor has
// no path to name).
bool ForEachName(int dirFd, const std::function<void(const std::string&)>& visit, int& error);

// Status of the object a path names (links followed inside the disk).
StorageError StatPath(const RemotePath& path, struct stat& out);

// Entries of one folder sorted by name; links to folders inside the disk
// count as folders. Names the protocol cannot carry are left out.
// foldersOnly: files may be left out too (the folders' listing). What is
// no folder is refused as "not a folder".
StorageError ListFolder(const RemotePath& folder, std::vector<EntryInfo>& out,
                        bool foldersOnly = false);

class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // false stops the walk.
    virtual bool EnterFolder(const RemotePath& folder, const EntryInfo& entry) = 0;
    virtual bool LeaveFolder(const RemotePath& folder) = 0;
    virtual bool File(const RemotePath& file, const EntryInfo& entry) = 0;
};

// Walks everything below folder (folder itself is not visited). Fails for
// folder when it or a folder below cannot be read, and with ECANCELED when
// the visitor stopped. A few helper threads read subfolders ahead; the
// visitor is called on the caller's thread, depth-first in name order.
StorageError WalkFolder(const RemotePath& folder, TreeVisitor& visitor);

// As TreeVisitor, for walks over many files that need no path of their
// own: a file comes with the folder it lies in.
class EntryVisitor {
public:
    virtual ~EntryVisitor() = default;
    virtual bool EnterFolder(const RemotePath& folder, const EntryInfo& entry) = 0;
    virtual bool LeaveFolder(const RemotePath& folder) = 0;
    virtual bool File(const RemotePath& parent, const EntryInfo& entry) = 0;
    // True: the walk neither reads nor enters this subfolder of the folder
    // it is in (the answer must depend on the names alone).
    virtual bool PassesOver(const EntryInfo& /*folder*/) { return false; }
};

// The walk of WalkFolder, with the same entries in the same order.
StorageError WalkEntries(const RemotePath& folder, EntryVisitor& visitor);

// Sum of the sizes of all files below folder, and of the bytes that
// unfinished uploads there hold.
StorageError FolderSize(const RemotePath& folder, int64_t& total);

}  // namespace VELK_Server
