// How many bytes a folder window may keep sent and not confirmed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace VELK {

// The budget is what the link confirmed over the last span (a file's bytes,
// or an announcement the server answered), never less than a floor nor more
// than a ceiling. A slow link keeps the floor, so a cut or a stop leaves
// little unconfirmed. Before a whole span has passed since the first bytes
// went, what was confirmed so far counts at its rate over the span: the
// link carried at least that much in that time, so a fast long link, whose
// first confirmations come a round trip late, is trusted with a span's
// worth of that rate at once instead of doubling per round trip.
class InFlightBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int64_t kFloor = 1 << 20;
    static constexpr int64_t kCeiling = 16 << 20;
    static constexpr Clock::duration kSpan = std::chrono::milliseconds(250);

    // When the first bytes go (the first announcement); later calls change
    // nothing.
    void Sending(Clock::time_point now = Clock::now()) {
        if (!sending_) sending_ = true, firstSent_ = now;
    }

    void Confirmed(int64_t bytes, Clock::time_point now = Clock::now());
    int64_t Bytes(Clock::time_point now = Clock::now());

private:
    void Forget(Clock::time_point now);

    bool sending_ = false;
    Clock::time_point firstSent_;
    std::deque<std::pair<Clock::time_point, int64_t>> recent_;
    int64_t recentBytes_ = 0;
};

}  // namespace VELK
