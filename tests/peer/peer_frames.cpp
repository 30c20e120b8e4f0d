// Frames over a real loopback TCP connection. The peer side writes bytes
// built by hand here, not by the library's encoder.
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <cerrno>
#include <future>
#include <string>

#include "channel/FrameSocket.h"
#include "fixtures/WireBytes.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"
#include "protocol/FrameCodec.h"
#include "support/Failure.h"

// The largest single allocation of this program while counting is on.
namespace {
// Switched on only around one RecvDataEx call, so that test setup and assertion messages don't
// count. Both variables are atomic because operator new runs on every thread: what the writing
// thread allocates meanwhile is counted too.
std::atomic<bool> gCounting{false};
std::atomic<size_t> gLargest{0};
}  // namespace

void* operator new(size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        size_t seen = gLargest.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once this size is stored or another
        // thread has stored a larger one. With seen 100 and size 300, a concurrent store of 500
        // makes the exchange fail, seen becomes 500 and 500 stays.
        while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
// Goes through the throwing form, so these allocations are counted in the same place, and turns
// its exception into the null that nothrow callers test for.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
// The compiler cannot see that every new here is this malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
// The compiler may pick the sized forms when it knows the object's size. They must be replaced
// along with the others, since all memory here comes from malloc; free needs only the pointer.
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

using VELK::RecvDataEx;
using velk_test::Bytes;
using velk_test::FrameHeader;
using VELK::SendDataEx;

// Put into the text before a receive that should fail. It is not empty, so a text that was cleared
// can be told from one that was left alone.
const std::wstring kUntouched = L"untouched";

// Gives each test a connected pair: client is the end the library calls mostly work on, peer the
// end the test scripts by hand. One test also calls TearDown and SetUp itself, so both must be
// repeatable on the same three members.
class LoopbackFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ACE_INET_Addr listen;
        // Port 0 lets the system choose a free port, which get_local_addr reads back after open.
        // The cast picks the overload with a port number; a bare 0 could also convert to the
        // pointer of the overload with a port name.
        ASSERT_EQ(listen.set(static_cast<u_short>(0), "127.0.0.1"), 0);
        ASSERT_EQ(acceptor.open(listen, 1), 0);
        ACE_INET_Addr bound;
        ASSERT_EQ(acceptor.get_local_addr(bound), 0);
        ACE_SOCK_Connector connector;
        ACE_Time_Value limit(5);
        // The connection completes in the listen backlog, so one thread can
        // connect and then accept.
        ASSERT_EQ(connector.connect(client, bound, &limit), 0);
        ASSERT_EQ(acceptor.accept(peer, nullptr, &limit), 0);
    }
    void TearDown() override {
        client.close();
        peer.close();
        acceptor.close();
    }

    // The ASSERT returns only from this helper, not from the test that called it. MSG_NOSIGNAL
    // turns a write to a closed connection into an error result instead of SIGPIPE.
    void PeerWrite(const std::string& bytes) {
        ACE_Time_Value limit(5);
        ASSERT_EQ(peer.send_n(bytes.data(), bytes.size(), MSG_NOSIGNAL, &limit),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Returns what arrived before the limit or the close. The string is cut to that count, so a
    // short read fails the comparison by its length instead of being padded with zero bytes.
    std::string PeerRead(size_t size) {
        std::string bytes(size, '\0');
        ACE_Time_Value limit(5);
        size_t got = 0;
        peer.recv_n(bytes.data(), size, &limit, &got);
        bytes.resize(got);
        return bytes;
    }
    // Linger switched on with a time of 0 makes close send a reset instead of the normal end of
    // stream, so the client gets ECONNRESET and not a read of 0 bytes.
    void PeerReset() {
        linger hard{1, 0};
        peer.set_option(SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        peer.close();
    }

    ACE_SOCK_Acceptor acceptor;
    ACE_SOCK_Stream client;
    ACE_SOCK_Stream peer;
};

TEST_F(LoopbackFrames, WireBytesOfAFrame) {
    ACE_Time_Value limit(5);
    // Three characters and a terminator are four 16-bit units, 8 bytes, after a header of 255. The
    // empty text still carries its terminator, hence 255 + 2 = 257. Both frames fit into the
    // socket buffers, so they can be sent before anything is read.
    EXPECT_EQ(SendDataEx(client, L"abc", &limit), 255 + 8);
    EXPECT_EQ(SendDataEx(client, L"", &limit), 257);
    EXPECT_EQ(PeerRead(255 + 8), FrameHeader("8") + Bytes({0x61, 0, 0x62, 0, 0x63, 0, 0, 0}));
    EXPECT_EQ(PeerRead(257), FrameHeader("2") + Bytes({0, 0}));
}

TEST_F(LoopbackFrames, TextsRoundTripBothWays) {
    const std::wstring texts[] = {
        L"",
        L"abc",
        L"D:\\共享\\中文文档.txt",
        L"\U0001F600 \U00010437 outside the BMP",
        VELK::BuildCommand(VELK::CommandType::kDir, nullptr,
                           {{L"FileServer", L"192.0.2.10"}, {L"source_path", L"D:\\文档 & \"x\""}}),
        std::wstring(300000, L'字'),  // more than the socket buffers hold
    };
    for (const std::wstring& text : texts) {
        // All rounds share one connection, so a frame read too short or too far would also spoil
        // the rounds after it.
        for (bool fromClient : {true, false}) {
            ACE_SOCK_Stream& sender = fromClient ? client : peer;
            ACE_SOCK_Stream& receiver = fromClient ? peer : client;
            ACE_Time_Value sendLimit(10);
            // The send needs its own thread: the long text has a payload of 300001 * 2 = 600002
            // bytes and blocks until the receiver drains it. The lambda refers to locals of this
            // round, so the future must finish within it.
            auto sent = std::async(std::launch::async,
                                   [&] { return SendDataEx(sender, text, &sendLimit); });
            std::wstring received;
            ACE_Time_Value recvLimit(10);
            const int64_t length = RecvDataEx(receiver, received, &recvLimit);
            // The send result counts header and payload, the receive result only the payload: 263
            // against 8 for "abc".
            EXPECT_EQ(sent.get(), 255 + length);
            EXPECT_EQ(received, text) << "text of " << text.size() << " characters";
            std::string header, payload;
            VELK::EncodeFrame(text, header, payload);
            EXPECT_EQ(length, static_cast<int64_t>(payload.size()));
        }
    }
}

// Two frames in one write: each read takes exactly its own frame.
TEST_F(LoopbackFrames, BackToBackFramesAreReadOneByOne) {
    // The payloads are "1" and "23" with their terminators, 4 and 6 bytes. If the first read took
    // more than 255 + 4 bytes, the second would look for its header in the wrong place.
    PeerWrite(FrameHeader("4") + Bytes({0x31, 0, 0, 0}) + FrameHeader("6") + Bytes({0x32, 0, 0x33, 0, 0, 0}));
    ACE_Time_Value limit(5);
    std::wstring first, second;
    EXPECT_EQ(RecvDataEx(client, first, &limit), 4);
    EXPECT_EQ(RecvDataEx(client, second, &limit), 6);
    EXPECT_EQ(first, L"1");
    EXPECT_EQ(second, L"23");
}

// The ways a receive can end: the payload length is returned, -1 is returned, or a Failure is
// thrown, of kind kWideText for a bad header and kOther for missing memory.
enum class Outcome { kText, kFailed, kBadHeader, kNoMemory };

struct ScriptCase {
    const char* what;
    std::string bytes;  // what the peer writes
    // If false, the connection stays open, and a receive that wants more than the frame holds runs
    // into its time limit instead of an end of stream.
    bool thenClose;
    Outcome outcome;
    // Compared only for kText, like text below; the other rows carry fillers.
    int64_t length;
    std::wstring text;
};

class ScriptedFrames : public LoopbackFrames,
                       public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptedFrames, ReceiveRules) {
    const ScriptCase& c = GetParam();
    PeerWrite(c.bytes);
    // The bytes written before the close can still be read; the end of stream follows them.
    if (c.thenClose) peer.close();
    std::wstring text = kUntouched;
    ACE_Time_Value limit(5);
    switch (c.outcome) {
    case Outcome::kText:
        EXPECT_EQ(RecvDataEx(client, text, &limit), c.length);
        EXPECT_EQ(text, c.text);
        break;
    case Outcome::kFailed:
        EXPECT_EQ(RecvDataEx(client, text, &limit), -1);
        EXPECT_EQ(text, kUntouched);
        break;
    case Outcome::kBadHeader:
        // Cleared so that the number found in errno afterwards must come from this call.
        errno = 0;
        try {
            RecvDataEx(client, text, &limit);
            // Reached only if the call returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const RADOZEZ::Failure& failure) {
            EXPECT_EQ(failure.text, L"RecvDataEx detected data head receive failed.");
            EXPECT_EQ(failure.kind, RADOZEZ::Failure::Kind::kWideText);
            EXPECT_EQ(failure.number, 42);
            EXPECT_EQ(errno, 42);
            EXPECT_EQ(RADOZEZ::CurrentErrorNumber(), 42);
        }
        EXPECT_EQ(text, kUntouched);
        break;
    case Outcome::kNoMemory:
        // Whatever an earlier call left in errno, the number is "no memory".
        errno = EAGAIN;
        try {
            RecvDataEx(client, text, &limit);
            ADD_FAILURE() << "no exception";
        } catch (const RADOZEZ::Failure& failure) {
            EXPECT_EQ(failure.kind, RADOZEZ::Failure::Kind::kOther);
            EXPECT_EQ(failure.number, RADOZEZ::ErrorCode::kNoMemory);
            EXPECT_EQ(RADOZEZ::CurrentErrorNumber(), RADOZEZ::ErrorCode::kNoMemory);
        }
        EXPECT_EQ(text, kUntouched);
        break;
    }
}

// The length counts payload bytes, while the text ends at the first zero unit: "zero in the
// middle" returns 8 but gives "a". With an odd length of 5 the last byte is dropped, leaving "ab".
// 2147483647 is accepted as a length and fails only at the close; one more, 2147483648, is refused
// with kNoMemory at once.
const ScriptCase kScripts[] = {
    {"plain", FrameHeader("8") + Bytes({0x61, 0, 0x62, 0, 0x63, 0, 0, 0}), false, Outcome::kText, 8,
     L"abc"},
    {"leading zeros", FrameHeader("0008") + Bytes({0x61, 0, 0x62, 0, 0x63, 0, 0, 0}), false,
     Outcome::kText, 8, L"abc"},
    {"zero in the middle", FrameHeader("8") + Bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0}), false,
     Outcome::kText, 8, L"a"},
    {"no terminator", FrameHeader("6") + Bytes({0x61, 0, 0x62, 0, 0x63, 0}), true, Outcome::kText, 6,
     L"abc"},
    {"odd length", FrameHeader("5") + Bytes({0x61, 0, 0x62, 0, 0x63}), true, Outcome::kText, 5, L"ab"},
    {"Chinese", FrameHeader("6") + Bytes({0x2D, 0x4E, 0x87, 0x65, 0, 0}), false, Outcome::kText, 6,
     L"中文"},
    {"surrogate pair", FrameHeader("6") + Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}), false, Outcome::kText,
     6, L"\U0001F600"},
    {"digits then other bytes", FrameHeader("4 bytes") + Bytes({0x7A, 0, 0, 0}), false,
     Outcome::kText, 4, L"z"},
    {"header of zero bytes", FrameHeader(""), false, Outcome::kBadHeader, 0, L""},
    {"header 0", FrameHeader("0"), false, Outcome::kBadHeader, 0, L""},
    {"header of zeros", std::string(255, '0'), false, Outcome::kBadHeader, 0, L""},
    {"header without digits", FrameHeader("length"), false, Outcome::kBadHeader, 0, L""},
    {"header of blanks", std::string(255, ' '), false, Outcome::kBadHeader, 0, L""},
    {"negative length", FrameHeader("-2") + Bytes({0, 0}), false, Outcome::kNoMemory, 0, L""},
    {"255 digits", std::string(255, '9'), false, Outcome::kNoMemory, 0, L""},
    {"above the signed 32 bits", FrameHeader("2147483648"), false, Outcome::kNoMemory, 0, L""},
    {"300 MiB announced, closed early", FrameHeader("300000000") + Bytes({0x61, 0}), true,
     Outcome::kFailed, 0, L""},
    {"largest signed 32-bit, closed early", FrameHeader("2147483647") + Bytes({0x61, 0}), true,
     Outcome::kFailed, 0, L""},
    {"closed right after the header", FrameHeader("8"), true, Outcome::kFailed, 0, L""},
    {"closed inside the payload", FrameHeader("8") + Bytes({0x61, 0, 0x62}), true, Outcome::kFailed, 0,
     L""},
    {"closed inside the header", std::string(100, '\0'), true, Outcome::kFailed, 0, L""},
    {"closed at once", "", true, Outcome::kFailed, 0, L""},
};

