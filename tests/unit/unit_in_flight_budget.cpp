// The bytes a folder window may keep unconfirmed follow what the link
// confirms in a short span, between a floor and a ceiling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "transfer/InFlightBudget.h"

namespace {

using VELK::InFlightBudget;
using std::chrono::milliseconds;

struct Case {
    const char* name;
    int64_t bytesPerConfirmation;
    int confirmations;
    int everyMs;
    int askAfterMs;  // after the last confirmation
    int64_t expected;
};

const Case kCases[] = {
    {"nothing confirmed yet", 0, 0, 10, 0, InFlightBudget::kFloor},
    // 2 MiB/s: half a MiB a span, below the floor.
    {"slow link keeps the floor", 64 << 10, 40, 31, 0, InFlightBudget::kFloor},
    {"fast link confirms more than the floor", 512 << 10, 5, 10, 0, 5 * (512 << 10)},
    {"a fast loopback is held at the ceiling", 8 << 20, 10, 1, 0, InFlightBudget::kCeiling},
    {"a span without confirmations falls back to the floor", 8 << 20, 4, 1, 300,
     InFlightBudget::kFloor},
};

TEST(InFlightBudget, FollowsWhatTheLinkConfirms) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        InFlightBudget budget;
        const auto start = InFlightBudget::Clock::time_point{} + std::chrono::hours(1);
        auto now = start;
        for (int i = 0; i < c.confirmations; ++i) {
            now = start + milliseconds(i * c.everyMs);
            budget.Confirmed(c.bytesPerConfirmation, now);
        }
        EXPECT_EQ(budget.Bytes(now + milliseconds(c.askAfterMs)), c.expected);
    }
}

TEST(InFlightBudget, DoublesEveryRoundTripOnALongFastLink) {
    // The whole budget goes out and comes back confirmed one 50 ms round
    // trip later: each round trip's budget is what the span confirmed.
    InFlightBudget budget;
    auto now = InFlightBudget::Clock::time_point{} + std::chrono::hours(1);
    int64_t sent = budget.Bytes(now);
    for (int64_t expected : {int64_t{1} << 20, int64_t{2} << 20, int64_t{4} << 20, int64_t{8} << 20,
                             int64_t{16} << 20, int64_t{16} << 20}) {
        now += milliseconds(50);
        budget.Confirmed(sent, now);
        sent = budget.Bytes(now);
        EXPECT_EQ(sent, expected);
    }
}

}  // namespace
