#include "transfer/InFlightBudget.h"

#include <algorithm>

namespace VELK {

void InFlightBudget::Confirmed(int64_t bytes, Clock::time_point now) {
    if (bytes <= 0) return;
    Forget(now);
    recent_.emplace_back(now, bytes);
    recentBytes_ += bytes;
}

int64_t InFlightBudget::Bytes(Clock::time_point now) {
    Forget(now);
    const Clock::duration open = now - firstSent_;
    if (!sending_ || open <= Clock::duration::zero() || open >= kSpan)
        return std::clamp(recentBytes_, kFloor, kCeiling);
    const double overSpan = static_cast<double>(recentBytes_) * static_cast<double>(kSpan.count()) /
                            static_cast<double>(open.count());
    return std::clamp(static_cast<int64_t>(std::min(overSpan, static_cast<double>(kCeiling))), kFloor, kCeiling);
}

void InFlightBudget::Forget(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().first > kSpan) {
        recentBytes_ -= recent_.front().second;
        recent_.pop_front();
    }
}

}  // namespace VELK
