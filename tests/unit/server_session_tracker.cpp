// A tracker that goes with sessions still in it: ended threads are joined
// (a joinable std::thread would end the process), blocked ones are woken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "sessions/SessionTracker.h"

namespace {

TEST(SessionTracker, GoesWithEndedSessionsNotYetReaped) {
    std::atomic<int> ran{0};
    {
        VELK_Server::SessionTracker tracker;
        ASSERT_TRUE(tracker.Start([&] { ++ran; }));
        ASSERT_TRUE(tracker.WaitAll(10000));
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(SessionTracker, WakesABlockedSessionBeforeItGoes) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<ssize_t> received{-2};
    {
        VELK_Server::SessionTracker tracker;
        tracker.Register(pair[0]);
        ASSERT_TRUE(tracker.Start([&] {
            char byte;
            received = ::recv(pair[0], &byte, 1, 0);
        }));
    }
    EXPECT_EQ(received.load(), 0);  // woken by the shutdown, not by data
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
