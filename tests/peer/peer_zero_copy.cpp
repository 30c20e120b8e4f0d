// File data between files and loopback sockets through sendfile and
// splice: exact bytes from and to the right places, the fallbacks, ends of
// file and of stream, time-outs, and no SIGPIPE from a closed peer.
#include <ace/Time_Value.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/TempDir.h"
#include "platform/ZeroCopy.h"

namespace {

using RADOZEZ::SocketToFile;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::TempDir;
using velk_test::WriteFile;

// The large cases are sized from this: 2 * kBlock + 5 is 1433605 bytes, two full scratch buffers
// and a five-byte tail.
constexpr size_t kBlock = 716800;

// A connected loopback TCP pair.
struct SocketPair {
    // -1 means no descriptor to close. A test that closes an end itself has to put -1 back, or the
    // destructor would close that number a second time.
    int sender = -1;
    int receiver = -1;
    SocketPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind picks a free one and getsockname writes it back into
        // address, where connect below reads it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket: " << errno;
        sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the connection from the listen backlog, so connect can return
        // before accept4 runs and one thread can make both ends.
        if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect: " << errno;
        receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~SocketPair() {
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
    }
};

// Stops at the expected size, at the end of the stream or at an error, so a short result shows up
// in the caller's comparison. It can also return more than expected, since one recv takes up to
// 65536 bytes.
std::string ReceiveAll(int fd, size_t expected) {
    std::string out;
    char buffer[65536];
    while (out.size() < expected) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void SendAllPlain(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, which ends the helper quietly; the receiving side's checks then
        // show the loss.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int OpenFile(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0644); }

struct SendCase {
    const char* name;
    size_t fileSize;
    // Must not lie past fileSize: the test subtracts it from the size in unsigned arithmetic,
    // which would wrap.
    int64_t offset;
    size_t count;
};

class SendFileAllTest : public ::testing::TestWithParam<SendCase> {};

// Small pieces take the plain copy, large ones sendfile; either way the
// bytes are the file's from the offset, and the file ends where it ends.
TEST_P(SendFileAllTest, SendsTheFileBytesFromTheOffset) {
    const SendCase c = GetParam();
    TempDir dir;
    const std::string content = PatternBytes(c.fileSize, 7);
    WriteFile(dir.sub("in"), content);
    const int file = OpenFile(dir.sub("in"), O_RDONLY);
    SocketPair pair;
    const size_t available = c.fileSize - static_cast<size_t>(c.offset);
    // For small_past_the_end, 3000 - 1000 leaves 2000 bytes, so 2000 of the 4000 asked for are
    // expected.
    const size_t expected = std::min(c.count, available);
    std::string got;
    // The reader has to run during the send: a piece larger than the socket buffers would
    // otherwise stall until the time-out. got may be looked at only after the join.
    std::thread reader([&] { got = ReceiveAll(pair.receiver, expected); });
    std::vector<char> scratch(kBlock);
    size_t sent = 0;
    const ACE_Time_Value timeout(5);
    const ssize_t result = RADOZEZ::SendFileAll(pair.sender, file, c.offset, c.count, &timeout,
                                                scratch.data(), scratch.size(), &sent);
    reader.join();
    ::close(file);
    // A file that ends before count gives 0, not a short count, and sent tells how far it came. In
    // large_past_the_end 616800 bytes are left of 716800 asked for, so result is 0 and sent is
    // 616800.
    EXPECT_EQ(result, c.count <= available ? static_cast<ssize_t>(c.count) : 0);
    EXPECT_EQ(sent, expected);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both strings, which can be over a
    // megabyte long.
    EXPECT_TRUE(got == content.substr(static_cast<size_t>(c.offset), expected));
}

// The file of two_blocks_and_tail_from_offset holds 1434839 bytes; from offset 1234 exactly the
// requested 1433605 remain, so that piece ends right at the end of the file and still counts as
// complete.
INSTANTIATE_TEST_SUITE_P(
    Pieces, SendFileAllTest,
    ::testing::Values(SendCase{"small_whole", 5000, 0, 5000},
                      SendCase{"block", kBlock, 0, kBlock},
                      SendCase{"two_blocks_and_tail_from_offset", 2 * kBlock + 1234 + 5, 1234,
                               2 * kBlock + 5},
                      SendCase{"small_past_the_end", 3000, 1000, 4000},
                      SendCase{"large_past_the_end", kBlock, 100000, kBlock}),
    [](const auto& info) { return std::string(info.param.name); });

// A closed peer fails the send; the test process (SIGPIPE at its default
// action) would die if the signal got through.
TEST(SendFileAll, ClosedPeerFailsWithoutSigpipe) {
    TempDir dir;
    WriteFile(dir.sub("in"), PatternBytes(8 * kBlock, 3));
    const int file = OpenFile(dir.sub("in"), O_RDONLY);
    SocketPair pair;
    ::close(pair.receiver);
    // Keeps the pair's destructor away from the descriptor just closed.
    pair.receiver = -1;
    std::vector<char> scratch(kBlock);
    const ACE_Time_Value timeout(5);
    ssize_t result = 0;
    // Bytes sent before the peer's reset arrives can still be accepted by the kernel, so one pass
    // might succeed. The loop repeats until a pass fails, at most eight times.
    for (int i = 0; i < 8 && result >= 0; ++i)
        result = RADOZEZ::SendFileAll(pair.sender, file, 0, 8 * kBlock, &timeout, scratch.data(),
                                      scratch.size());
    ::close(file);
    EXPECT_EQ(result, -1);
    // Which of the two errors comes depends on whether the reset is reported by this call or was
    // already taken in.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    // An unblocked SIGPIPE would have ended the process by now. This looks for the other case, a
    // signal that was blocked during the send and left pending for later.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(SendFileAll, PeerThatDoesNotReadTimesOut) {
    TempDir dir;
    // 32 blocks are 22937600 bytes, meant to be far more than the socket buffers take while nobody
    // reads, so the send has to wait and run out of time.
    WriteFile(dir.sub("in"), PatternBytes(32 * kBlock, 4));
    const int file = OpenFile(dir.sub("in"), O_RDONLY);
    SocketPair pair;
    std::vector<char> scratch(kBlock);
    const ACE_Time_Value timeout(0, 200000);
    size_t sent = 0;
    const ssize_t result = RADOZEZ::SendFileAll(pair.sender, file, 0, 32 * kBlock, &timeout,
                                                scratch.data(), scratch.size(), &sent);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(file);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ETIME);
    // Bytes the socket took before the time-out are reported through sent, but the whole piece
    // cannot have gone.
    EXPECT_LT(sent, 32 * kBlock);
    // The socket's own mode is as it was.
    EXPECT_EQ(::fcntl(pair.sender, F_GETFL) & O_NONBLOCK, 0);
}

struct ReceiveCase {
    const char* name;
    size_t count;
    // Chooses between passing Receive a pointer to an offset and passing null, which makes it
    // write at the file's own position.
    bool explicitOffset;
    bool append;  // a file that takes no splice
};

class SocketToFileTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(SocketToFileTest, WritesTheStreamAtTheFilePlace) {
    const ReceiveCase c = GetParam();
    TempDir dir;
    // The 1000 bytes in front reveal a write at the wrong place, since the final check covers the
    // whole file. The append case starts empty.
    const std::string prefix = c.append ? "" : PatternBytes(1000, 9);
    WriteFile(dir.sub("out"), prefix);
    // Linux splice refuses a target opened with O_APPEND, so this case must reach the same bytes
    // by another way.
    const int file = OpenFile(dir.sub("out"), c.append ? O_WRONLY | O_APPEND : O_RDWR);
    // A newly opened file stands at 0, and writing there would overwrite the prefix. With an
    // explicit offset the position is left at 0, so only the offset can lead to the right place.
    if (!c.explicitOffset && !c.append) ::lseek(file, static_cast<off_t>(prefix.size()), SEEK_SET);
    SocketPair pair;
    const std::string data = PatternBytes(c.count + 17, 5);  // more than asked for
    std::thread writer([&] { SendAllPlain(pair.sender, data); });
    std::vector<char> scratch(kBlock);
    const ACE_Time_Value timeout(5);
    // Goes in as the place to write and comes back moved past the piece: 1000 + 1433605 = 1434605
    // for two_blocks_at_offset.
    int64_t offset = static_cast<int64_t>(prefix.size());
    size_t received = 0;
    size_t written = 0;
    SocketToFile receiver;
    const auto result = receiver.Receive(pair.receiver, file, c.explicitOffset ? &offset : nullptr,
                                         c.count, &timeout, scratch.data(), scratch.size(),
                                         &received, &written);
    // Has to be read while the file is still open; it is checked only for the case that writes at
    // the position.
    const off_t position = ::lseek(file, 0, SEEK_CUR);
    ::close(file);
    writer.join();
    EXPECT_EQ(result, SocketToFile::Result::kDone);
    EXPECT_EQ(received, c.count);
    EXPECT_EQ(written, c.count);
    if (c.explicitOffset) {
        EXPECT_EQ(offset, static_cast<int64_t>(prefix.size() + c.count));
    } else if (!c.append) {
        EXPECT_EQ(position, static_cast<off_t>(prefix.size() + c.count));
    }
    EXPECT_TRUE(ReadFile(dir.sub("out")) == prefix + data.substr(0, c.count));
    // The bytes after the piece are still in the socket.
    EXPECT_EQ(ReceiveAll(pair.receiver, 17), data.substr(c.count));
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SocketToFileTest,
    ::testing::Values(ReceiveCase{"small_at_position", 5000, false, false},
                      ReceiveCase{"block_at_position", kBlock, false, false},
                      ReceiveCase{"two_blocks_at_offset", 2 * kBlock + 5, true, false},
                      ReceiveCase{"block_into_append_only_file", kBlock, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketToFile, StreamThatEndsEarlyKeepsWhatArrived) {
    TempDir dir;
    WriteFile(dir.sub("out"), "");
    const int file = OpenFile(dir.sub("out"), O_RDWR);
    SocketPair pair;
    const std::string data = PatternBytes(kBlock / 2, 6);
    // Sent on this thread before anything receives, so these 358400 bytes have to fit into the
    // socket buffers. The shutdown after it makes the end of the stream visible while the
    // descriptor stays open.
    SendAllPlain(pair.sender, data);
    ::shutdown(pair.sender, SHUT_WR);
    std::vector<char> scratch(kBlock);
    const ACE_Time_Value timeout(5);
    size_t received = 0;
    size_t written = 0;
    SocketToFile receiver;
    EXPECT_EQ(receiver.Receive(pair.receiver, file, nullptr, kBlock, &timeout, scratch.data(),
                               scratch.size(), &received, &written),
              SocketToFile::Result::kPeerClosed);
    ::close(file);
    EXPECT_EQ(received, data.size());
    // Equal to received: what arrived before the end is in the file, not dropped with the
    // unfinished piece.
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(ReadFile(dir.sub("out")) == data);
}

TEST(SocketToFile, SilentPeerTimesOut) {
    TempDir dir;
    WriteFile(dir.sub("out"), "");
    const int file = OpenFile(dir.sub("out"), O_RDWR);
    SocketPair pair;
    // The sender stays open after these 1000 bytes, so the receiver sees silence, not an end of
    // stream, and the result is kReceiveFailed instead of kPeerClosed.
    SendAllPlain(pair.sender, PatternBytes(1000, 2));
    std::vector<char> scratch(kBlock);
    const ACE_Time_Value timeout(0, 200000);
    size_t received = 0;
    size_t written = 0;
    SocketToFile receiver;
    EXPECT_EQ(receiver.Receive(pair.receiver, file, nullptr, kBlock, &timeout, scratch.data(),
                               scratch.size(), &received, &written),
              SocketToFile::Result::kReceiveFailed);
    // Checked before close can change errno.
    EXPECT_EQ(errno, ETIME);
    ::close(file);
    EXPECT_EQ(received, 1000u);
    // The descriptor is still in blocking mode after the timed wait.
    EXPECT_EQ(::fcntl(pair.receiver, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
