// The shared rate of the relays: whatever the senders ask, the bytes let
// through by any time stay within the rate (and the burst an idle bucket
// holds), chunks are due in the order reserved, and an idle bucket lets a
// burst go at once, no more. Times are given, so nothing here sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "relay/TokenBucket.h"

namespace {

using velk_relay::TokenBucket;
using Clock = TokenBucket::Clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Clock::duration After(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Case {
    double rate;   // bytes a second
    double burst;  // seconds
    size_t chunk;  // largest chunk
    double gapSeconds;  // largest pause between two requests
};

const Case kCases[] = {
    {1048576, 0.1, 16384, 0.0},  {1048576, 0.1, 16384, 0.05}, {20 * 1048576.0, 0.1, 65536, 0.01},
    {1024, 0.1, 512, 0.2},       {1048576, 0, 65536, 0.02},   {3e9, 0.1, 65536, 0.001},
};

// Many senders at random moments: by each chunk's due time, all bytes due
// until then fit rate * elapsed + burst, and rate * elapsed from the start
// (the bucket starts empty).
TEST(TokenBucket, NoSpanLetsMoreThroughThanTheRateAllows) {
    for (const Case& c : kCases) {
        TokenBucket bucket(c.rate, c.burst);
        const Clock::time_point start = Clock::now();
        std::mt19937 random(7);
        Clock::time_point now = start;
        struct Sent {
            Clock::time_point due;
            size_t bytes;
        };
        std::vector<Sent> sent;
        Clock::time_point lastDue = start;
        for (int i = 0; i < 2000; ++i) {
            now += After(std::uniform_real_distribution<double>(0, c.gapSeconds)(random));
            const size_t bytes = 1 + random() % c.chunk;
            const Clock::time_point due = bucket.Reserve(bytes, now);
            EXPECT_GE(due, now) << "a chunk due before it was asked for";
            EXPECT_GE(due, lastDue) << "chunks out of order";
            lastDue = due;
            sent.push_back({due, bytes});
        }
        // Every span [from, to] between due times: the bytes due in it.
        for (size_t a = 0; a < sent.size(); a += 97) {
            double bytes = 0;
            for (size_t b = a; b < sent.size(); ++b) {
                bytes += static_cast<double>(sent[b].bytes);
                const double span = Seconds(sent[b].due - sent[a].due);
                // The first chunk of the span was paid for before it; the
                // slack is the clock's nanoseconds, rounded per chunk.
                const double allowed = c.rate * span + c.rate * c.burst + static_cast<double>(sent[a].bytes);
                ASSERT_LE(bytes, allowed * (1 + 1e-6) + 64) << "rate " << c.rate << " from chunk " << a;
            }
        }
        double total = 0;
        for (const Sent& s : sent) total += static_cast<double>(s.bytes);
        EXPECT_LE(total, c.rate * (Seconds(sent.back().due - start) + 0.001) + 64) << "rate " << c.rate;
    }
}

TEST(TokenBucket, AnIdleBucketLetsItsBurstGoAtOnceAndNoMore) {
    const double rate = 1048576;
    TokenBucket bucket(rate, 0.1);
    const Clock::time_point later = Clock::now() + std::chrono::seconds(10);
    // A tenth of a second's worth goes at once after a long pause...
    EXPECT_EQ(bucket.Reserve(static_cast<size_t>(rate * 0.1), later), later);
    // ... and the next chunk waits for what it costs.
    const Clock::time_point next = bucket.Reserve(static_cast<size_t>(rate * 0.05), later);
    EXPECT_NEAR(Seconds(next - later), 0.05, 1e-5);
}

TEST(TokenBucket, SendersShareOneRate) {
    const double rate = 1048576;
    TokenBucket bucket(rate, 0.1);
    const Clock::time_point start = Clock::now() + std::chrono::seconds(5);
    Clock::time_point last = start;
    // Four senders, each asking for 256 KiB in 16 KiB chunks at the same
    // moment: all of it together takes the rate's time, less the burst.
    for (int chunk = 0; chunk < 16; ++chunk)
        for (int sender = 0; sender < 4; ++sender) last = std::max(last, bucket.Reserve(16384, start));
    EXPECT_NEAR(Seconds(last - start), 1.0 - 0.1, 1e-6);
}

}  // namespace
