#include "sessions/SessionTracker.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "Log.h"

namespace VELK_Server {

namespace {

// The longest the watchdog sleeps while deadlines are set.
constexpr auto kWatchdogLook = std::chrono::seconds(1);

}  // namespace

SessionTracker::~SessionTracker() {
    {
        std::lock_guard<std::mutex> lock(deadlineMutex_);
        watchdogStop_ = true;
        deadlineChanged_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
    ShutdownAll();
    for (Entry& entry : threads_) {
        if (entry.thread.joinable()) entry.thread.join();
    }
}

void RunGuarded(const char* label, uint64_t id, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        VLOG(kError, label << "#" << id << " ran out of memory; ending this session");
    } catch (const std::exception& e) {
        VLOG(kError, label << "#" << id << " failed: " << Printable(std::string_view(e.what()))
                           << "; ending this session");
    } catch (...) {
        VLOG(kError, label << "#" << id << " failed; ending this session");
    }
}

bool SessionTracker::Start(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back();
    auto entry = std::prev(threads_.end());
    try {
        // The entry is complete before the thread can mark it done: the
        // body takes the same lock at its end.
        entry->thread = std::thread([this, entry, body = std::move(body)]() {
            body();
            std::lock_guard<std::mutex> done(mutex_);
            entry->done = true;
            changed_.notify_all();
        });
    } catch (const std::system_error&) {
        threads_.erase(entry);
        return false;
    }
    return true;
}

void SessionTracker::Register(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sockets_[fd];
}

void SessionTracker::Unregister(int fd) {
    ClearDeadline(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sockets_.find(fd);
    if (found != sockets_.end() && --found->second <= 0) sockets_.erase(found);
}

void SessionTracker::SetDeadline(int fd, Clock::time_point when) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(deadlineMutex_);
    if (watchdogStop_) return;
    if (!watchdogRunning_) {
        // One that ended while idle has returned or is returning.
        if (watchdog_.joinable()) watchdog_.join();
        watchdogRunning_ = true;
        try {
            watchdog_ = std::thread([this] { WatchDeadlines(); });
        } catch (const std::system_error&) {
            // Without a watchdog the time-out per wait still holds.
            watchdogRunning_ = false;
            return;
        }
    }
    deadlines_[fd] = when;
    // The watchdog sleeps until its earliest deadline; only an earlier one
    // needs to wake it.
    if (when < watchdogWake_) deadlineChanged_.notify_all();
}

void SessionTracker::ClearDeadline(int fd) {
    if (fd < 0) return;
    // Under the lock: once this returns, the watchdog no longer touches
    // fd, so its owner may close it.
    std::lock_guard<std::mutex> lock(deadlineMutex_);
    // The watchdog is not woken: a data connection sets and clears a
    // deadline several times a file, and waking it each time costs more
    // than the file. It looks again within a second, finds the map empty
    // and ends a second later.
    deadlines_.erase(fd);
}

void SessionTracker::WatchDeadlines() {
    std::unique_lock<std::mutex> lock(deadlineMutex_);
    while (!watchdogStop_) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto it = deadlines_.begin(); it != deadlines_.end();) {
            if (it->second <= now) {
                ::shutdown(it->first, SHUT_RDWR);
                it = deadlines_.erase(it);
            } else {
                next = std::min(next, it->second);
                ++it;
            }
        }
        if (next != Clock::time_point::max()) {
            // At least once a second: a cleared deadline does not wake the
            // watchdog, so this is where it learns that none are left.
            watchdogWake_ = std::min(next, now + kWatchdogLook);
            deadlineChanged_.wait_until(lock, watchdogWake_);
            continue;
        }
        watchdogWake_ = next;
        // Idle a while: the thread ends, so a quiet server keeps no thread
        // for it; the next deadline starts one again.
        if (!deadlineChanged_.wait_for(lock, std::chrono::seconds(1),
                                       [this] { return watchdogStop_ || !deadlines_.empty(); })) {
            watchdogRunning_ = false;
            return;
        }
    }
    watchdogRunning_ = false;
}

void SessionTracker::ShutdownAll() {
    // Under the lock: a socket is unregistered before it is closed, so no
    // number here belongs to another file by now.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& socket : sockets_) ::shutdown(socket.first, SHUT_RDWR);
}

bool SessionTracker::WaitAll(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        for (const Entry& entry : threads_) {
            if (!entry.done) return false;
        }
        return true;
    });
}

void SessionTracker::Reap() {
    std::list<Entry> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            if (it->done) ended.splice(ended.end(), threads_, it);
            it = next;
        }
    }
    for (Entry& entry : ended) entry.thread.join();
}

void SessionTracker::DetachAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entries stay: a detached thread still marks its own when it ends.
    for (Entry& entry : threads_) {
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

size_t SessionTracker::Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Entry& entry : threads_) count += entry.done ? 0 : 1;
    return count;
}

}  // namespace VELK_Server
