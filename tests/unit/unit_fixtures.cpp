// The shared test fixtures themselves: their frame encoding, the scripted
// peer's order and failure reporting, and child processes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fixtures/ChildProcess.h"
#include "fixtures/FreePort.h"
#include "fixtures/RealProxies.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/WireBytes.h"

using namespace velk_test;

namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error result; without it SIGPIPE would end
// the whole test program. A failed ASSERT leaves only this helper, and the calling test runs on.
void SendAllBytes(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

}  // namespace

// A frame is a header holding the payload's length as decimal text, then the text in UTF-16 with
// the low byte first and a two-byte zero at the end. The length counts bytes and includes that
// zero, so "A" gives 4 and the empty text gives 2. U+1F600 becomes the units D83D and DE00, hence
// the bytes 3d d8 00 de.
TEST(TestFrameEncoding, MatchesTheWireForm) {
    struct Case {
        std::wstring text;
        std::string payload;
    } cases[] = {
        {L"", std::string("\0\0", 2)},
        {L"A", std::string("A\0\0\0", 4)},
        {L"\u4e2d", std::string("\x2d\x4e\0\0", 4)},
        // Above U+FFFF: a surrogate pair.
        {L"\U0001F600", std::string("\x3d\xd8\x00\xde\0\0", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeTestFrame(c.text), FrameHeader(std::to_string(c.payload.size())) + c.payload);
        // Drops the two bytes of the closing zero before decoding.
        EXPECT_EQ(FromUtf16Le(c.payload.substr(0, c.payload.size() - 2)), c.text);
    }
}

TEST(ScriptedPeerTest, PlaysScriptsInOrderOfConnections) {
    // The first connection gets the first script and the second connection the second, so the
    // clients below must connect in this order.
    ScriptedPeer peer({
        [](PeerConnection& c) {
            EXPECT_EQ(c.ReadFrame(), L"hello \U0001F600");
            c.WriteControlBlock("OK");
        },
        [](PeerConnection& c) {
            EXPECT_EQ(c.peerAddress(), "127.0.0.1");
            c.Write("second");
            EXPECT_TRUE(c.WaitForClose(5000));
        },
    });
    int a = ConnectTo("127.0.0.1", peer.port());
    SendAllBytes(a, EncodeTestFrame(L"hello \U0001F600"));
    // The reply is one control block of 255 bytes, the same form as a frame header.
    EXPECT_EQ(RecvExact(a, 255), FrameHeader("OK"));
    ::close(a);
    int b = ConnectTo("127.0.0.1", peer.port());
    EXPECT_EQ(RecvExact(b, 6), "second");
    ::close(b);
    // Wait comes before the counts are read, so both scripts have ended by then.
    EXPECT_TRUE(peer.Wait());
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_TRUE(peer.failures().empty());
}

TEST(ScriptedPeerTest, ListensOnIpv6Loopback) {
    ScriptedPeer peer({[](PeerConnection& c) { EXPECT_EQ(c.ReadExact(2), "v6"); }}, "::1");
    int fd = ConnectTo("::1", peer.port());
    SendAllBytes(fd, "v6");
    EXPECT_TRUE(peer.Wait());
    ::close(fd);
}

TEST(ScriptedPeerTest, ReportsWhatAScriptThrows) {
    ScriptedPeer peer({[](PeerConnection& c) { c.ReadExact(10); }});
    int fd = ConnectTo("127.0.0.1", peer.port());
    SendAllBytes(fd, "short");
    ::close(fd);
    // The macro catches the failure that Wait reports and checks that its text contains this
    // phrase, so the expected failure does not fail this test. "short" is 5 of the 10 bytes asked
    // for.
    EXPECT_NONFATAL_FAILURE(peer.Wait(), "client closed after 5 of 10 bytes");
    ASSERT_EQ(peer.failures().size(), 1u);
}

TEST(ScriptedPeerTest, RejectsBrokenFrames) {
    // In order: 3 bytes cannot be whole two-byte units; the units of "ab\0c" are 0x6261 and
    // 0x6300, so the last is not the closing zero; a space follows the digit where the header's
    // zero padding should begin, in a header of the full 255 bytes; and an all-zero header has no
    // digits.
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {FrameHeader("3") + "abc", "not whole UTF-16"},
        {FrameHeader("4") + std::string("ab\0c", 4), "zero code unit"},
        {std::string("4 ") + std::string(253, '\0'), "not padded"},
        {FrameHeader(""), "without a length"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer({[](PeerConnection& p) { p.ReadFrame(); }});
        int fd = ConnectTo("127.0.0.1", peer.port());
        SendAllBytes(fd, c.bytes);
        // The client closes only after Wait, so the failure comes from the bytes sent and not from
        // an early close.
        EXPECT_NONFATAL_FAILURE(peer.Wait(), c.why);
        ::close(fd);
    }
}

TEST(ScriptedPeerTest, ResetReachesTheClient) {
    ScriptedPeer peer({[](PeerConnection& c) {
        // Waiting for the client's byte makes sure its send is over before the reset, which could
        // otherwise make the send fail instead of the read.
        c.ReadExact(1);
        c.Reset();
    }});
    int fd = ConnectTo("127.0.0.1", peer.port());
    SendAllBytes(fd, "x");
    char b;
    // An orderly close would give 0 here; -1 with ECONNRESET shows a real reset.
    EXPECT_EQ(::recv(fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
    EXPECT_TRUE(peer.Wait());
}

TEST(ScriptedPeerTest, EndsWithoutConnectionsWhenDestroyed) {
    // No client ever connects, so the destructor has to end the wait for both scripts by itself.
    ScriptedPeer peer({[](PeerConnection&) {}, [](PeerConnection&) {}});
    EXPECT_EQ(peer.accepted(), 0);
}

TEST(ChildProcessTest, FeedsInputReadsLinesAndExitStatus) {
    ChildOptions options;
    options.stdinText = "hello\n";
    ChildProcess child("/bin/sh", {"-c", "read x; echo \"got $x\"; echo oops >&2; exit 3"}, options);
    EXPECT_EQ(child.WaitForLine("got", 5000).value_or("(none)"), "got hello");
    EXPECT_EQ(child.WaitForErrorLine("oo", 5000).value_or("(none)"), "oops");
    EXPECT_EQ(child.WaitForExit(5000).value_or(-1), 3);
    // The child has exited and its output holds no such line, so the result is empty.
    EXPECT_FALSE(child.WaitForLine("never", 5000));
}

TEST(ChildProcessTest, StopEndsAProgramAndItsGroup) {
    // One sleep runs in the background and one in the foreground. The echo after them keeps the
    // shell waiting as the parent of both.
    ChildProcess child("sh", {"-c", "sleep 60 & sleep 60; echo done"});
    EXPECT_TRUE(child.Running());
    // Death by a signal is reported as the shell does it: 128 plus the signal number, 143 for
    // SIGTERM.
    EXPECT_EQ(child.Stop(2000), 128 + SIGTERM);
    EXPECT_FALSE(child.Running());
}

TEST(ChildProcessTest, MissingProgramThrowsAndDeadProgramHasNoPort) {
    EXPECT_THROW(ChildProcess("/nonexistent/program", {}), std::runtime_error);
    ChildProcess child("/bin/true", {});
    EXPECT_FALSE(child.WaitForPort("127.0.0.1", PickFreePort(), 5000));
}

TEST(ChildProcessTest, AListenerOfAnotherProgramIsNotTheChildsPort) {
    // A proxy that lost its port to another program must not pass for
    // started because that program answers.
    const uint16_t taken = PickFreePort();
    // Close-on-exec keeps the child started below from inheriting this socket, which would make it
    // a holder of the port as well.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(taken);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    // sleep outlives the one-second wait, so the refusal cannot be put down to a dead child.
    ChildProcess child("sleep", {"30"});
    EXPECT_FALSE(child.WaitForPort("127.0.0.1", taken, 1000));
    ::close(other);
    const uint16_t port = PickFreePort();
    ChildProcess listener("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port)});
    EXPECT_TRUE(listener.WaitForPort("127.0.0.1", port, 10000)) << listener.Transcript();
}

TEST(ProxySettingTextTest, JoinsFieldsWithTheSeparator) {
    EXPECT_EQ(ProxySettingText(3, "127.0.0.1", 1080, "u", "p"),
              L"3||~~||127.0.0.1||~~||1080||~~||u||~~||p");
    // Without a user and password the two fields are empty but their separators stay, so the text
    // still splits into five fields.
    EXPECT_EQ(ProxySettingText(1, "h", 8), L"1||~~||h||~~||8||~~||||~~||");
}
