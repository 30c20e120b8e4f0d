// The 48-byte resume trailer: its bytes, what counts as valid, and the file
// forms that read and write it.
#include <gtest/gtest.h>

#include <ace/FILE_Addr.h>
#include <ace/FILE_Connector.h>
#include <ace/FILE_IO.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "fixtures/TempDir.h"
#include "protocol/ResumeTrailer.h"
#include "transfer/ResumeTrailerFile.h"

namespace {

using VELK::kTrailerSize;

// Pins down the resume trailer first in memory, where EncodeTrailer fills a buffer and
// DecodeTrailer judges it, and then on disk through WriteResumeTrailer, ReadResumeTrailer and
// HoldsResumeTrailer. The file tests share a fixture whose Open writes chosen content to one fixed
// path and connects one ACE_FILE_IO to it, so a test that opens a second content closes the first
// beforehand. Hex turns bytes into text, high nibble first, so that a mismatch in the layout can
// be read directly from the failure message.
std::string Hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The size 1433600 is 0x15E000 and so stands as 00 e0 15 in bytes 16 to 18; the offset 716800 is
// 0xAF000 and stands as 00 f0 0a from byte 24. Partial files written earlier depend on this
// layout.
TEST(ResumeTrailer, EncodesTheDesignedBytes) {
    unsigned char trailer[kTrailerSize];
    ASSERT_TRUE(VELK::EncodeTrailer(1433600, 716800, trailer));
    // Magic values, size and offset little-endian, then MD5 of those 32.
    EXPECT_EQ(Hex(trailer, 32),
              "ac122aaa367442af969b4c01fcf2515400e015000000000000f00a0000000000");
    EXPECT_EQ(Hex(trailer + 32, 16), "141c049294798b3f786d5c4c106f9806");
}

// An offset is valid from 0 up to one below the asked size, so 1433599 passes for 1433600 and
// 1433600 does not.
TEST(ResumeTrailer, DecodesOnlyValidTrailersWithAnOffsetBelowTheSize) {
    struct Case {
        int64_t storedSize, storedOffset, askedSize;
        bool valid;
    };
    const Case cases[] = {
        {1433600, 716800, 1433600, true},
        {1433600, 0, 1433600, true},
        {1433600, 1433599, 1433600, true},
        {1433600, 1433600, 1433600, false},  // a whole file is no partial one
        {1433600, 2000000, 1433600, false},
        {1433600, -1, 1433600, false},
        {5, 1, 900, true},  // the stored size is not compared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.storedSize << "/" << c.storedOffset);
        unsigned char trailer[kTrailerSize];
        ASSERT_TRUE(VELK::EncodeTrailer(c.storedSize, c.storedOffset, trailer));
        // The marker -7 shows that a refused trailer leaves the caller's offset untouched.
        int64_t offset = -7;
        EXPECT_EQ(VELK::DecodeTrailer(trailer, c.askedSize, offset), c.valid);
        EXPECT_EQ(offset, c.valid ? c.storedOffset : -7);
    }
}

TEST(ResumeTrailer, OneWrongByteAnywhereMakesItInvalid) {
    unsigned char good[kTrailerSize];
    ASSERT_TRUE(VELK::EncodeTrailer(1433600, 716800, good));
    for (size_t i = 0; i < kTrailerSize; ++i) {
        unsigned char damaged[kTrailerSize];
        std::memcpy(damaged, good, kTrailerSize);
        // Flipping one bit in a fresh copy reaches the magic values, both numbers and the digest
        // in turn. Damage to the stored size is noticed too, although that size is not compared
        // with the asked one.
        damaged[i] ^= 0x01;
        int64_t offset = 0;
        EXPECT_FALSE(VELK::DecodeTrailer(damaged, 1433600, offset)) << "byte " << i;
    }
}

TEST(ResumeTrailer, ByteBufferIsZeroFilledAndRefusesSizeZero) {
    VELK::CByteBuffer buffer(48);
    ASSERT_NE(buffer.m_ptr, nullptr);
    EXPECT_EQ(buffer.m_size, 48u);
    for (size_t i = 0; i < 48; ++i) EXPECT_EQ(buffer.m_ptr[i], 0);
    try {
        VELK::CByteBuffer empty(0);
        // Reached only if the constructor did not throw.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "catch an exception: std::invalid_argument, because ( m_size = size ) > 0 "
                     "&& m_ptr == 0 not established");
    }
}

