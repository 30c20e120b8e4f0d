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

SessionTracker::DeadlineShard& SessionTracker::ShardOf(int fd) {
    return shards_[static_cast<size_t>(fd) % kDeadlineShards];
}

void SessionTracker::SetDeadline(int fd, Clock::time_point when) {
    if (fd < 0) return;
    {
        DeadlineShard& shard = ShardOf(fd);
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.deadlines[fd] = when;
    }
    // The watchdog wakes by watchdogWake_ (at least once a second while
    // deadlines are set, the end of time while it idles or ends): only an
    // earlier deadline needs the watchdog's lock, to wake or start it.
    if (when >= Clock::time_point(Clock::duration(watchdogWake_.load()))) return;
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
    deadlineChanged_.notify_all();
}

void SessionTracker::ClearDeadline(int fd) {
    if (fd < 0) return;
    // Under the shard's lock: once this returns, the watchdog no longer
    // touches fd, so its owner may close it. The watchdog is not woken: a
    // data connection sets and clears a deadline several times a file. It
    // looks again within a second, finds none left and ends a second later.
    // The entry stays, at the end of time, for the watchdog to drop: the
    // next deadline of the socket reuses it instead of allocating anew.
    DeadlineShard& shard = ShardOf(fd);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.deadlines.find(fd);
    if (found != shard.deadlines.end()) found->second = Clock::time_point::max();
}

SessionTracker::Clock::time_point SessionTracker::ShutDownExpired(Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (DeadlineShard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (auto it = shard.deadlines.begin(); it != shard.deadlines.end();) {
            if (it->second == Clock::time_point::max()) {
                it = shard.deadlines.erase(it);  // cleared
            } else if (it->second <= now) {
                ::shutdown(it->first, SHUT_RDWR);
                it = shard.deadlines.erase(it);
            } else {
                next = std::min(next, it->second);
                ++it;
            }
        }
    }
    return next;
}

void SessionTracker::WatchDeadlines() {
    std::unique_lock<std::mutex> lock(deadlineMutex_);
    while (!watchdogStop_) {
        // The end of time first: a deadline set during the look takes the
        // slow way in SetDeadline and wakes the wait below.
        watchdogWake_.store(Clock::time_point::max().time_since_epoch().count());
        const auto now = Clock::now();
        const auto next = ShutDownExpired(now);
        if (next != Clock::time_point::max()) {
            const auto wake = std::min(next, now + kWatchdogLook);
            watchdogWake_.store(wake.time_since_epoch().count());
            deadlineChanged_.wait_until(lock, wake);
            continue;
        }
        // Idle a while: the thread ends, so a quiet server keeps no thread
        // for it; the next deadline starts one again.
        if (!deadlineChanged_.wait_for(lock, kWatchdogLook, [this] {
                return watchdogStop_ || ShutDownExpired(Clock::now()) != Clock::time_point::max();
            })) {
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
