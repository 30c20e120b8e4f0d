#include "storage/Tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "Log.h"
#include "platform/UniqueFd.h"
#include "storage/PartialRequests.h"

namespace VELK_Server {

namespace {

// ForEachName with the type readdir gives (DT_UNKNOWN where the file
// system does not say).
bool ForEachTypedName(int dirFd, const std::function<void(const std::string&, unsigned char)>& visit,
                      int& error) {
    // A fresh descriptor: closedir closes the one it reads, and the caller
    // keeps using dirFd.
    RADOZEZ::UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd.valid()) {
        error = errno;
        return false;
    }
    DIR* dir = ::fdopendir(listFd.get());
    if (dir == nullptr) {
        error = errno;
        return false;
    }
    listFd.Release();  // closedir closes it
    while (true) {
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
        if (name != "." && name != "..") visit(name, item->d_type);
    }
    ::closedir(dir);
    return true;
}

}  // namespace

bool ForEachName(int dirFd, const std::function<void(const std::string&)>& visit, int& error) {
    return ForEachTypedName(dirFd, [&visit](const std::string& name, unsigned char) { visit(name); }, error);
}

namespace {

EntryInfo FromStat(const std::string& name, const struct stat& status) {
    EntryInfo entry;
    entry.name = name;
    entry.isFolder = S_ISDIR(status.st_mode);
    entry.size = entry.isFolder ? 0 : static_cast<int64_t>(status.st_size);
    entry.modified = status.st_mtim;
    return entry;
}

// The status of every name of a folder (ok false where it could not be
// read). A large folder is read by a few helper threads at once: each
// status costs a lookup in the kernel, and a folder of thousands of files
// would otherwise keep its listing waiting on them one by one. meanwhile
// runs on this thread while they read; a small folder is read here after it.
struct NameStatus {
    struct stat status {};
    bool ok = false;
};

std::vector<NameStatus> StatNames(int dirFd, const std::vector<std::string>& names,
                                  const std::function<void()>& meanwhile) {
    constexpr size_t kPerThread = 1024;
    constexpr size_t kMaxThreads = 4;
    std::vector<NameStatus> out(names.size());
    const auto statRange = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            out[i].ok = ::fstatat(dirFd, names[i].c_str(), &out[i].status, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const size_t parts = std::clamp<size_t>(names.size() / kPerThread, 1, kMaxThreads);
    const size_t share = (names.size() + parts - 1) / parts;
    std::vector<std::thread> helpers;
    size_t begin = 0;  // from here on, the names are read on this thread
    for (; parts > 1 && begin < names.size(); begin += share) {
        const size_t end = std::min(names.size(), begin + share);
        try {
            helpers.emplace_back(statRange, begin, end);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the rest is read here
        }
    }
    meanwhile();
    statRange(begin, names.size());
    for (std::thread& helper : helpers) helper.join();
    return out;
}

// Log lines of a folder read ahead of the walk: written when the walk
// reaches the folder, so that they keep the order of a walk without
// read-ahead.
using DeferredLines = std::vector<std::pair<LogLevel, std::string>>;

void Emit(DeferredLines* deferred, LogLevel level, std::string line) {
    if (deferred != nullptr) {
        deferred->emplace_back(level, std::move(line));
    } else {
        LogLine(level, line);
    }
}

// Reads the entries of an open folder. followFolderLinks: a link to a
// folder inside the disk counts as a folder (listings) or is skipped
// (walks). deferred: where the log lines go instead of the log.
// foldersOnly: a name that readdir calls a regular file is left out unread
// (its status is most of the cost of a listing of many files).
bool ReadEntries(int dirFd, const RemotePath& folder, bool followFolderLinks,
                 std::vector<EntryInfo>& out, int& error, DeferredLines* deferred = nullptr,
                 bool foldersOnly = false) {
    out.clear();
    std::vector<std::string> names;
    const bool read = ForEachTypedName(
        dirFd,
        [&](const std::string& name, unsigned char type) {
            if (!IsListableName(name)) {
                if (LogEnabled(LogLevel::kDebug)) {
                    Emit(deferred, LogLevel::kDebug,
                         "skipped a name the protocol cannot carry in " + Printable(folder.text) +
                             ": " + Printable(name));
                }
                return;
            }
            if (foldersOnly && type == DT_REG) return;
            names.push_back(name);
        },
        error);
    if (!read) return false;

    // The names are put in order while their statuses are read.
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const std::vector<NameStatus> statuses = StatNames(dirFd, names, [&] {
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    });
    const std::string base = folder.Relative();
    for (const size_t i : order) {
        if (!statuses[i].ok) continue;
        const std::string& name = names[i];
        struct stat status = statuses[i].status;
        bool isLink = false;
        if (S_ISLNK(status.st_mode)) {
            // Followed only inside the disk: resolved from the disk's root.
            const std::string relative = base.empty() ? name : base + "/" + name;
            const RADOZEZ::UniqueFd target(OpenInDisk(*folder.disk, relative, O_PATH));
            if (!target.valid() || ::fstat(target.get(), &status) != 0) continue;
            if (S_ISDIR(status.st_mode) && !followFolderLinks) continue;
            isLink = true;
        }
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

// A subfolder opened and read by a helper thread while the walk is still
// busy with the entries before it.
struct Ahead {
    int parentFd = -1;
    RemotePath folder;
    std::string name;
    bool cancelled = false;
    bool done = false;
    RADOZEZ::UniqueFd fd;
    int openError = 0;
    bool read = false;
    int readError = 0;
    std::vector<EntryInfo> entries;
    DeferredLines lines;
    // Out of memory on the helper: thrown on the walk's own thread.
    std::exception_ptr failure;
};

// The helper threads of one walk. Reading a folder is mostly waiting on the
// kernel's status of each entry, which several threads do side by side. At
// most kWindow folders are read ahead at once, each holding an open
// directory until the walk takes it.
class ReadAhead {
public:
    static constexpr int kWindow = 16;
    static constexpr size_t kThreads = 4;

    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    bool HasRoom() const { return outstanding_ < kWindow; }

    std::shared_ptr<Ahead> Start(int parentFd, RemotePath folder, const std::string& name) {
        auto item = std::make_shared<Ahead>();
        item->parentFd = parentFd;
        item->folder = std::move(folder);
        item->name = name;
        ++outstanding_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(item);
        }
        // Threads start with the first folders to read, and only as many
        // as there is work for.
        if (threads_.size() < kThreads && threads_.size() < static_cast<size_t>(outstanding_)) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // The threads already there, or the walk itself, read it.
            }
        }
        return item;
    }

    // Waits until item is read, reading queued folders meanwhile; the walk
    // owns its directory then.
    void Take(Ahead& item) {
        Wait(item);
        if (item.failure) {
            item.fd.Reset();
            std::rethrow_exception(item.failure);
        }
    }

    // An item the walk no longer needs (it stopped early).
    void Drop(Ahead& item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item.cancelled = true;
        }
        Wait(item);
        item.fd.Reset();
    }

private:
    void Wait(Ahead& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!item.done) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            lock.unlock();
            RunOne();
            lock.lock();
        }
        --outstanding_;
    }
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            lock.unlock();
            RunOne();
            lock.lock();
        }
    }
    void RunOne() {
        std::shared_ptr<Ahead> item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            if (item->cancelled) {
                item->done = true;
                wake_.notify_all();
                return;
            }
        }
        item->fd.Reset(::openat(item->parentFd, item->name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!item->fd.valid()) {
            item->openError = errno;
        } else {
            try {
                item->read = ReadEntries(item->fd.get(), item->folder, false, item->entries,
                                         item->readError, &item->lines);
            } catch (...) {
                item->failure = std::current_exception();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item->done = true;
        }
        wake_.notify_all();
    }

    // outstanding_ is the walk's own count; the rest is shared.
    int outstanding_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Ahead>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

bool TooDeep(size_t childBytes) { return childBytes >= PATH_MAX; }

// Walks the entries of an open folder (already read). The subfolders
// ahead of the current entry are read by the helpers; everything the
// visitor and the log see comes in the order of a plain depth-first walk.
bool WalkOpen(int dirFd, const RemotePath& folder, const std::vector<EntryInfo>& entries,
              EntryVisitor& visitor, size_t pathBytes, ReadAhead& ahead, int& error) {
    // Subfolders handed to the helpers, in entry order; dropped when the
    // walk leaves this folder early, before dirFd closes.
    std::deque<std::pair<size_t, std::shared_ptr<Ahead>>> started;
    struct DropRest {
        ReadAhead& ahead;
        std::deque<std::pair<size_t, std::shared_ptr<Ahead>>>& started;
        ~DropRest() {
            for (auto& item : started) ahead.Drop(*item.second);
        }
    } dropRest{ahead, started};
    size_t nextToStart = 0;

    for (size_t index = 0; index < entries.size(); ++index) {
        const EntryInfo& entry = entries[index];
        if (!entry.isFolder) {
            if (!visitor.File(folder, entry)) {
                error = 0;
                return false;
            }
            continue;
        }
        if (visitor.PassesOver(entry)) continue;
        nextToStart = std::max(nextToStart, index);
        while (nextToStart < entries.size() && ahead.HasRoom()) {
            const EntryInfo& later = entries[nextToStart];
            if (later.isFolder && !TooDeep(pathBytes + later.name.size() + 1) && !visitor.PassesOver(later)) {
                started.emplace_back(nextToStart,
                                     ahead.Start(dirFd, folder.Child(later.name), later.name));
            }
            ++nextToStart;
        }
        std::shared_ptr<Ahead> item;
        if (!started.empty() && started.front().first == index) {
            item = std::move(started.front().second);
            started.pop_front();
            ahead.Take(*item);
        }

        const size_t childBytes = pathBytes + entry.name.size() + 1;
        const RemotePath child = item != nullptr ? item->folder : folder.Child(entry.name);
        if (TooDeep(childBytes)) {
            VLOG(kWarn, "not descending into a folder deeper than paths reach: "
                            << Printable(child.text, 200));
            continue;
        }
        RADOZEZ::UniqueFd childFd;
        int openError = item != nullptr ? item->openError : 0;
        if (item != nullptr) {
            childFd = std::move(item->fd);
        } else {
            childFd.Reset(::openat(dirFd, entry.name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            openError = errno;
        }
        if (!childFd.valid()) {
            // Vanished or replaced meanwhile: the walk goes on without it.
            VLOG(kDebug, "folder skipped in a walk: " << Printable(child.text) << ": "
                                                      << std::strerror(openError));
            continue;
        }
        if (!visitor.EnterFolder(child, entry)) {
            error = 0;
            return false;
        }
        std::vector<EntryInfo> childEntries;
        bool read;
        if (item != nullptr) {
            for (auto& [level, line] : item->lines) LogLine(level, line);
            read = item->read;
            error = item->readError;
            childEntries = std::move(item->entries);
        } else {
            read = ReadEntries(childFd.get(), child, false, childEntries, error);
        }
        if (!read) return false;
        if (!WalkOpen(childFd.get(), child, childEntries, visitor, childBytes, ahead, error)) return false;
        if (!visitor.LeaveFolder(child)) {
            error = 0;
            return false;
        }
    }
    return true;
}

}  // namespace

StorageError StatPath(const RemotePath& path, struct stat& out) {
    const RADOZEZ::UniqueFd fd(OpenInDisk(*path.disk, path.Relative(), O_PATH));
    if (!fd.valid() || ::fstat(fd.get(), &out) != 0) return StorageError::Failed(path, errno);
    return {};
}

StorageError ListFolder(const RemotePath& folder, std::vector<EntryInfo>& out, bool foldersOnly) {
    const RADOZEZ::UniqueFd fd(OpenInDisk(*folder.disk, folder.Relative(), O_RDONLY | O_DIRECTORY));
    int error = fd.valid() ? 0 : errno;
    if (fd.valid() && ReadEntries(fd.get(), folder, true, out, error, nullptr, foldersOnly)) return {};
    if (error == ENOTDIR) return StorageError::Refused(folder, "not a folder");
    return StorageError::Failed(folder, error);
}

StorageError WalkFolder(const RemotePath& folder, TreeVisitor& visitor) {
    WithFilePaths withPaths(visitor);
    return WalkEntries(folder, withPaths);
}

StorageError WalkEntries(const RemotePath& folder, EntryVisitor& visitor) {
    const RADOZEZ::UniqueFd fd(OpenInDisk(*folder.disk, folder.Relative(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return StorageError::Failed(folder, errno);
    std::vector<EntryInfo> entries;
    int error = 0;
    if (!ReadEntries(fd.get(), folder, false, entries, error)) return StorageError::Failed(folder, error);
    // Declared after the descriptor: its helpers are gone before it closes.
    ReadAhead ahead;
    if (WalkOpen(fd.get(), folder, entries, visitor,
                 folder.disk->realFolder.size() + folder.Relative().size() + 1, ahead, error))
        return {};
    // A stop of the visitor's own comes back as error 0.
    return StorageError::Failed(folder, error != 0 ? error : ECANCELED);
}

namespace {

// Unfinished uploads take room too: what each holds is counted.
int64_t HeldByPartialsIn(const RemotePath& folder) {
    const RADOZEZ::UniqueFd fd(OpenInDisk(*folder.disk, folder.Relative(), O_RDONLY | O_DIRECTORY));
    return fd.valid() ? HeldByPartials(fd.get()) : 0;
}

}  // namespace

StorageError FolderSize(const RemotePath& folder, int64_t& total) {
    struct Sum : EntryVisitor {
        int64_t total = 0;
        bool EnterFolder(const RemotePath& entered, const EntryInfo&) override {
            total += HeldByPartialsIn(entered);
            return true;
        }
        bool LeaveFolder(const RemotePath&) override { return true; }
        bool File(const RemotePath&, const EntryInfo& entry) override {
            total += entry.size;
            return true;
        }
    } sum;
    if (StorageError failed = WalkEntries(folder, sum)) return failed;
    total = sum.total + HeldByPartialsIn(folder);
    return {};
}

}  // namespace VELK_Server
