#include "storage/FileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Log.h"
#include "platform/CharacterSets.h"
#include "platform/UniqueFd.h"
#include "storage/Tree.h"

namespace VELK_Server {

namespace {

using RADOZEZ::UniqueFd;

StorageError Describe(const RemotePath& path, int error) { return StorageError::Failed(path, error); }

StorageError Describe(const RemotePath& path, const char* text) {
    return StorageError::Refused(path, text);
}

// Every name of a folder, hidden and reserved ones included (removal takes
// everything).
bool AllNames(int dirFd, std::vector<std::string>& names, int& error) {
    names.clear();
    if (!ForEachName(dirFd, [&names](const std::string& name) { names.push_back(name); }, error))
        return false;
    error = 0;
    return true;
}

bool RemoveEntry(int parentFd, const std::string& name, int& error) {
    struct stat status {};
    if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return error == ENOENT;  // gone meanwhile: nothing left to do
    }
    if (S_ISDIR(status.st_mode)) {
        UniqueFd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) {
            error = errno;
            return false;
        }
        std::vector<std::string> names;
        if (!AllNames(dir.get(), names, error)) return false;
        for (const std::string& child : names) {
            if (!RemoveEntry(dir.get(), child, error)) return false;
        }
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
StorageError CopyTarget(const RemotePath& source, const RemotePath& to, RemotePath& target,
                        bool& targetIsFolder) {
    struct stat status {};
    targetIsFolder = false;
    const StorageError statFailed = StatPath(to, status);
    if (!statFailed && S_ISDIR(status.st_mode)) {
        if (source.IsRoot()) return Describe(source, "a disk's root has no name to be copied under");
        target = to.Child(source.Name());
        if (!StatPath(target, status) && S_ISDIR(status.st_mode)) targetIsFolder = true;
        return {};
    }
    if (statFailed && statFailed.number != ENOENT) return statFailed;
    if (to.IsRoot()) return Describe(to, "a disk's root cannot be replaced");
    target = to;
    return {};
}

// Copies from one descriptor to another from their positions to the end.
bool CopyData(int from, int to, int& error) {
    bool plain = false;
    std::unique_ptr<char[]> buffer;
    constexpr size_t kChunk = 1 << 20;
    while (true) {
        if (!plain) {
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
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

// Copies one open regular file into folder parentFd under name, through a
// temporary name and one rename.
bool CopyInto(int sourceFd, int parentFd, const std::string& name, int& error) {
    const std::string temp = TemporaryName("copy");
    UniqueFd out(::openat(parentFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644));
    if (!out.valid()) {
        error = errno;
        return false;
    }
    if (::lseek(sourceFd, 0, SEEK_SET) < 0 || !CopyData(sourceFd, out.get(), error)) {
        if (error == 0) error = errno;
        ::unlinkat(parentFd, temp.c_str(), 0);
        return false;
    }
    if (::renameat(parentFd, temp.c_str(), parentFd, name.c_str()) != 0) {
        error = errno;
        ::unlinkat(parentFd, temp.c_str(), 0);
        return false;
    }
    return true;
}

// The status of path's own entry in its opened parent (a link is not
// followed); the failure when the parent did not open (errno tells) or the
// entry cannot be read.
StorageError StatInParent(const UniqueFd& parent, const RemotePath& path, struct stat& status) {
    if (!parent.valid() || ::fstatat(parent.get(), path.Name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Describe(path, errno);
    return {};
}

}  // namespace

UniqueFd OpenRegularForReading(const RemotePath& path, StorageError& error, struct stat* status) {
    // Non-blocking, so that a FIFO never hangs the open; checked before use.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK;
    UniqueFd fd = OpenInDisk(*path.disk, path.Relative(), kFlags);
    if (!fd.valid()) {
        error = Describe(path, errno);
        return fd;
    }
    struct stat own {};
    struct stat& checked = status ? *status : own;
    if (::fstat(fd.get(), &checked) != 0 || !S_ISREG(checked.st_mode)) {
        error = Describe(path, S_ISDIR(checked.st_mode) ? EISDIR : EINVAL);
        return {};
    }
    // The status flags are the ones opened with: no read of them first.
    ::fcntl(fd.get(), F_SETFL, kFlags & ~O_NONBLOCK);
    return fd;
}

UniqueFd OpenParentFolder(const RemotePath& path) {
    return OpenInDisk(*path.disk, path.ParentRelative(), O_RDONLY | O_DIRECTORY);
}

std::string TemporaryName(const char* kind) {
    static std::atomic<unsigned long long> counter{0};
    char text[96];
    std::snprintf(text, sizeof text, "%s%s-%ld-%llu", kReservedPrefix, kind,
                  static_cast<long>(::getpid()), counter.fetch_add(1) + 1);
    return text;
}

StorageError MakeFolders(const RemotePath& folder) {
    // Most requests name a new folder in an existing one: one open and one
    // mkdirat. Anything else (missing parents, an existing entry, a
    // refusal) takes the climb from the disk's root below.
    if (!folder.IsRoot()) {
        UniqueFd parent(OpenParentFolder(folder));
        if (parent.valid() && ::mkdirat(parent.get(), folder.Name().c_str(), 0755) == 0) return {};
    }
    RemotePath level;
    level.disk = folder.disk;
    for (const std::string& name : folder.components) {
        RemotePath next = level;
        next.components.push_back(name);
        UniqueFd parent(OpenInDisk(*folder.disk, level.Relative(), O_RDONLY | O_DIRECTORY));
        if (!parent.valid()) {
            return Describe(folder, errno);
        }
        if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
            const int error = errno;
            if (error != EEXIST) {
                return Describe(folder, error);
            }
            struct stat status {};
            const StorageError statFailed = StatPath(next, status);
            if (statFailed) return Describe(folder, statFailed.number);
            if (!S_ISDIR(status.st_mode)) return Describe(folder, "a part of the path is a file");
        }
        level = next;
    }
    return {};
}

StorageError RemoveFolder(const RemotePath& folder) {
    if (folder.IsRoot()) {
        return Describe(folder, "a disk's root folder cannot be removed");
    }
    UniqueFd parent(OpenParentFolder(folder));
    struct stat status {};
    if (StorageError failed = StatInParent(parent, folder, status)) return failed;
    if (!S_ISDIR(status.st_mode)) {
        return Describe(folder, "it is not a folder (delete files with delFile)");
    }
    int error = 0;
    if (!RemoveEntry(parent.get(), folder.Name(), error)) {
        return Describe(folder, error);
    }
    return {};
}

StorageError DeleteFile(const RemotePath& file) {
    if (file.IsRoot()) {
        return Describe(file, "a disk's root is not a file");
    }
    UniqueFd parent(OpenParentFolder(file));
    struct stat status {};
    if (StorageError failed = StatInParent(parent, file, status)) return failed;
    if (S_ISDIR(status.st_mode)) {
        return Describe(file, "it is a folder (remove folders with rm)");
    }
    if (::unlinkat(parent.get(), file.Name().c_str(), 0) != 0) {
        return Describe(file, errno);
    }
    return {};
}

namespace {

// One rename that never replaces an entry: renameat2 with
// RENAME_NOREPLACE, or a test then a rename where the file system lacks it.
StorageError RenameNoReplace(int fromFd, const std::string& fromName, int toFd, const std::string& toName,
                             const RemotePath& source, const std::wstring& shown) {
    if (::renameat2(fromFd, fromName.c_str(), toFd, toName.c_str(), RENAME_NOREPLACE) == 0) return {};
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        struct stat status {};
        if (::fstatat(toFd, toName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            error = EEXIST;
        } else if (::renameat(fromFd, fromName.c_str(), toFd, toName.c_str()) == 0) {
            return {};
        } else {
            error = errno;
        }
    }
    if (error == EEXIST || error == ENOTEMPTY) return {shown, 0, "an entry of that name already exists"};
    return Describe(source, error);
}

}  // namespace

StorageError RenameEntry(const RemotePath& source, const std::wstring& newName) {
    if (source.IsRoot()) {
        return Describe(source, "a disk's root cannot be renamed");
    }
    if (newName.find(L'\\') != std::wstring::npos) return {L"", 0, "the new name is a name, not a path"};
    std::string name;
    std::string why;
    if (!CheckName(newName, name, why)) return {L"new name", 0, why};
    UniqueFd parent(OpenParentFolder(source));
    if (!parent.valid()) {
        return Describe(source, errno);
    }
    return RenameNoReplace(parent.get(), source.Name(), parent.get(), name, source, newName);
}

StorageError MoveEntry(const RemotePath& source, const RemotePath& target) {
    if (source.IsRoot() || target.IsRoot()) {
        return Describe(source.IsRoot() ? source : target, "a disk's root cannot be renamed");
    }
    if (source.disk != target.disk) {
        return Describe(target, "on another disk (a rename stays within one disk)");
    }
    if (source.Contains(target)) {
        return Describe(target, "a folder cannot move into itself");
    }
    UniqueFd from(OpenParentFolder(source));
    if (!from.valid()) {
        return Describe(source, errno);
    }
    UniqueFd to(OpenParentFolder(target));
    if (!to.valid()) {
        return Describe(target, errno);
    }
    return RenameNoReplace(from.get(), source.Name(), to.get(), target.Name(), source, target.text);
}

StorageError CopyFile(const RemotePath& source, const RemotePath& to) {
    StorageError failed;
    const UniqueFd in = OpenRegularForReading(source, failed);
    if (failed) return failed;
    RemotePath target;
    bool targetIsFolder = false;
    if ((failed = CopyTarget(source, to, target, targetIsFolder))) return failed;
    if (targetIsFolder) {
        return Describe(target, "a folder of that name is in the way");
    }
    struct stat sourceStatus {};
    struct stat targetStatus {};
    ::fstat(in.get(), &sourceStatus);
    if (!StatPath(target, targetStatus) && targetStatus.st_dev == sourceStatus.st_dev &&
        targetStatus.st_ino == sourceStatus.st_ino) {
        return Describe(target, "source and destination are the same file");
    }
    UniqueFd parent(OpenParentFolder(target));
    if (!parent.valid()) {
        return Describe(target, errno);
    }
    int error = 0;
    if (!CopyInto(in.get(), parent.get(), target.Name(), error)) {
        return Describe(target, error);
    }
    return {};
}

StorageError CopyFolder(const RemotePath& source, const RemotePath& to) {
    struct stat status {};
    if (StorageError failed = StatPath(source, status)) return failed;
    if (!S_ISDIR(status.st_mode)) {
        return Describe(source, "it is not a folder (copy files with copy)");
    }
    RemotePath target;
    bool targetIsFolder = false;
    if (StorageError failed = CopyTarget(source, to, target, targetIsFolder)) return failed;
    if (source.Contains(target)) {
        return Describe(target, "a folder cannot be copied into itself");
    }
    // The tree is read whole before anything is written, so a copy that
    // lands inside its own source (through a link) cannot feed itself.
    struct Snapshot : TreeVisitor {
        std::vector<std::vector<std::string>> folders;
        std::vector<std::vector<std::string>> files;
        size_t base = 0;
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
    if (StorageError failed = WalkFolder(source, snapshot)) return failed;
    if (StorageError failed = MakeFolders(target)) return failed;
    auto below = [](const RemotePath& top, const std::vector<std::string>& tail) {
        RemotePath path = top;
        for (const std::string& name : tail) path = path.Child(name);
        return path;
    };
    for (const auto& tail : snapshot.folders) {
        if (StorageError failed = MakeFolders(below(target, tail))) return failed;
    }
    for (const auto& tail : snapshot.files) {
        const RemotePath from = below(source, tail);
        const RemotePath into = below(target, tail);
        StorageError failure;
        const UniqueFd in = OpenRegularForReading(from, failure);
        if (failure.number == ENOENT) {
            // Removed meanwhile: the copy goes on without it.
            VLOG(kDebug, "copyFolder skipped " << Printable(from.text) << ": "
                                               << std::strerror(failure.number));
            continue;
        }
        if (failure) {
            // A file the copy cannot read fails it: a move by copy and
            // delete would otherwise delete what was never copied.
            return failure;
        }
        UniqueFd parent(OpenParentFolder(into));
        int error = 0;
        if (!parent.valid() || !CopyInto(in.get(), parent.get(), into.Name(), error)) {
            return Describe(into, !parent.valid() ? errno : error);
        }
    }
    return {};
}

}  // namespace VELK_Server
