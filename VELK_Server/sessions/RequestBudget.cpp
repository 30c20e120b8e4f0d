#include "sessions/RequestBudget.h"

#include <algorithm>

namespace VELK_Server {

void RequestBudget::Share::Release() {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

bool RequestBudget::Take(int64_t bytes, int64_t limit, Clock::time_point deadline,
                         const std::atomic<bool>& stopping, Share& share) {
    share.Release();
    if (bytes > limit) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    const auto mine = waiting_.insert(waiting_.end(), ticket);
    bool taken = false;
    while (true) {
        if (waiting_.front() == ticket && used_ + bytes <= limit) {
            used_ += bytes;
            taken = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline || stopping.load()) break;
        // A stop sets a flag and wakes nobody here: look at it now and then.
        changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(200)));
    }
    waiting_.erase(mine);
    lock.unlock();
    // The next in line may fit now, or is at the front now.
    changed_.notify_all();
    if (taken) {
        share.budget_ = this;
        share.bytes_ = bytes;
    }
    return taken;
}

int64_t RequestBudget::InUse() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

void RequestBudget::Give(int64_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        used_ -= bytes;
    }
    changed_.notify_all();
}

}  // namespace VELK_Server
