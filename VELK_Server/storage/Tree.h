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
// with errno-style error when the folder cannot be read.
bool ForEachName(int dirFd, const std::function<void(const std::string&)>& visit, int& error);

// Status of the object a path names (links followed inside the disk).
bool StatPath(const RemotePath& path, struct stat& out, int& error);

// Entries of one folder sorted by name; links to folders inside the disk
// count as folders. Names the protocol cannot carry are left out.
// foldersOnly: files may be left out too (the folders' listing).
bool ListFolder(const RemotePath& folder, std::vector<EntryInfo>& out, int& error,
                bool foldersOnly = false);

class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // false stops the walk.
    virtual bool EnterFolder(const RemotePath& folder, const EntryInfo& entry) = 0;
    virtual bool LeaveFolder(const RemotePath& folder) = 0;
    virtual bool File(const RemotePath& file, const EntryInfo& entry) = 0;
};

// Walks everything below folder (folder itself is not visited). False with
// errno-style error when the folder cannot be read or the visitor stopped
// (error 0 then). A few helper threads read subfolders ahead; the visitor
// is called on the caller's thread, depth-first in name order.
bool WalkFolder(const RemotePath& folder, TreeVisitor& visitor, int& error);

// As TreeVisitor, for walks over many files that need no path of their
// own: a file comes with the folder it lies in.
class EntryVisitor {
public:
    virtual ~EntryVisitor() = default;
    virtual bool EnterFolder(const RemotePath& folder, const EntryInfo& entry) = 0;
    virtual bool LeaveFolder(const RemotePath& folder) = 0;
    virtual bool File(const RemotePath& parent, const EntryInfo& entry) = 0;
};

// The walk of WalkFolder, with the same entries in the same order.
bool WalkEntries(const RemotePath& folder, EntryVisitor& visitor, int& error);

// Sum of the sizes of all files below folder, and of the bytes that
// unfinished uploads there hold.
bool FolderSize(const RemotePath& folder, int64_t& total, int& error);

}  // namespace VELK_Server
