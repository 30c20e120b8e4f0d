/*
 * Changes entries on the disks by opening a parent folder inside the disk and then acting on one
 * name below that descriptor. Removal and renames work directly on the name, while both copies go
 * through CopyTarget to settle where they land and through CopyInto to write. CopyInto fills a
 * temporary file and renames it into place, so a target name never shows half a copy. Failures
 * travel upwards as errno values and become text for the caller only in the public functions and a
 * few helpers.
 */
#include "storage/FileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "Log.h"
#include "platform/CharacterSets.h"
#include "storage/Tree.h"

namespace VELK_Server {

namespace {

// Closes its descriptor at the end of the scope, and a negative value marks a failed open and is
// left alone. Copying is deleted because two owners would close the same number twice, the second
// time perhaps after another thread had been given it.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string Describe(const RemotePath& path, int error) {
    return RADOZEZ::WideToUtf8(path.text) + ": " + FailureText(error);
}

std::string Describe(const RemotePath& path, const char* text) {
    return RADOZEZ::WideToUtf8(path.text) + ": " + text;
}

// Every name of a folder, hidden and reserved ones included (removal takes
// everything).
bool AllNames(int dirFd, std::vector<std::string>& names, int& error) {
    names.clear();
    // The lambda only collects, so no entry is changed while the folder is still being listed.
    if (!ForEachName(dirFd, [&names](const std::string& name) { names.push_back(name); }, error))
        return false;
    error = 0;
    return true;
}

// Works depth first: a folder's children go before the folder itself, since unlinkat with
// AT_REMOVEDIR takes only empty folders. For a holding b holding c, the order is c, b, a. Each
// level of nesting keeps one descriptor open and one stack frame alive. The first failure ends the
// whole removal, and what was removed before it stays removed.
bool RemoveEntry(int parentFd, const std::string& name, int& error) {
    struct stat status {};
    // Without following links, a link to a folder is seen as a link and takes the plain unlink
    // below, so its target keeps its content.
    if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return error == ENOENT;  // gone meanwhile: nothing left to do
    }
    if (S_ISDIR(status.st_mode)) {
        // O_NOFOLLOW covers the time since the status was read: if the name has become a link by
        // now, the open fails instead of leading the removal elsewhere.
        Fd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) {
            error = errno;
            return false;
        }
        std::vector<std::string> names;
        if (!AllNames(dir.fd, names, error)) return false;
        for (const std::string& child : names) {
            if (!RemoveEntry(dir.fd, child, error)) return false;
        }
        // An entry created inside after the names were listed makes this fail with ENOTEMPTY,
        // which is reported. ENOENT means someone else finished the job and counts as success.
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            error = errno;
            return false;
        }
        return true;
    }
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        return false;
    }
    return true;
}

// Where a copy lands: into an existing folder under the source's name, or
// at to itself.
bool CopyTarget(const RemotePath& source, const RemotePath& to, RemotePath& target,
                bool& targetIsFolder, std::string& why) {
    struct stat status {};
    int error = 0;
    targetIsFolder = false;
    // Copying a.txt to an existing folder docs gives docs\a.txt; copying it to docs\b.txt, which
    // is no folder, gives exactly that path.
    if (StatPath(to, status, error) && S_ISDIR(status.st_mode)) {
        if (source.IsRoot()) {
            why = Describe(source, "a disk's root has no name to be copied under");
            return false;
        }
        target = to.Child(source.Name());
        // A folder already at the target is only reported, since the callers differ: CopyFile
        // refuses it, while CopyFolder copies into it and merges the two.
        if (StatPath(target, status, error) && S_ISDIR(status.st_mode)) targetIsFolder = true;
        return true;
    }
    // ENOENT is the ordinary case of a name the copy will create. Other errors leave it unknown
    // what stands there, so the copy stops before writing.
    if (error != 0 && error != ENOENT) {
        why = Describe(to, error);
        return false;
    }
    if (to.IsRoot()) {
        why = Describe(to, "a disk's root cannot be replaced");
        return false;
    }
    target = to;
    return true;
}

