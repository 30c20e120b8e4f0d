// A tracker that goes with sessions still in it: ended threads are joined
// (a joinable std::thread would end the process), blocked ones are woken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>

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

namespace {

TEST(SessionTracker, ADeadlineShutsATricklingSocketDownAndAClearedOneDoesNot) {
    struct Case {
        const char* name;
        bool cleared;
        bool setAgain;  // after the clear, a new deadline for the same socket
        bool shutDown;
    };
    using Clock = VELK_Server::SessionTracker::Clock;
    for (const Case c : {Case{"kept", false, false, true}, Case{"cleared", true, false, false},
                         Case{"set again", true, true, true}}) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        VELK_Server::SessionTracker tracker;
        tracker.SetDeadline(pair[0], Clock::now() + std::chrono::milliseconds(100));
        if (c.cleared) tracker.ClearDeadline(pair[0]);
        if (c.setAgain) tracker.SetDeadline(pair[0], Clock::now() + std::chrono::milliseconds(100));
        pollfd entry{pair[0], POLLIN, 0};
        // Shut down: readable (end of stream) soon; cleared: still quiet.
        const int ready = ::poll(&entry, 1, c.shutDown ? 10000 : 500);
        EXPECT_EQ(ready, c.shutDown ? 1 : 0);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
