// Control blocks: 255 bytes of ASCII text padded with zero bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/ControlBlock.h"
#include "transfer/ControlBlockSocket.h"

namespace {

using VELK::ControlBlock;
using VELK::kControlBlockSize;

// Lays raw bytes at the start of a fresh block, at most 255 of them. The rest stays as
// construction left it, and the cases below need that to be zero for the text to end where theirs
// does.
ControlBlock FromBytes(const std::string& bytes) {
    ControlBlock block;
    std::memcpy(block.bytes, bytes.data(), std::min(bytes.size(), kControlBlockSize));
    return block;
}

struct ReadCase {
    std::string bytes;
    std::string text;
    bool isError;
    std::string message;
    int64_t number;
};

TEST(ControlBlock, ReadsTextErrorAndNumber) {
    const std::string full(255, '7');
    // The case with a zero inside gives its length, 4, because a string built from the literal
    // alone would stop at that zero and lose the 99.
    const ReadCase cases[] = {
        {"716800", "716800", false, "", 716800},
        {"", "", false, "", 0},
        {"-1", "-1", false, "", -1},
        {"abc", "abc", false, "", 0},  // no digits: an empty file
        {"12abc", "12abc", false, "", 12},
        {std::string("5\0" "99", 4), "5", false, "", 5},  // the text ends at the first zero
        {"ERROR,no such file", "ERROR,no such file", true, "no such file", 0},
        {"ERROR,", "ERROR,", true, "", 0},
        {"error,x", "error,x", false, "", 0},  // the mark is case-sensitive
        {"ERROR", "ERROR", false, "", 0},
        {"9223372036854775807", "9223372036854775807", false, "", INT64_MAX},
        {"99999999999999999999", "99999999999999999999", false, "", INT64_MAX},
        // 255 characters without a zero byte: all of them, and the number
        // reading stops at the end of the block.
        {full, full, false, "", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ControlBlock block = FromBytes(c.bytes);
        EXPECT_EQ(block.Text(), c.text);
        EXPECT_EQ(block.IsError(), c.isError);
        if (c.isError) {
            EXPECT_EQ(block.ErrorMessage(), c.message);
        }
        // Leading digits count and the rest is ignored, so 12abc is 12. A text that doesn't start
        // with a number, an error included, is 0, and one too large stays at INT64_MAX instead of
        // wrapping.
        EXPECT_EQ(block.Number(), c.number);
    }
}

TEST(ControlBlock, WritesPaddedTextAndNumbers) {
    ControlBlock block;
    // Filled with x first, so that a byte SetNumber leaves unwritten shows up in the loop, which
    // starts at 6, right after the six digits.
    std::memset(block.bytes, 'x', kControlBlockSize);
    block.SetNumber(716800);
    EXPECT_EQ(std::string(block.bytes, 7), std::string("716800\0", 7));
    for (size_t i = 6; i < kControlBlockSize; ++i) ASSERT_EQ(block.bytes[i], 0) << i;

    block.SetNumber(0);
    EXPECT_EQ(block.Text(), "0");

    block.SetText("ERROR,skip this process");
    EXPECT_EQ(block.Text(), "ERROR,skip this process");
    EXPECT_EQ(block.bytes[23], 0);

    // Longer text is cut to the block's size. All 255 bytes are then text and no zero ends it, so
    // Text has to stop at the block's end.
    block.SetText(std::string(300, 'a'));
    EXPECT_EQ(block.Text(), std::string(255, 'a'));
}

class ControlBlockSocket : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near.set_handle(fds[0]);
        far = fds[1];
    }
    // A test that closes far itself sets it to -1; otherwise the same number would be closed
    // twice, perhaps after something else had got it.
    void TearDown() override {
        near.close();
        if (far >= 0) ::close(far);
    }
    ACE_SOCK_Stream near;
    int far = -1;
    ACE_Time_Value timeout{2, 0};
};