// Copies one open regular file into folder parentFd under name, through a
// temporary name and one rename.
bool CopyInto(int sourceFd, int parentFd, const std::string& name, int& error) {
    // The temporary file sits in the target's own folder, because a rename cannot cross file
    // systems. O_EXCL makes the open fail rather than write into a file that already has this
    // name.
    const std::string temp = TemporaryName("copy");
    Fd out(::openat(parentFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644));
    if (out.fd < 0) {
        error = errno;
        return false;
    }
    // CopyData reads from the descriptor's current position, so the source is first set back to
    // its start.
    if (::lseek(sourceFd, 0, SEEK_SET) < 0 || !CopyData(sourceFd, out.fd, error)) {
        if (error == 0) error = errno;
        ::unlinkat(parentFd, temp.c_str(), 0);
        return false;
    }
    // The rename replaces an existing file in one step: whoever opens the name gets the old
    // content or the complete new one. On failure the temporary file is removed, after errno has
    // been saved, because unlinkat may change it.
    if (::renameat(parentFd, temp.c_str(), parentFd, name.c_str()) != 0) {
        error = errno;
        ::unlinkat(parentFd, temp.c_str(), 0);
        return false;
    }
    return true;
}

// The status of path's own entry in its opened parent (a link is not
// followed); false with why when the parent did not open or the entry
// cannot be read.
bool StatInParent(const Fd& parent, const RemotePath& path, struct stat& status,
                  std::string& why) {
    // Reads the errno left by opening the parent, so callers must call this directly after the
    // open, with no other system call between them.
    if (parent.fd < 0) {
        why = Describe(path, errno);
        return false;
    }
    if (::fstatat(parent.fd, path.Name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        why = Describe(path, errno);
        return false;
    }
    return true;
}

}  // namespace

