/*
 * Walks every disk and unlinks partials last written before a cutoff, with one Sweep carrying the
 * counts through the whole recursion. Folder descends and hands regular files with a partial's
 * name to Partial, which locks an expired one before deleting it. PartialSweeper repeats that pass
 * on its thread and sleeps in poll in between. Its destructor only joins, so wakeFd has to turn
 * readable first, and the disks, stopping and held must outlive the object.
 */
#include "storage/PartialSweeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "Log.h"
#include "platform/UniqueFd.h"
#include "storage/PartialLock.h"
#include "storage/PartialRecord.h"
#include "storage/Tree.h"

namespace VELK_Server {

namespace {

struct Sweep {
    int64_t cutoff;  // seconds since the epoch
    const std::atomic<bool>& stopping;
    int removed = 0;
    int64_t kept = 0;

    // Folders are opened one level at a time without following links, so
    // the sweep never leaves the disk.
    void Folder(int dirFd, const std::string& where, int depth) {
        // Each level keeps its folder open while its subfolders are swept, so the limit bounds
        // open descriptors as well as recursion.
        constexpr int kMaxDepth = 256;
        std::vector<std::string> names;
        int error = 0;
        // Names are collected before any is handled, so nothing is unlinked during the listing and
        // its descriptor is closed before descending.
        if (!ForEachName(dirFd, [&](const std::string& name) { names.push_back(name); }, error))
            return;
        for (const std::string& name : names) {
            if (stopping.load()) return;
            struct stat status {};
            if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(status.st_mode)) {
                if (depth >= kMaxDepth) continue;
                const RADOZEZ::UniqueFd child(
                    ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child.valid()) Folder(child.get(), where + "/" + name, depth + 1);
            } else if (S_ISREG(status.st_mode) && IsPartialName(name)) {
                Partial(dirFd, name, where, status);
            }
        }
    }

    void Partial(int dirFd, const std::string& name, const std::string& where, struct stat& status) {
        if (status.st_mtim.tv_sec >= cutoff) {
            ++kept;
            return;
        }
        bool busy = false;
        PartialLock partial;
        // A busy partial counts as kept; one that is gone by now counts as neither kept nor
        // removed.
        if (!OpenLockedPartial(dirFd, name, partial, busy)) {
            kept += busy ? 1 : 0;
            return;
        }
        // Written since it was listed: not expired.
        if (::fstat(partial.fd(), &status) == 0 && status.st_mtim.tv_sec < cutoff &&
            ::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
            VLOG(kInfo, "removed the expired unfinished upload " << Printable(where + "/" + name) << " ("
                                                                 << status.st_size << " bytes)");
        } else {
            ++kept;
        }
    }
};

}  // namespace

int SweepExpiredPartials(const DiskTable& disks, int64_t maxAgeSeconds,
                         const std::atomic<bool>& stopping, int64_t* kept) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // With now at 1000000 and an age of 86400 the cutoff is 913600: a partial written at 913600
    // stays, one at 913599 goes.
    Sweep sweep{static_cast<int64_t>(now) - maxAgeSeconds, stopping};
    for (const auto& disk : disks.All()) {
        const RADOZEZ::UniqueFd root(::openat(disk->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.valid()) sweep.Folder(root.get(), std::string(1, static_cast<char>(disk->letter)) + ":", 0);
    }
    if (kept != nullptr) *kept = sweep.kept;
    return sweep.removed;
}

PartialSweeper::PartialSweeper(const DiskTable& disks, int64_t maxAgeSeconds, int wakeFd,
                               const std::atomic<bool>& stopping, std::atomic<int64_t>* held) {
    // A quarter of the age in milliseconds is the seconds times 250: 600 s gives 150000 ms, a day
    // is cut to 3600000, and 0 is raised to 250 so that the loop does not spin.
    const int64_t periodMs = std::clamp<int64_t>(maxAgeSeconds * 250, 250, 3600 * 1000);
    thread_ = std::thread([&disks, maxAgeSeconds, wakeFd, &stopping, periodMs, held] {
        while (!stopping.load()) {
            int64_t kept = 0;
            SweepExpiredPartials(disks, maxAgeSeconds, stopping, &kept);
            // A sweep that was stopped may have seen only part of the disks, so its count is not
            // published.
            if (held != nullptr && !stopping.load()) held->store(kept);
            pollfd wake{wakeFd, POLLIN, 0};
            int ready = 0;
            do {
                ready = ::poll(&wake, 1, static_cast<int>(periodMs));
            } while (ready < 0 && errno == EINTR && !stopping.load());
            // Only a timeout gives 0 and leads to another sweep; a readable wakeFd or a failed
            // poll ends the thread.
            if (ready != 0) break;
        }
    });
}

PartialSweeper::~PartialSweeper() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace VELK_Server