INSTANTIATE_TEST_SUITE_P(Frames, ScriptedFrames, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so two descriptions must not differ in punctuation
                             // alone. "header 0" becomes "header_0". The cast is needed because
                             // isalnum is undefined for negative values.
                             std::string name;
                             for (const char* p = info.param.what; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// What a peer announces costs nothing until it sends it: a peer that
// announces much and closes after a few bytes makes this side hold about
// what arrived, and the close reads as a reset.
TEST_F(LoopbackFrames, AnAnnouncedLengthIsHeldOnlyAsItsBytesArrive) {
    const struct {
        const char* header;
        size_t sent;
        // Bounds the largest single allocation, not the sum. It leaves room above sent, such as
        // 512 KiB for 200 KiB, because a growing buffer can exceed its content and the writer's
        // own string may be counted.
        size_t mostHeld;
    } cases[] = {
        {"2147483647", 6, 64 * 1024},
        {"2147483647", 200 * 1024, 512 * 1024},
        {"300000000", 1024 * 1024 + 10, 4 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        // Written from another thread, since a megabyte may not fit into the socket buffers before
        // the receive starts. This thread uses peer, so written.get() must come before the
        // connection is replaced.
        auto written = std::async(std::launch::async, [&] {
            PeerWrite(FrameHeader(c.header) + std::string(c.sent, 'x'));
            peer.close();
        });
        std::wstring text = kUntouched;
        ACE_Time_Value limit(5);
        errno = EAGAIN;  // as an earlier wait leaves it
        // Reset before counting starts, so the maximum of the previous case is not carried over.
        gLargest = 0;
        gCounting = true;
        const int64_t got = RecvDataEx(client, text, &limit);
        gCounting = false;
        written.get();
        EXPECT_EQ(got, -1) << c.header;
        // A normal close sets no errno by itself, so the receive must replace the stale EAGAIN
        // with this number.
        EXPECT_EQ(RADOZEZ::CurrentErrorNumber(), ECONNRESET) << c.header;
        EXPECT_EQ(text, kUntouched);
        EXPECT_LE(gLargest.load(), c.mostHeld) << c.header << " after " << c.sent << " bytes";
        // A fresh connection for the next case.
        TearDown();
        // After the last case this leaves one more open pair, which the fixture's own TearDown
        // closes.
        SetUp();
    }
}

TEST_F(LoopbackFrames, TimeOutsGiveMinusOneAndLeaveTheText) {
    std::wstring text = kUntouched;
    // 200000 microseconds, 0.2 s. The first receive runs out while waiting for the header.
    ACE_Time_Value shortLimit(0, 200000);
    errno = 0;
    EXPECT_EQ(RecvDataEx(client, text, &shortLimit), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(text, kUntouched);

    // A whole header but only 2 of the 8 payload bytes, so this time the limit passes inside the
    // payload.
    PeerWrite(FrameHeader("8") + Bytes({0x61, 0}));
    errno = 0;
    EXPECT_EQ(RecvDataEx(client, text, &shortLimit), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(text, kUntouched);
}

TEST_F(LoopbackFrames, ResetByThePeerGivesMinusOne) {
    PeerReset();
    std::wstring text = kUntouched;
    ACE_Time_Value limit(5);
    errno = 0;
    EXPECT_EQ(RecvDataEx(client, text, &limit), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(text, kUntouched);
}

// A send to a reset connection fails and never raises SIGPIPE (which would
// end this test program).
TEST_F(LoopbackFrames, SendToAResetPeerFailsWithoutSignal) {
    PeerReset();
    ACE_Time_Value limit(5);
    int64_t result = 0;
    // The system may accept a send before it has noticed the reset, hence several attempts. Which
    // error number the failing one leaves depends on that timing, so only a nonzero errno is
    // required.
    for (int attempt = 0; attempt < 20 && result != -1; ++attempt)
        result = SendDataEx(client, L"still there?", &limit);
    EXPECT_EQ(result, -1);
    EXPECT_NE(errno, 0);
}

TEST_F(LoopbackFrames, SendTimesOutWhenThePeerDoesNotRead) {
    const int small = 4096;
    client.set_option(SOL_SOCKET, SO_SNDBUF, const_cast<int*>(&small), sizeof small);
    peer.set_option(SOL_SOCKET, SO_RCVBUF, const_cast<int*>(&small), sizeof small);
    ACE_Time_Value shortLimit(0, 200000);
    errno = 0;
    // The payload is (4194304 + 1) * 2 = 8388610 bytes, far more than both shrunken buffers take,
    // so the send stalls until the limit.
    EXPECT_EQ(SendDataEx(client, std::wstring(4 * 1024 * 1024, L'x'), &shortLimit), -1);
    EXPECT_EQ(errno, ETIME);
}

}  // namespace