int OpenRegularForReading(const RemotePath& path, int& error, struct stat* status) {
    // Non-blocking, so that a FIFO never hangs the open; checked before use.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK;
    const int fd = OpenInDisk(*path.disk, path.Relative(), kFlags);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat own {};
    // The caller's struct is filled when there is one, which spares it a second fstat and
    // describes the very file that was opened.
    struct stat& checked = status ? *status : own;
    // The check is made on the open descriptor and not on the path, so the file checked is the
    // file later read, even if the name is replaced in between.
    if (::fstat(fd, &checked) != 0 || !S_ISREG(checked.st_mode)) {
        error = S_ISDIR(checked.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return -1;
    }
    // The status flags are the ones opened with: no read of them first.
    ::fcntl(fd, F_SETFL, kFlags & ~O_NONBLOCK);
    return fd;
}

int OpenParentFolder(const RemotePath& path) {
    return OpenInDisk(*path.disk, path.ParentRelative(), O_RDONLY | O_DIRECTORY);
}

std::string TemporaryName(const char* kind) {
    static std::atomic<unsigned long long> counter{0};
    char text[96];
    // The process id separates processes and the counter separates calls within one, across
    // threads too. The first call with kind "copy" in process 412 gives the reserved prefix
    // followed by copy-412-1.
    std::snprintf(text, sizeof text, "%s%s-%ld-%llu", kReservedPrefix, kind,
                  static_cast<long>(::getpid()), counter.fetch_add(1) + 1);
    return text;
}

// Copies from both descriptors' current positions until the source ends, first inside the kernel
// and, where that is not supported, through a buffer. The switch happens at most once and is never
// undone.
bool CopyData(int from, int to, int& error) {
    bool plain = false;
    std::unique_ptr<char[]> buffer;
    constexpr size_t kChunk = 1 << 20;
    while (true) {
        if (!plain) {
            // Null offsets make the call advance both file positions. If it stops being possible
            // partway, the read and write below therefore carry on from the right byte.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            // These errors say that the kernel cannot copy between this pair of files, not that
            // the data is bad, so the buffer takes over. Others, such as ENOSPC, would meet the
            // buffer as well and end the copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EPERM) {
                error = errno;
                return false;
            }
            plain = true;
            buffer.reset(new char[kChunk]);
        }
        const ssize_t got = ::read(from, buffer.get(), kChunk);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        ssize_t done = 0;
        // A write may take less than it was offered. With 1048576 bytes read and 600000 written,
        // the next round offers the remaining 448576 from offset 600000.
        while (done < got) {
            const ssize_t put = ::write(to, buffer.get() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            done += put;
        }
    }
}

bool MakeFolders(const RemotePath& folder, std::string& why) {
    // Most requests name a new folder in an existing one: one open and one
    // mkdirat. Anything else (missing parents, an existing entry, a
    // refusal) takes the climb from the disk's root below.
    if (!folder.IsRoot()) {
        Fd parent(OpenParentFolder(folder));
        // A failure here is not reported: the climb below meets the same obstacle again and finds
        // the proper text for it.
        if (parent.fd >= 0 && ::mkdirat(parent.fd, folder.Name().c_str(), 0755) == 0) return true;
    }
    RemotePath level;
    level.disk = folder.disk;
    // For a\b\c the levels are the root, a and a\b, and each gets the next name made in it.
    // Folders made before a failure are left in place.
    for (const std::string& name : folder.components) {
        RemotePath next = level;
        next.components.push_back(name);
        Fd parent(OpenInDisk(*folder.disk, level.Relative(), O_RDONLY | O_DIRECTORY));
        if (parent.fd < 0) {
            why = Describe(folder, errno);
            return false;
        }
        // Making first and asking afterwards also copes with two requests creating the same folder
        // at once: the loser gets EEXIST and goes on if a folder is there.
        if (::mkdirat(parent.fd, name.c_str(), 0755) != 0) {
            const int error = errno;
            if (error != EEXIST) {
                why = Describe(folder, error);
                return false;
            }
            struct stat status {};
            int statError = 0;
            if (!StatPath(next, status, statError) || !S_ISDIR(status.st_mode)) {
                // The string from FailureText lives until the end of this full statement, so its
                // c_str() is still valid while Describe copies it.
                why = Describe(folder, statError != 0 ? FailureText(statError).c_str()
                                                      : "a part of the path is a file");
                return false;
            }
        }
        level = next;
    }
    return true;
}

bool RemoveFolder(const RemotePath& folder, std::string& why) {
    if (folder.IsRoot()) {
        why = Describe(folder, "a disk's root folder cannot be removed");
        return false;
    }
    Fd parent(OpenParentFolder(folder));
    struct stat status {};
    // The status is that of the entry itself, so a link that leads to a folder is refused by the
    // next test as not being a folder.
    if (!StatInParent(parent, folder, status, why)) return false;
    if (!S_ISDIR(status.st_mode)) {
        why = Describe(folder, "it is not a folder (delete files with delFile)");
        return false;
    }
    int error = 0;
    if (!RemoveEntry(parent.fd, folder.Name(), error)) {
        why = Describe(folder, error);
        return false;
    }
    return true;
}

bool DeleteFile(const RemotePath& file, std::string& why) {
    if (file.IsRoot()) {
        why = Describe(file, "a disk's root is not a file");
        return false;
    }
    Fd parent(OpenParentFolder(file));
    struct stat status {};
    if (!StatInParent(parent, file, status, why)) return false;
    if (S_ISDIR(status.st_mode)) {
        why = Describe(file, "it is a folder (remove folders with rm)");
        return false;
    }
    // Unlike in RemoveEntry, ENOENT is a failure here, because the caller named this one file and
    // should learn that it was gone.
    if (::unlinkat(parent.fd, file.Name().c_str(), 0) != 0) {
        why = Describe(file, errno);
        return false;
    }
    return true;
}

namespace {

// One rename that never replaces an entry: renameat2 with
// RENAME_NOREPLACE, or a test then a rename where the file system lacks it.
bool RenameNoReplace(int fromFd, const std::string& fromName, int toFd, const std::string& toName,
                     const RemotePath& source, const std::string& shown, std::string& why) {
    if (::renameat2(fromFd, fromName.c_str(), toFd, toName.c_str(), RENAME_NOREPLACE) == 0) return true;
    int error = errno;
    // EINVAL has a second meaning, a folder moved below itself. The plain rename then fails with
    // EINVAL too, so that case still ends as an error.
    if (error == EINVAL || error == ENOSYS) {
        struct stat status {};
        // Links are not followed, so even a link whose target is missing counts as an entry in the
        // way.
        if (::fstatat(toFd, toName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            error = EEXIST;
        } else if (::renameat(fromFd, fromName.c_str(), toFd, toName.c_str()) == 0) {
            return true;
        } else {
            error = errno;
        }
    }
    if (error == EEXIST || error == ENOTEMPTY) {
        why = shown + ": an entry of that name already exists";
    } else {
        why = Describe(source, error);
    }
    return false;
}

}  // namespace

bool RenameEntry(const RemotePath& source, const std::wstring& newName, std::string& why) {
    if (source.IsRoot()) {
        why = Describe(source, "a disk's root cannot be renamed");
        return false;
    }
    // The backslash separates path components, so a name holding one would point into another
    // folder.
    if (newName.find(L'\\') != std::wstring::npos) {
        why = "the new name is a name, not a path";
        return false;
    }
    std::string name;
    if (!CheckName(newName, name, why)) {
        why = "new name: " + why;
        return false;
    }
    Fd parent(OpenParentFolder(source));
    if (parent.fd < 0) {
        why = Describe(source, errno);
        return false;
    }
    // The same descriptor serves as source and destination folder, which keeps the entry where it
    // is whatever the new name says.
    return RenameNoReplace(parent.fd, source.Name(), parent.fd, name, source, RADOZEZ::WideToUtf8(newName), why);
}

bool MoveEntry(const RemotePath& source, const RemotePath& target, std::string& why) {
    if (source.IsRoot() || target.IsRoot()) {
        why = Describe(source.IsRoot() ? source : target, "a disk's root cannot be renamed");
        return false;
    }
    if (source.disk != target.disk) {
        why = RADOZEZ::WideToUtf8(target.text) + ": on another disk (a rename stays within one disk)";
        return false;
    }
    // Tested on the paths before anything is opened, so the caller gets a clear text instead of
    // the kernel's EINVAL.
    if (source.Contains(target)) {
        why = RADOZEZ::WideToUtf8(target.text) + ": a folder cannot move into itself";
        return false;
    }
    Fd from(OpenParentFolder(source));
    if (from.fd < 0) {
        why = Describe(source, errno);
        return false;
    }
    Fd to(OpenParentFolder(target));
    if (to.fd < 0) {
        why = Describe(target, errno);
        return false;
    }
    return RenameNoReplace(from.fd, source.Name(), to.fd, target.Name(), source, RADOZEZ::WideToUtf8(target.text), why);
}

bool CopyFile(const RemotePath& source, const RemotePath& to, std::string& why) {
    int error = 0;
    Fd in(OpenRegularForReading(source, error));
    if (in.fd < 0) {
        why = Describe(source, error);
        return false;
    }
    RemotePath target;
    bool targetIsFolder = false;
    if (!CopyTarget(source, to, target, targetIsFolder, why)) return false;
    if (targetIsFolder) {
        why = Describe(target, "a folder of that name is in the way");
        return false;
    }
    struct stat sourceStatus {};
    struct stat targetStatus {};
    ::fstat(in.fd, &sourceStatus);
    // Device and inode are compared because two different paths can reach one file, for instance
    // through a link. A target that cannot be read here is not refused yet; opening its parent or
    // writing the copy decides.
    if (StatPath(target, targetStatus, error) && targetStatus.st_dev == sourceStatus.st_dev &&
        targetStatus.st_ino == sourceStatus.st_ino) {
        why = Describe(target, "source and destination are the same file");
        return false;
    }
    Fd parent(OpenParentFolder(target));
    if (parent.fd < 0) {
        why = Describe(target, errno);
        return false;
    }
    if (!CopyInto(in.fd, parent.fd, target.Name(), error)) {
        why = Describe(target, error);
        return false;
    }
    return true;
}

// Checks the source and target, records the tree, makes all folders and then copies the files one
// by one. Nothing is rolled back: after a failure, the folders and files already copied remain at
// the target.
bool CopyFolder(const RemotePath& source, const RemotePath& to, std::string& why) {
    struct stat status {};
    int error = 0;
    if (!StatPath(source, status, error)) {
        why = Describe(source, error);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        why = Describe(source, "it is not a folder (copy files with copy)");
        return false;
    }
    RemotePath target;
    bool targetIsFolder = false;
    if (!CopyTarget(source, to, target, targetIsFolder, why)) return false;
    if (source.Contains(target)) {
        why = Describe(target, "a folder cannot be copied into itself");
        return false;
    }
    // The tree is read whole before anything is written, so a copy that
    // lands inside its own source (through a link) cannot feed itself.
    struct Snapshot : TreeVisitor {
        std::vector<std::vector<std::string>> folders;
        std::vector<std::vector<std::string>> files;
        size_t base = 0;
        // Strips the source's own components. With base 2, the path a\b\c\d.txt becomes c, d.txt,
        // which can be appended to the source and the target alike.
        std::vector<std::string> Tail(const RemotePath& path) const {
            return std::vector<std::string>(path.components.begin() + static_cast<long>(base),
                                            path.components.end());
        }
        bool EnterFolder(const RemotePath& folder, const EntryInfo&) override {
            folders.push_back(Tail(folder));
            return true;
        }
        bool LeaveFolder(const RemotePath&) override { return true; }
        bool File(const RemotePath& file, const EntryInfo&) override {
            files.push_back(Tail(file));
            return true;
        }
    } snapshot;
    snapshot.base = source.components.size();
    if (!WalkFolder(source, snapshot, error)) {
        why = Describe(source, error);
        return false;
    }
    if (!MakeFolders(target, why)) return false;
    // An empty tail gives top itself.
    auto below = [](const RemotePath& top, const std::vector<std::string>& tail) {
        RemotePath path = top;
        for (const std::string& name : tail) path = path.Child(name);
        return path;
    };
    // Folders come first because CopyInto needs the parent to exist. Making them even when they
    // hold no files also carries empty folders over.
    for (const auto& tail : snapshot.folders) {
        if (!MakeFolders(below(target, tail), why)) return false;
    }
    for (const auto& tail : snapshot.files) {
        const RemotePath from = below(source, tail);
        const RemotePath into = below(target, tail);
        Fd in(OpenRegularForReading(from, error));
        if (in.fd < 0 && error == ENOENT) {
            // Removed meanwhile: the copy goes on without it.
            VLOG(kDebug, "copyFolder skipped " << Printable(from.text) << ": "
                                               << FailureText(error));
            continue;
        }
        if (in.fd < 0) {
            // A file the copy cannot read fails it: a move by copy and
            // delete would otherwise delete what was never copied.
            why = Describe(from, error);
            return false;
        }
        Fd parent(OpenParentFolder(into));
        if (parent.fd < 0 || !CopyInto(in.fd, parent.fd, into.Name(), error)) {
            // When the parent did not open, error holds nothing about it, so errno is used, and it
            // is read before anything else can change it.
            why = Describe(into, parent.fd < 0 ? errno : error);
            return false;
        }
    }
    return true;
}

}  // namespace VELK_Server