class TrailerFile : public ::testing::Test {
protected:
    // A failed ASSERT here leaves Open but not the calling test.
    void Open(const std::string& content) {
        path = dir.sub("partial.bin");
        velk_test::WriteFile(path, content);
        ACE_FILE_Connector connector;
        ASSERT_EQ(connector.connect(file, ACE_FILE_Addr(path.c_str()), nullptr,
                                    ACE_Addr::sap_any, 0, O_RDWR),
                  0);
    }
    void TearDown() override { file.close(); }

    velk_test::TempDir dir;
    std::string path;
    ACE_FILE_IO file;
};

TEST_F(TrailerFile, WriteThenReadResumesAtTheRecordedOffset) {
    Open(std::string(1000, 'a'));
    // Position 300 is neither the start nor the end, so the later tell() proves that it was
    // restored.
    ASSERT_EQ(file.seek(300, SEEK_SET), 300);
    VELK::WriteResumeTrailer(file, 2000, 1000);
    EXPECT_EQ(file.tell(), 300);  // the position is given back
    EXPECT_TRUE(VELK::HoldsResumeTrailer(file));

    int64_t offset = -1;
    // Unlike DecodeTrailer, this form sets the offset to 0 when it finds nothing, and it also
    // moves the file to the offset.
    VELK::ReadResumeTrailer(file, 2000, offset);
    EXPECT_EQ(offset, 1000);
    EXPECT_EQ(file.tell(), 1000);

    // Looked for at another size, it is not found.
    VELK::ReadResumeTrailer(file, 1500, offset);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(file.tell(), 0);
    file.close();
    // The trailer sits at the full size, not behind the data: 2000 + 48 = 2048, with a gap from
    // byte 1000 to 1999.
    EXPECT_EQ(velk_test::ReadFile(path).size(), 2048u);
}

TEST_F(TrailerFile, FilesWithoutATrailerStartFromZero) {
    struct Case {
        const char* name;
        std::string content;
        int64_t size;
    };
    // The tails after the asked size are none, none, 20 bytes (too short) and 48 zero bytes (long
    // enough, but not valid).
    const Case cases[] = {
        {"empty", "", 100},
        {"ends at the size", std::string(100, 'b'), 100},
        {"short tail", std::string(120, 'b'), 100},
        {"zeros after the size", std::string(148, '\0'), 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file.close();
        Open(c.content);
        int64_t offset = -1;
        VELK::ReadResumeTrailer(file, c.size, offset);
        EXPECT_EQ(offset, 0);
        EXPECT_EQ(file.tell(), 0);
        EXPECT_FALSE(VELK::HoldsResumeTrailer(file));
    }
}

TEST_F(TrailerFile, PartialDownloadIsRecognisedOnlyAtItsRecordedSize) {
    unsigned char trailer[kTrailerSize];
    ASSERT_TRUE(VELK::EncodeTrailer(100, 50, trailer));
    // The explicit length is needed because the trailer contains zero bytes.
    const std::string tail(reinterpret_cast<char*>(trailer), kTrailerSize);

    Open(std::string(100, 'c') + tail);
    EXPECT_TRUE(VELK::HoldsResumeTrailer(file));
    file.close();
    // The same trailer after more data than it records is not a partial.
    Open(std::string(101, 'c') + tail);
    EXPECT_FALSE(VELK::HoldsResumeTrailer(file));
}

}  // namespace
