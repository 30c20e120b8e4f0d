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
    return std::clamp(recentBytes_, kFloor, kCeiling);
}

void InFlightBudget::Forget(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().first > kSpan) {
        recentBytes_ -= recent_.front().second;
        recent_.pop_front();
    }
}

}  // namespace VELK
