// Facts about local paths that the transfer commands show or key on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk_cli {

class PathFilter;

// A file of a tree: a local one, or a remote one as its walk listed it.
struct TreeFile {
    std::string relative;  // "a/b.txt", relative to the tree's top
    int64_t size = 0;
    // A local file: its modification and status change times (ns) as
    // read, to tell a file that changed meanwhile. -1: not known.
    int64_t modifiedNs = -1;
    int64_t changedNs = -1;
};

struct UploadTree {
    int32_t files = -1;  // -1: the folder cannot be read
    int64_t bytes = 0;
    // What the walk leaves out, each as "relative/path (why)": FIFOs,
    // sockets, devices, links that lead nowhere, folders that cannot be read.
    std::vector<std::string> leftOut;
    // Links whose target lies outside the folder ("etc -> /etc").
    std::vector<std::string> outwardLinks;
    // What cannot be sent, each as a whole message naming the local path:
    // a file that cannot be read, a folder that cannot be listed, a name
    // the server cannot take. Each is a failure of the transfer.
    std::vector<std::string> refused;
    // The messages of refused that name a folder that could not be listed:
    // what such a folder holds is unknown.
    std::vector<std::string> unreadFolders;
    // Folders (relative, "" the top) that hold something left out or
    // refused: the library's own walk of such a folder would send it, so a
    // tree transfer sends their entries one by one.
    std::vector<std::string> mustOpen;
    // What the walk's filter hides (a hidden folder is not entered).
    std::vector<std::string> hidden;
};

// Why the server cannot take name (one component), or null: it is not
// valid UTF-8, holds a control character, or a backslash.
const char* NameProblem(const std::string& name);

struct LocalFile {
    std::string relative;  // "a/b.txt"
    int64_t size = 0;
    int64_t modified = 0;  // seconds since 1970
    int64_t modifiedNs = 0;  // the same in nanoseconds
    int64_t changedNs = 0;   // the status change, in nanoseconds
};

// Whether the local file still has the size and times the walk saw.
bool StillAsWalked(const std::string& path, const TreeFile& file);
// The file's size and times as they are now; false when it is gone.
bool ReadStamps(const std::string& path, TreeFile& file);

// What a folder upload will send, counted by the library's rules: only
// regular files count (names beginning with a dot too), links are followed
// a folder reached twice is walked once, and a link to a folder inside the
// tree is left out (the folder goes as itself). Names each file and folder
// (relative to folder) where files and folders are given. A link that
// leads outside the folder is named in outwardLinks, and walked only with
// followOutwardLinks. False when folder cannot be read. What filter hides is
// neither looked at nor entered.
bool WalkUploadTree(const std::string& folder, std::vector<LocalFile>* files,
                    std::vector<std::string>* folders, UploadTree& tree, const PathFilter* filter = nullptr,
                    bool followOutwardLinks = false);

// An absolute, lexically clean form without a trailing separator ("." and
// "dir/" name the folder by its real name).
std::string AbsolutePath(const std::string& path);

// The last component ("photos" of "/home/me/photos/").
std::string LastComponent(const std::string& path);

bool IsDirectory(const std::string& path);
// "dev:inode:size:mtime-ns" of a local file, which changes when the file is
// written or replaced; empty when it cannot be read.
std::string LocalIdentity(const std::string& path);
// Whether files can be made in folder; false with the system's reason.
bool CanWriteIn(const std::string& folder, std::string& reason);
// The same before a download: false after saying that nothing was fetched.
bool CheckWritable(const std::string& folder);

// -1 when there is no such file.
int64_t FileSize(const std::string& path);

}  // namespace velk_cli
