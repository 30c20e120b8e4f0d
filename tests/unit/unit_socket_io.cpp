// Socket I/O over a loopback TCP pair: exact lengths, time-outs, closed and
// reset peers, and sends that never raise SIGPIPE.
#include <ace/Time_Value.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/TempDir.h"
#include "platform/SocketIo.h"

using namespace RADOZEZ;

namespace {

// A connected pair on an ephemeral loopback port; both ends blocking.
class LoopbackPair : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, which getsockname then writes into the address that
    // connect uses. One thread can do all of this because the kernel completes the connection into
    // the listen queue before accept is called.
    void SetUp() override {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        near_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(near_, 0);
        ASSERT_EQ(connect(near_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        far_ = accept(listener, nullptr, nullptr);
        ASSERT_GE(far_, 0);
        close(listener);
    }
    // The checks skip an end that is already closed. The SIGPIPE test also calls this halfway
    // through and then SetUp, which overwrites both descriptors.
    void TearDown() override {
        if (near_ >= 0) close(near_);
        if (far_ >= 0) close(far_);
    }
    void CloseFar() {
        close(far_);
        // Without the -1, TearDown would close the number a second time, and by then it could
        // belong to another descriptor.
        far_ = -1;
    }
    // Closing with a zero linger time sends a reset instead of a FIN.
    void ResetFar() {
        const linger abort{1, 0};
        setsockopt(far_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        CloseFar();
    }
    // Bounded wait until the near end sees the far end's close or reset.
    void AwaitFarGone() {
        // A FIN makes the socket readable, and poll reports errors and hang-ups unasked. It reads
        // nothing, so a pending reset is still there for the call under test.
        pollfd entry{near_, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 5000), 1);
    }
    void SendFar(const std::string& bytes) {
        // Expects one send to take everything, which suits the few bytes that the tests pass.
        ASSERT_EQ(send(far_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    int near_ = -1;
    int far_ = -1;
    // 0 s and 200000 microseconds, so 0.2 s.
    const ACE_Time_Value shortLimit{0, 200000};
};

TEST_F(LoopbackPair, ExactLengthsBothWays) {
    const std::string big = velk_test::PatternBytes(3 << 20);
    std::string got(big.size(), '\0');
    size_t received = 0;
    // The far end has to be read at the same time, since 3 MB may not fit into the socket buffers
    // and the send would then stall.
    std::thread reader([&] {
        const ACE_Time_Value limit(10);
        EXPECT_EQ(RecvAll(far_, got.data(), got.size(), &limit, &received),
                  static_cast<ssize_t>(got.size()));
    });
    size_t sent = 0;
    const ACE_Time_Value limit(10);
    EXPECT_EQ(SendAll(near_, big.data(), big.size(), &limit, &sent),
              static_cast<ssize_t>(big.size()));
    // The reader writes got and received, so they may be looked at only after the join.
    reader.join();
    EXPECT_EQ(sent, big.size());
    EXPECT_EQ(received, big.size());
    // EXPECT_EQ would print both 3 MB strings on a failure.
    EXPECT_TRUE(got == big);
}

// The empty second buffer must neither end the send nor count as an error: the total is 4 + 0 + 8
// + 1048576 = 1048588 bytes.
TEST_F(LoopbackPair, GatheringSendTakesEveryBufferInOrder) {
    const std::string large = velk_test::PatternBytes(1 << 20, 7);
    std::string a = "head", b, c = "-middle-";
    std::vector<iovec> vectors = {{a.data(), a.size()},
                                  {b.data(), 0},
                                  {c.data(), c.size()},
                                  {const_cast<char*>(large.data()), large.size()}};
    const size_t total = a.size() + c.size() + large.size();
    std::string got(total, '\0');
    std::thread reader([&] {
        EXPECT_EQ(RecvAll(far_, got.data(), got.size(), nullptr), static_cast<ssize_t>(total));
    });
    size_t sent = 0;
    const ACE_Time_Value limit(10);
    EXPECT_EQ(SendVectorAll(near_, vectors.data(), static_cast<int>(vectors.size()), &limit, &sent),
              static_cast<ssize_t>(total));
    reader.join();
    EXPECT_EQ(sent, total);
    EXPECT_TRUE(got == a + c + large);
    // A count of zero buffers succeeds with 0.
    EXPECT_EQ(SendVectorAll(near_, vectors.data(), 0, &limit), 0);
}

// A time-out returns -1 even though bytes came in; how many is told only by the last argument,
// here 3 of the 10 wanted. The start value 99 shows that it is really written.
TEST_F(LoopbackPair, ReceiveTimeOutGivesEtimeAndWhatArrived) {
    SendFar("abc");
    char buffer[10];
    size_t received = 99;
    errno = 0;
    EXPECT_EQ(RecvAll(near_, buffer, sizeof buffer, &shortLimit, &received), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // A zero limit means one look without waiting, and an empty stream then counts as timed out.
    const ACE_Time_Value zero(0, 0);
    EXPECT_EQ(RecvAll(near_, buffer, 1, &zero), -1);
    EXPECT_EQ(errno, ETIME);
}

// An answer is waited for before it is read, with the results of RecvAll
// for every way the peer may answer.
TEST_F(LoopbackPair, AnAnswerIsReadAsRecvAllReadsIt) {
    enum class Peer { kLater, kAlready, kSilent, kCloses, kResets };
    struct Case {
        const char* name;
        Peer peer;
        ssize_t result;
        int error;
    } cases[] = {
        {"answers later", Peer::kLater, 3, 0},     {"answered already", Peer::kAlready, 3, 0},
        {"silent", Peer::kSilent, -1, ETIME},      {"closes", Peer::kCloses, 0, 0},
        {"resets", Peer::kResets, -1, ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::thread later;
        if (c.peer == Peer::kAlready) SendFar("abc");
        if (c.peer == Peer::kCloses) CloseFar();
        if (c.peer == Peer::kResets) {
            ResetFar();
            AwaitFarGone();
        }
        if (c.peer == Peer::kLater)
            later = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                SendFar("abc");
            });
        const ACE_Time_Value limit = c.peer == Peer::kSilent ? shortLimit : ACE_Time_Value(30);
        char buffer[3] = {};
        errno = 0;
        EXPECT_EQ(RecvAnswer(near_, buffer, sizeof buffer, &limit), c.result);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (c.result == 3) {
            EXPECT_EQ(std::string(buffer, 3), "abc");
        }
        if (later.joinable()) later.join();
    }
}

// Small buffers and 16 MB of data ensure that the send gets stuck partway. The kernel may adjust
// the buffer sizes it is given, so the test asks only for a count between nothing and everything.
TEST_F(LoopbackPair, SendTimeOutWhenThePeerReadsNothing) {
    const int small = 4096;
    setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(far_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(16 << 20, 'x');
    size_t sent = 0;
    errno = 0;
    EXPECT_EQ(SendAll(near_, big.data(), big.size(), &shortLimit, &sent), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
}

// The end of the stream returns 0 even after a partial read, so callers must take the 4 bytes from
// the count. A further call gives 0 again and sets the count back to 0.
TEST_F(LoopbackPair, ClosedPeerGivesZero) {
    SendFar("1234");
    CloseFar();
    char buffer[10];
    size_t received = 0;
    EXPECT_EQ(RecvAll(near_, buffer, sizeof buffer, nullptr, &received), 0);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(RecvAll(near_, buffer, sizeof buffer, &shortLimit, &received), 0);
    EXPECT_EQ(received, 0u);
}

TEST_F(LoopbackPair, ResetPeerGivesEconnreset) {
    ResetFar();
    AwaitFarGone();
    char buffer[4];
    errno = 0;
    EXPECT_EQ(RecvAll(near_, buffer, sizeof buffer, &shortLimit), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(LoopbackPair, SendsAfterThePeerWentNeverRaiseSigpipe) {
    // The test means something only while SIGPIPE would kill the process.
    struct sigaction current {};
    // With no new action given, this only reads the current one. If SIGPIPE were ignored, the test
    // would stop here instead of passing without proof.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    for (bool reset : {false, true}) {
        // The second round needs a new connection, because the first one is already broken.
        if (reset) {
            TearDown();
            SetUp();
            ResetFar();
        } else {
            CloseFar();
        }
        AwaitFarGone();
        const std::string chunk(1024, 'y');
        iovec vectors[2] = {{const_cast<char*>(chunk.data()), chunk.size()},
                            {const_cast<char*>(chunk.data()), chunk.size()}};
        ssize_t result = 0;
        // The first send after a FIN may still be taken; the reset it draws
        // fails the next ones.
        for (int attempt = 0; attempt < 50 && result >= 0; ++attempt) {
            // Even attempts use the gathering send and odd ones the plain send, so both run
            // against a vanished peer. The loop stops at the first failure, which leaves its
            // result and errno for the checks below.
            result = attempt % 2 ? SendAll(near_, chunk.data(), chunk.size(), &shortLimit)
                                 : SendVectorAll(near_, vectors, 2, &shortLimit);
            if (result >= 0) {
                pollfd entry{near_, POLLIN, 0};
                poll(&entry, 1, 100);
            }
        }
        EXPECT_EQ(result, -1);
        // Which of the two appears depends on whether the reset is still pending or was already
        // reported.
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    }
}

TEST_F(LoopbackPair, UntimedReceiveWaitsThroughASocketReceiveTimeOut) {
    // What a proxy tunnel leaves behind: a 5 s SO_RCVTIMEO (shortened here).
    const timeval brief{0, 50000};
    ASSERT_EQ(setsockopt(near_, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief), 0);
    std::thread late([this] {
        // Six times the 50 ms set on the socket, so a receive that took the socket's own time-out
        // for an end would fail before the data comes.
        poll(nullptr, 0, 300);  // longer than the socket's own time-out
        SendFar("late");
    });
    char buffer[4];
    EXPECT_EQ(RecvAll(near_, buffer, sizeof buffer, nullptr), 4);
    late.join();
    EXPECT_EQ(std::string(buffer, 4), "late");
}

// Gives 0 for silence, 1 for data or a closed peer, and -1 for a bad descriptor. A result of 1
// therefore does not promise a byte to read.
TEST_F(LoopbackPair, PollReadableNow) {
    EXPECT_EQ(PollReadableNow(near_), 0);
    SendFar("x");
    pollfd entry{near_, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    EXPECT_EQ(PollReadableNow(near_), 1);
    char byte;
    ASSERT_EQ(recv(near_, &byte, 1, 0), 1);
    EXPECT_EQ(PollReadableNow(near_), 0);
    CloseFar();
    AwaitFarGone();
    EXPECT_EQ(PollReadableNow(near_), 1);

    // A duplicate is closed so that near_ stays open for TearDown, while its number is surely not
    // a valid descriptor any more.
    const int closed = dup(near_);
    close(closed);
    EXPECT_EQ(PollReadableNow(closed), -1);
}

TEST_F(LoopbackPair, NoDelay) {
    SetNoDelay(near_);
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(near_, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    // The option counts as set with any nonzero value.
    EXPECT_NE(value, 0);
}

TEST_F(LoopbackPair, SpinSeesWhatIsAlreadyThereAndLeavesItToBeRead) {
    SendFar("x");
    pollfd entry{near_, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    // Whatever the budget, the spin takes nothing from the stream.
    if (SpinBudgetMicroseconds() > 0) {
        EXPECT_TRUE(SpinUntilReadable(near_));
    }
    char byte = 0;
    // MSG_DONTWAIT makes the test fail instead of hang if the spin had consumed the byte.
    ASSERT_EQ(recv(near_, &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_FALSE(SpinUntilReadable(near_));  // silence: the budget runs out
    CloseFar();
    AwaitFarGone();
    if (SpinBudgetMicroseconds() > 0) {
        EXPECT_TRUE(SpinUntilReadable(near_));
    }
}

// Without a setting the budget is 0 up to 3 CPUs and 200 from 4 on. A whole number overrides the
// CPUs and is held between 0 and 1000: "5000" gives 1000 and "-3" gives 0. Anything else falls
// back to the CPU rule, so "40us" with 16 CPUs gives 200, not 40.
TEST(SpinBudget, FromTheSettingOrTheCpus) {
    struct Case {
        const char* setting;
        int cpus;
        int budget;
    } const cases[] = {
        {nullptr, 1, 0},   {nullptr, 2, 0},     {nullptr, 3, 0},     {nullptr, 4, 200},
        {nullptr, 64, 200}, {"0", 16, 0},       {"250", 2, 250},     {"5000", 2, 1000},
        {"-3", 16, 0},     {"", 16, 200},       {"abc", 2, 0},       {"40us", 16, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpinBudgetFor(c.setting, c.cpus), c.budget)
            << (c.setting ? c.setting : "(none)") << " with " << c.cpus << " CPUs";
    }
}

}  // namespace
