#include "sessions/SessionTracker.h"

#include <sys/socket.h>

#include <chrono>
#include <system_error>

namespace VELK_Server {

SessionTracker::~SessionTracker() {
    ShutdownAll();
    for (Entry& entry : threads_) {
        if (entry.thread.joinable()) entry.thread.join();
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sockets_.find(fd);
    if (found != sockets_.end() && --found->second <= 0) sockets_.erase(found);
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
