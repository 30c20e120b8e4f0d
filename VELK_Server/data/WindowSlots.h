// The announcements that folder windows hold at once, across the server.
// Each pending announcement keeps its partial and the partial's folder open
// (two descriptors) and its path in memory, so the windows of all
// connections take from one pool: a connection is offered its share of
// what is left, and none when nothing is left (it then speaks the plain
// exchange, a file at a time).
#pragma once

#include <cstddef>
#include <mutex>

namespace VELK_Server {

class WindowSlots {
public:
    // What one connection holds; given back when it ends.
    class Hold {
    public:
        Hold() = default;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        size_t count() const { return count_; }

    private:
        friend class WindowSlots;
        WindowSlots* slots_ = nullptr;
        size_t count_ = 0;
    };

    void SetTotal(size_t total);
    // Up to want slots into hold (which holds none before); how many.
    size_t Take(size_t want, Hold& hold);
    // A connection's share: up to most slots, yet no more than an eighth of
    // what is left unless that is below least, so that the first windows of
    // a busy server leave room for the next ones.
    size_t TakeShare(size_t most, size_t least, Hold& hold);
    size_t InUse();

private:
    void Give(size_t count);

    static constexpr size_t kShareOfLeft = 8;

    std::mutex mutex_;
    size_t total_ = 0;
    size_t used_ = 0;
};

}  // namespace VELK_Server
