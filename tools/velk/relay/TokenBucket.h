// One rate shared by many senders: each asks when its next chunk may go.
// The bucket starts empty; idle time fills it up to the burst, which may
// then go at once. Over any span of time T no more than rate * T + burst
// bytes are let through, and from the start no more than rate * T. With no
// burst it is a link of that rate that sends one chunk after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace velk_relay {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // bytesPerSecond > 0; burstSeconds: how much of the rate an idle
    // bucket holds.
    TokenBucket(double bytesPerSecond, double burstSeconds);

    // Takes bytes from the bucket: the time at which they may be sent (now
    // or later). Chunks reserved one after another are due in that order.
    Clock::time_point Reserve(size_t bytes, Clock::time_point now = Clock::now());

    double bytesPerSecond() const { return bytesPerSecond_; }
    double burstBytes() const { return bytesPerSecond_ * burst_.count(); }

private:
    const double bytesPerSecond_;
    const std::chrono::duration<double> burst_;
    std::mutex lock_;
    // When the bytes reserved so far have been paid for at the rate.
    Clock::time_point paid_;
};

}  // namespace velk_relay
