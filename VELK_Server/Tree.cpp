/*
 * Looks up, lists and walks the entries of a disk's folders through open descriptors instead of
 * rebuilt path strings. The path a caller names is opened with OpenInDisk; below it, WalkOpen
 * opens each subfolder relative to its parent's descriptor. ForEachName delivers the raw names,
 * and ReadEntries turns them into sorted records for both listings and walks. A visitor gets the
 * tree depth first and stops the walk by returning false. Failures come back as false with an
 * errno value in error, where 0 after a walk means that the visitor stopped it.
 */
#include "Tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Log.h"

namespace VELK_Server {

// Opening "." anew also gives each call its own read position, so repeated calls on one dirFd all
// start at the first name. Names reach visit in directory order, without "." and "..".
bool ForEachName(int dirFd, const std::function<void(const std::string&)>& visit, int& error) {
    // A fresh descriptor: closedir closes the one it reads, and the caller
    // keeps using dirFd.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        error = errno;
        return false;
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        // Saved before close, which may change errno. fdopendir takes listFd over only when it
        // succeeds, so this path closes it by hand.
        error = errno;
        ::close(listFd);
        return false;
    }
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because visit may have left a value in it.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                error = errno;
                ::closedir(dir);
                return false;
            }
            break;
        }
        const std::string name(item->d_name);
        if (name != "." && name != "..") visit(name);
    }
    ::closedir(dir);
    return true;
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// For a followed link, status describes the target: the entry then carries the link's name with
// the target's size and time. isLink is left to the caller.
EntryInfo FromStat(const std::string& name, const struct stat& status) {
    EntryInfo entry;
    entry.name = name;
    entry.isFolder = S_ISDIR(status.st_mode);
    entry.size = entry.isFolder ? 0 : static_cast<int64_t>(status.st_size);
    entry.modified = status.st_mtim;
    return entry;
}

// Reads the entries of an open folder. followFolderLinks: a link to a
// folder inside the disk counts as a folder (listings) or is skipped
// (walks).
bool ReadEntries(int dirFd, const RemotePath& folder, bool followFolderLinks,
                 std::vector<EntryInfo>& out, int& error) {
    out.clear();
    std::vector<std::string> names;
    const bool read = ForEachName(
        dirFd,
        [&](const std::string& name) {
            if (!IsListableName(name)) {
                VLOG(kDebug, "skipped a name the protocol cannot carry in "
                                 << Printable(folder.text) << ": " << Printable(name));
                return;
            }
            names.push_back(name);
        },
        error);
    if (!read) return false;
    // Byte order, whatever order the directory gives: "B.txt" comes before "a.txt".
    std::sort(names.begin(), names.end());

    const std::string base = folder.Relative();
    for (const std::string& name : names) {
        struct stat status {};
        // A name that vanished since it was read is left out; the listing itself does not fail.
        if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool isLink = false;
        if (S_ISLNK(status.st_mode)) {
            // Followed only inside the disk: resolved from the disk's root.
            const std::string relative = base.empty() ? name : base + "/" + name;
            // O_PATH suffices for fstat and needs no read permission on the target. With base
            // "a/b" and name "c" the path resolved is "a/b/c".
            const int target = OpenInDisk(*folder.disk, relative, O_PATH);
            if (target < 0) continue;
            const bool ok = ::fstat(target, &status) == 0;
            ::close(target);
            if (!ok) continue;
            if (S_ISDIR(status.st_mode) && !followFolderLinks) continue;
            isLink = true;
        }
        // Tested after a link is resolved, so a link to a socket or device is dropped like the
        // thing itself.
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) continue;
        EntryInfo entry = FromStat(name, status);
        entry.isLink = isLink;
        out.push_back(std::move(entry));
    }
    return true;
}

// Gives a file its own path, for the visitors that want one.
class WithFilePaths : public EntryVisitor {
public:
    explicit WithFilePaths(TreeVisitor& visitor) : visitor_(visitor) {}
    bool EnterFolder(const RemotePath& folder, const EntryInfo& entry) override {
        return visitor_.EnterFolder(folder, entry);
    }
    bool LeaveFolder(const RemotePath& folder) override { return visitor_.LeaveFolder(folder); }
    bool File(const RemotePath& parent, const EntryInfo& entry) override {
        return visitor_.File(parent.Child(entry.name), entry);
    }

private:
    TreeVisitor& visitor_;
};

