// Bytes of large request frames that the server holds at once, across all
// connections: each such request costs a few times its size while it is
// read and parsed, so many of them together could take all the memory.
// A request that finds the budget spent waits its turn, first come first
// served, for a bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace VELK_Server {

class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;

    // What one request holds; given back when it ends.
    class Share {
    public:
        Share() = default;
        ~Share() { Release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        void Release();

    private:
        friend class RequestBudget;
        RequestBudget* budget_ = nullptr;
        int64_t bytes_ = 0;
    };

    // Takes bytes of a budget of limit bytes into share once the requests
    // that came before have theirs and the rest fits. False when that did
    // not happen by deadline, when stopping became true, or when bytes are
    // more than the whole limit.
    bool Take(int64_t bytes, int64_t limit, Clock::time_point deadline,
              const std::atomic<bool>& stopping, Share& share);
    int64_t InUse();

private:
    void Give(int64_t bytes);

    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t used_ = 0;
    uint64_t nextTicket_ = 0;
    std::list<uint64_t> waiting_;  // tickets in the order they came
};

}  // namespace VELK_Server
