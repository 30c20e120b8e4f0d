#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace VELK_Server {

// Sockets of running sessions, so that a shutdown can wake every blocked
// receive; and the session threads, so that it can wait for them.
class SessionTracker {
public:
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

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> threads_;
    std::map<int, int> sockets_;
};

}  // namespace VELK_Server
