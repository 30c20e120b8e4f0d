// How many bytes a folder window may keep sent and not confirmed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace VELK {

// The budget is what the link confirmed over the last span, never less than
// a floor nor more than a ceiling. A slow link keeps the floor, so a cut or
// a stop leaves little unconfirmed; a fast long link, whose confirmations
// come a round trip late, sees its budget double every round trip.
class InFlightBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int64_t kFloor = 1 << 20;
    static constexpr int64_t kCeiling = 16 << 20;
    static constexpr Clock::duration kSpan = std::chrono::milliseconds(250);

    void Confirmed(int64_t bytes, Clock::time_point now = Clock::now());
    int64_t Bytes(Clock::time_point now = Clock::now());

private:
    void Forget(Clock::time_point now);

    std::deque<std::pair<Clock::time_point, int64_t>> recent_;
    int64_t recentBytes_ = 0;
};

}  // namespace VELK
