// The server's budget of large requests held at once: what fits is taken,
// what does not waits for a share given back, up to its deadline or a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "sessions/RequestBudget.h"

namespace {

using VELK_Server::RequestBudget;
using Clock = RequestBudget::Clock;
using namespace std::chrono_literals;

constexpr int64_t kLimit = 64;

TEST(RequestBudget, TakesWhatFitsAndRefusesWhatNeverCan) {
    RequestBudget budget;
    std::atomic<bool> stopping{false};
    struct Case {
        int64_t held;  // taken first
        int64_t bytes;
        bool taken;
    };
    const Case cases[] = {{0, 64, true}, {0, 65, false}, {32, 32, true}, {60, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        RequestBudget::Share first;
        if (c.held > 0) {
            ASSERT_TRUE(budget.Take(c.held, kLimit, Clock::now(), stopping, first));
        }
        RequestBudget::Share second;
        EXPECT_EQ(budget.Take(c.bytes, kLimit, Clock::now() + 30s, stopping, second), c.taken);
        EXPECT_EQ(budget.InUse(), c.held + (c.taken ? c.bytes : 0));
    }
    EXPECT_EQ(budget.InUse(), 0);
}

TEST(RequestBudget, AWaitEndsWithAShareGivenBackItsDeadlineOrAStop) {
    RequestBudget budget;
    std::atomic<bool> stopping{false};
    RequestBudget::Share holder;
    ASSERT_TRUE(budget.Take(60, kLimit, Clock::now(), stopping, holder));

    // The deadline passes: refused, nothing taken.
    RequestBudget::Share late;
    EXPECT_FALSE(budget.Take(10, kLimit, Clock::now() + 100ms, stopping, late));
    EXPECT_EQ(budget.InUse(), 60);

    // A share given back: the waiter gets its own.
    RequestBudget::Share waiter;
    auto waited = std::async(std::launch::async, [&] {
        return budget.Take(10, kLimit, Clock::now() + 60s, stopping, waiter);
    });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    holder.Release();
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(budget.InUse(), 10);

    // A stop ends a wait long before its deadline.
    RequestBudget::Share big;
    auto stopped = std::async(std::launch::async, [&] {
        return budget.Take(64, kLimit, Clock::now() + 3600s, stopping, big);
    });
    stopping = true;
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    waiter.Release();
    EXPECT_EQ(budget.InUse(), 0);
}

}  // namespace