TEST_F(ControlBlockSocket, SendsAndReceivesExactly255Bytes) {
    ControlBlock out;
    out.SetNumber(42);
    ASSERT_TRUE(VELK::SendControlBlock(near, out, &timeout));
    char wire[300];
    // The buffer has room for 300 bytes, so a send of more than one block would show.
    ASSERT_EQ(::recv(far, wire, sizeof wire, MSG_DONTWAIT), 255);
    EXPECT_EQ(std::string(wire, 3), std::string("42\0", 3));

    // Arriving in two pieces is still one block.
    ASSERT_EQ(::send(far, "ERROR,late", 10, 0), 10);
    ASSERT_EQ(::send(far, std::string(245, '\0').data(), 245, 0), 245);
    ControlBlock in;
    ASSERT_TRUE(VELK::RecvControlBlock(near, in, &timeout));
    EXPECT_TRUE(in.IsError());
    EXPECT_EQ(in.ErrorMessage(), "late");
}

TEST_F(ControlBlockSocket, ShortBlockThenCloseIsAReset) {
    ASSERT_EQ(::send(far, "12", 2, 0), 2);
    ::close(far);
    far = -1;
    ControlBlock in;
    // An end of stream sets no error number by itself, so RecvControlBlock has to set ECONNRESET;
    // clearing errno first rules out an older value.
    errno = 0;
    EXPECT_FALSE(VELK::RecvControlBlock(near, in, &timeout));
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(ControlBlockSocket, SilentPeerTimesOut) {
    ControlBlock in;
    const ACE_Time_Value shortWait{0, 50000};
    EXPECT_FALSE(VELK::RecvControlBlock(near, in, &shortWait));
    EXPECT_EQ(errno, ETIME);
}

// One block as it goes over the wire. Text of up to 255 characters overwrites zeros in place and
// keeps the length; longer text would make the string grow.
std::string Block(const std::string& text) {
    std::string bytes(kControlBlockSize, '\0');
    bytes.replace(0, text.size(), text);
    return bytes;
}

// Answers to what was sent ahead are read as they arrive, several in one
// read, but never past those awaited: the bytes after them stay in the
// socket for whoever reads next.
TEST_F(ControlBlockSocket, AReaderTakesWhatArrivedButNeverPastTheAwaitedBlocks) {
    const std::string three = Block("1") + Block("2") + Block("after");
    ASSERT_EQ(::send(far, three.data(), three.size(), 0), static_cast<ssize_t>(three.size()));
    VELK::ControlBlockReader reader(near);
    ControlBlock block;
    // The second argument is the number of blocks awaited, this one included. With 2, both answers
    // may be read at once, but the third must be left.
    ASSERT_TRUE(reader.TakeArrived(block, 2));
    EXPECT_EQ(block.Text(), "1");
    ASSERT_TRUE(reader.TakeArrived(block, 1));
    EXPECT_EQ(block.Text(), "2");
    char rest[2 * kControlBlockSize];
    ASSERT_EQ(::recv(near.get_handle(), rest, sizeof rest, MSG_DONTWAIT), static_cast<ssize_t>(kControlBlockSize));
    EXPECT_EQ(std::string(rest), "after");

    // Nothing there: no block, and no wait.
    EXPECT_FALSE(reader.TakeArrived(block, 4));
    // A block in pieces: what came first waits for the rest.
    ASSERT_EQ(::send(far, "ERROR,sl", 8, 0), 8);
    EXPECT_FALSE(reader.TakeArrived(block, 4));
    // The first 8 bytes are already sent, so the tail is 247 bytes; the block is whole only if the
    // earlier piece was kept.
    const std::string tail = Block("ERROR,slow").substr(8);
    ASSERT_EQ(::send(far, tail.data(), tail.size(), 0), static_cast<ssize_t>(tail.size()));
    ASSERT_TRUE(reader.Take(block, 4, &timeout));
    EXPECT_EQ(block.ErrorMessage(), "slow");
}

TEST_F(ControlBlockSocket, AReadersShortBlockThenCloseIsAResetAndSilenceATimeOut) {
    {
        VELK::ControlBlockReader reader(near);
        ControlBlock block;
        const ACE_Time_Value shortWait{0, 50000};
        EXPECT_FALSE(reader.Take(block, 1, &shortWait));
        EXPECT_EQ(errno, ETIME);
    }
    ASSERT_EQ(::send(far, "12", 2, 0), 2);
    ::close(far);
    far = -1;
    VELK::ControlBlockReader reader(near);
    ControlBlock block;
    EXPECT_FALSE(reader.TakeArrived(block, 3));
    // TakeArrived may already have met the end of the stream and set errno; Take must report the
    // reset itself.
    errno = 0;
    EXPECT_FALSE(reader.Take(block, 3, &timeout));
    EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
