#include "relay/TokenBucket.h"

#include <algorithm>

namespace velk_relay {

TokenBucket::TokenBucket(double bytesPerSecond, double burstSeconds)
    : bytesPerSecond_(bytesPerSecond),
      burst_(std::max(0.0, burstSeconds)),
      // Empty at first: a run that starts with a transfer keeps to the
      // rate from its first byte.
      paid_(Clock::now()) {}

TokenBucket::Clock::time_point TokenBucket::Reserve(size_t bytes, Clock::time_point now) {
    const auto burst = std::chrono::duration_cast<Clock::duration>(burst_);
    const auto cost = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
    std::lock_guard<std::mutex> hold(lock_);
    // Idle time fills the bucket, up to the burst; a chunk goes once it
    // is paid for.
    paid_ = std::max(paid_, now - burst) + cost;
    return std::max(now, paid_);
}

}  // namespace velk_relay
