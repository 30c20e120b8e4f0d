#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace VELK_Server {

// Sockets of running sessions, so that a shutdown can wake every blocked
// receive; the session threads, so that it can wait for them; and the
// deadlines of sessions, which end a connection that is too slow however
// it trickles (a time-out per wait never fires for a byte every few
// seconds).
class SessionTracker {
public:
    using Clock = std::chrono::steady_clock;

    // Wakes the sessions still tracked and waits for them: a thread left
    // joinable would end the process, one left running would outlive the
    // context it reads.
    ~SessionTracker();
    // Runs body on a new thread; false when the thread cannot start.
    bool Start(std::function<void()> body);
    void Register(int fd);
    void Unregister(int fd);
    void ShutdownAll();
    // Waits up to timeoutMs for all sessions; true when none is left.
    bool WaitAll(int timeoutMs);
    // Joins the threads that have ended.
    void Reap();
    // Lets the threads still running go (the process is about to end).
    void DetachAll();
    size_t Running();

    // Shuts fd down at when (a blocked receive or send on it then ends),
    // unless the deadline is cleared first; one deadline per socket, a new
    // one replaces the old. Negative fd: nothing.
    void SetDeadline(int fd, Clock::time_point when);
    void ClearDeadline(int fd);

private:
    // Deadlines live in shards by socket: sessions set and clear them
    // several times a file, and one lock for all of them made the sessions
    // wait on each other.
    static constexpr size_t kDeadlineShards = 64;
    struct DeadlineShard {
        std::mutex mutex;
        std::map<int, Clock::time_point> deadlines;
    };
    DeadlineShard& ShardOf(int fd);
    // Shuts down the sockets whose deadline has passed; the earliest one
    // left (the end of time when none).
    Clock::time_point ShutDownExpired(Clock::time_point now);
    void WatchDeadlines();

    struct Entry {
        std::thread thread;
        bool done = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> threads_;
    std::map<int, int> sockets_;

    std::array<DeadlineShard, kDeadlineShards> shards_;
    std::mutex deadlineMutex_;  // the watchdog's state
    std::condition_variable deadlineChanged_;
    std::thread watchdog_;  // started with the first deadline
    bool watchdogStop_ = false;
    bool watchdogRunning_ = false;
    // When the watchdog wakes next, as a count of Clock ticks.
    std::atomic<Clock::rep> watchdogWake_{Clock::time_point::max().time_since_epoch().count()};
};

// Runs a session's body so that nothing it throws ends the process: an
// allocation that fails (a peer's huge frame under a memory limit) or any
// other exception ends that session only, logged with label#id.
void RunGuarded(const char* label, uint64_t id, const std::function<void()>& body);

// A deadline for as long as the object lives.
class ScopedDeadline {
public:
    ScopedDeadline(SessionTracker& tracker, int fd, SessionTracker::Clock::time_point when)
        : tracker_(tracker), fd_(fd), when_(when) {
        tracker_.SetDeadline(fd_, when_);
    }
    ~ScopedDeadline() { tracker_.ClearDeadline(fd_); }
    ScopedDeadline(const ScopedDeadline&) = delete;
    ScopedDeadline& operator=(const ScopedDeadline&) = delete;
    bool Passed() const { return SessionTracker::Clock::now() >= when_; }

private:
    SessionTracker& tracker_;
    int fd_;
    SessionTracker::Clock::time_point when_;
};

}  // namespace VELK_Server