// pathBytes is the length of dirFd's path on the host. The entries of a level are all read before
// the first is visited, and one descriptor stays open per level of depth.
bool WalkOpen(int dirFd, const RemotePath& folder, EntryVisitor& visitor, size_t pathBytes,
              int& error) {
    std::vector<EntryInfo> entries;
    if (!ReadEntries(dirFd, folder, false, entries, error)) return false;
    for (const EntryInfo& entry : entries) {
        if (!entry.isFolder) {
            if (!visitor.File(folder, entry)) {
                error = 0;
                return false;
            }
            continue;
        }
        const RemotePath child = folder.Child(entry.name);
        const size_t childBytes = pathBytes + entry.name.size() + 1;
        // Also bounds the recursion: each level adds at least two bytes, a separator and one
        // character. A folder skipped here or below gets neither EnterFolder nor LeaveFolder.
        if (childBytes >= PATH_MAX) {
            VLOG(kWarn, "not descending into a folder deeper than paths reach: "
                            << Printable(child.text, 200));
            continue;
        }
        const int childFd =
            ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd < 0) {
            // Vanished or replaced meanwhile: the walk goes on without it.
            VLOG(kDebug, "folder skipped in a walk: " << Printable(child.text) << ": "
                                                      << FailureText(errno));
            continue;
        }
        // Set up before the visitor is asked, so the descriptor is closed on the early returns
        // too.
        FdCloser closer{childFd};
        if (!visitor.EnterFolder(child, entry)) {
            error = 0;
            return false;
        }
        // A stop or failure further down passes through with its error unchanged, and LeaveFolder
        // is not called for the folders still open.
        if (!WalkOpen(childFd, child, visitor, childBytes, error)) return false;
        if (!visitor.LeaveFolder(child)) {
            error = 0;
            return false;
        }
    }
    return true;
}

}  // namespace

bool StatPath(const RemotePath& path, struct stat& out, int& error) {
    const int fd = OpenInDisk(*path.disk, path.Relative(), O_PATH);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool ok = ::fstat(fd, &out) == 0;
    // errno is read before close can overwrite it.
    error = ok ? 0 : errno;
    ::close(fd);
    return ok;
}

bool ListFolder(const RemotePath& folder, std::vector<EntryInfo>& out, int& error) {
    const int fd = OpenInDisk(*folder.disk, folder.Relative(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        error = errno;
        return false;
    }
    FdCloser closer{fd};
    return ReadEntries(fd, folder, true, out, error);
}

bool WalkFolder(const RemotePath& folder, TreeVisitor& visitor, int& error) {
    WithFilePaths withPaths(visitor);
    return WalkEntries(folder, withPaths, error);
}

bool WalkEntries(const RemotePath& folder, EntryVisitor& visitor, int& error) {
    const int fd = OpenInDisk(*folder.disk, folder.Relative(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        error = errno;
        return false;
    }
    FdCloser closer{fd};
    // Host folder, relative part and a separator: 10 bytes for "/srv/share", 3 for "a/b" and 1
    // make 14.
    return WalkOpen(fd, folder, visitor, folder.disk->realFolder.size() + folder.Relative().size() + 1,
                    error);
}

// A file reached through a link adds its target's size, while links to folders add nothing. total
// is written only when the whole walk succeeded, never with a partial sum.
bool FolderSize(const RemotePath& folder, int64_t& total, int& error) {
    struct Sum : EntryVisitor {
        int64_t total = 0;
        bool EnterFolder(const RemotePath&, const EntryInfo&) override { return true; }
        bool LeaveFolder(const RemotePath&) override { return true; }
        bool File(const RemotePath&, const EntryInfo& entry) override {
            total += entry.size;
            return true;
        }
    } sum;
    if (!WalkEntries(folder, sum, error)) return false;
    total = sum.total;
    return true;
}

}  // namespace VELK_Server
