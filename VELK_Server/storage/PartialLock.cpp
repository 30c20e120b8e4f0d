/*
 * Guards a partial with two locks taken in order: an entry in a process-wide set, keyed by device
 * and inode, and then an flock on the descriptor. Threads of this process wait for the set entry,
 * while the flock is only tried once. Letting go runs the other way, flock first and entry second,
 * so a woken waiter does not fail on an flock its predecessor still holds.
 */
#include "storage/PartialLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace VELK_Server {

namespace {

// The partials that holders in this process have locked, by file.
struct Holders {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::pair<dev_t, ino_t>> files;
};

Holders& TheHolders() {
    static Holders holders;
    return holders;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool NameLeadsToFile(int parentFd, const std::string& name, const struct stat& held) {
    struct stat named {};
    return ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, held);
}

bool NameLeadsTo(int parentFd, const std::string& name, int fd) {
    struct stat held {};
    return ::fstat(fd, &held) == 0 && NameLeadsToFile(parentFd, name, held);
}

bool PartialLock::Take(RADOZEZ::UniqueFd fd, std::chrono::milliseconds wait, struct stat* seen) {
    // Dropping an earlier lock first also keeps a second Take of the same file from waiting for
    // itself.
    Close();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return false;
    if (seen) *seen = status;
    const std::pair<dev_t, ino_t> file{status.st_dev, status.st_ino};
    Holders& holders = TheHolders();
    {
        std::unique_lock<std::mutex> lock(holders.mutex);
        // A wait of zero tests the set once and returns at once if the file is held.
        if (!holders.released.wait_for(lock, wait, [&] { return holders.files.count(file) == 0; }))
            return false;
        holders.files.insert(file);
    }
    // Against other processes on the same folders.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another process has the flock, so the entry just made is withdrawn; otherwise later
        // holders here would wait for nobody.
        std::lock_guard<std::mutex> lock(holders.mutex);
        holders.files.erase(file);
        holders.released.notify_all();
        return false;
    }
    fd_ = std::move(fd);
    file_ = file;
    locked_ = true;
    return true;
}

void PartialLock::Unlock() {
    if (!locked_) return;
    ::flock(fd_.get(), LOCK_UN);
    LetWaitersIn();
}

void PartialLock::Close() {
    // The flock goes with the file's only descriptor: no unlock call first.
    fd_.Reset();
    if (locked_) LetWaitersIn();
}

void PartialLock::LetWaitersIn() {
    locked_ = false;
    Holders& holders = TheHolders();
    std::lock_guard<std::mutex> lock(holders.mutex);
    holders.files.erase(file_);
    holders.released.notify_all();
}

bool OpenLockedPartial(int parentFd, const std::string& name, PartialLock& lock, bool& busy) {
    busy = false;
    RADOZEZ::UniqueFd fd(::openat(parentFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // Busy covers every failure of Take, whether the holder is in this process or another.
    if (!lock.Take(std::move(fd), std::chrono::milliseconds(0))) {
        busy = true;
        return false;
    }
    // Committed or replaced meanwhile: no longer this name's partial.
    if (!NameLeadsToFile(parentFd, name, status)) {
        lock.Close();
        return false;
    }
    return true;
}

}  // namespace VELK_Server
