// The lock of an unfinished upload's partial: one holder at a time. Holders
// in this process wait for each other on a condition variable (the session
// of an upload that was just interrupted lets go a moment after its client
// went); another process's holder (an advisory flock) is never waited for.
// A lock counts only while the partial's name still leads to the locked
// file: an upload that held it may have committed or removed it meanwhile.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>

#include "platform/UniqueFd.h"

namespace VELK_Server {

// Whether name in the folder is the file of status held (a link is not
// followed), and whether it leads to the open file fd.
bool NameLeadsToFile(int parentFd, const std::string& name, const struct stat& held);
bool NameLeadsTo(int parentFd, const std::string& name, int fd);

// An open partial and its lock. An unlock names the descriptor while it is
// still open; a close lets the lock go with it, so no descriptor number is
// ever unlocked after its reuse.
class PartialLock {
public:
    PartialLock() = default;
    ~PartialLock() { Close(); }
    PartialLock(const PartialLock&) = delete;
    PartialLock& operator=(const PartialLock&) = delete;

    // Owns fd and takes its lock, waiting up to wait for a holder in this
    // process; false (fd closed) when it stays held. seen, when given,
    // receives the file's status as read before the lock was taken.
    bool Take(RADOZEZ::UniqueFd fd, std::chrono::milliseconds wait, struct stat* seen = nullptr);
    int fd() const { return fd_.get(); }
    bool locked() const { return locked_; }
    // Lets go of the lock (a waiter takes over at once); the file stays open.
    void Unlock();
    // Lets go and closes the file.
    void Close();

private:
    // After the flock is gone: the next holder in this process may take it.
    void LetWaitersIn();

    RADOZEZ::UniqueFd fd_;
    bool locked_ = false;
    std::pair<dev_t, ino_t> file_{};
};

// How long an upload waits for the partial's holder in this process.
constexpr std::chrono::milliseconds kPartialLockWait{1000};

// Opens the partial name in the folder into lock and takes the lock without
// waiting: false when it is not there, not a regular file, no longer that
// name's partial, or held by an upload (busy then says so).
bool OpenLockedPartial(int parentFd, const std::string& name, PartialLock& lock, bool& busy);

}  // namespace VELK_Server
