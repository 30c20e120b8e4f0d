/*
 * Checks the frame format: a 255-byte header with the payload's byte count in decimal digits, then
 * the text in UTF-16 units, low byte first, with a zero unit at its end. What the encoder writes
 * is compared with fixed bytes and then given to both decoders, which ties the two directions
 * together. Each decoder is also fed input the encoder would not write, such as signs, blanks, odd
 * lengths and lone surrogates. The last test holds decoding from pieces to the rules for one
 * buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/WireBytes.h"
#include "protocol/FrameCodec.h"

using VELK::DecodeFrameHeader;
using velk_test::Bytes;
using VELK::DecodeFramePayload;
using VELK::EncodeFrame;
using VELK::kFrameHeaderSize;

namespace {

struct EncodeCase {
    std::wstring text;
    std::string digits;
    std::string payload;
};

TEST(FrameEncode, HeaderAndPayloadBytes) {
    // The digits count bytes, the ending zero unit included: abc is (3 + 1) * 2 = 8, and a
    // character outside the BMP is two units, so (2 + 1) * 2 = 6.
    const EncodeCase cases[] = {
        {L"", "2", Bytes({0, 0})},
        {L"abc", "8", Bytes({0x61, 0, 0x62, 0, 0x63, 0, 0, 0})},
        {L"中文", "6", Bytes({0x2D, 0x4E, 0x87, 0x65, 0, 0})},
        // outside the BMP: one surrogate pair, counted as two code units
        {L"\U0001F600", "6", Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0})},
        {L"a\U00010437z", "10", Bytes({0x61, 0, 0x01, 0xD8, 0x37, 0xDC, 0x7A, 0, 0, 0})},
        {std::wstring(1000, L'x'), "2002", ""},
    };
    for (const EncodeCase& c : cases) {
        std::string header, payload;
        EncodeFrame(c.text, header, payload);
        ASSERT_EQ(header.size(), kFrameHeaderSize);
        EXPECT_EQ(header.substr(0, c.digits.size()), c.digits);
        EXPECT_EQ(header.find_first_not_of('\0', c.digits.size()), std::string::npos)
            << "the rest of the header is zero";
        EXPECT_EQ(std::to_string(payload.size()), c.digits);
        // The case of 1000 characters leaves its payload empty and is checked by length and by
        // decoding only.
        if (!c.payload.empty()) {
            EXPECT_EQ(payload, c.payload);
        }
        EXPECT_EQ(DecodeFrameHeader(header.data()), static_cast<int64_t>(payload.size()));
        EXPECT_EQ(DecodeFramePayload(payload.data(), payload.size()), c.text);
    }
}

// The header is read within its 255 bytes, as the runtime's atoi reads.
struct HeaderCase {
    std::string bytes;
    int64_t expected;
};

TEST(FrameHeader, AtoiReadingWithinTheHeader) {
    // Leading blanks and a sign are accepted, and reading stops at the first character that is no
    // digit. 4294967294 is beyond a 32-bit int and must come back as it is, not wrapped to -2.
    const HeaderCase cases[] = {
        {"8", 8},         {"0008", 8},        {"  12", 12},     {"\t\n 7", 7},
        {"+16", 16},      {"12abc", 12},      {"1 2", 1},       {"", 0},
        {"0", 0},         {"0000", 0},        {"abc", 0},       {"-", 0},
        {"-2", -2},       {" -300", -300},    {"2147483647", 2147483647},
        {"4294967294", 4294967294LL},
    };
    for (const HeaderCase& c : cases) {
        // Exactly 255 bytes on the heap, so that a read past them is caught.
        std::unique_ptr<char[]> header(new char[kFrameHeaderSize]);
        std::memset(header.get(), 0, kFrameHeaderSize);
        std::memcpy(header.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(DecodeFrameHeader(header.get()), c.expected) << '"' << c.bytes << '"';
    }
}

TEST(FrameHeader, AllDigitsDoesNotReadPastTheHeader) {
    for (char digit : {'0', '1', '9'}) {
        std::unique_ptr<char[]> header(new char[kFrameHeaderSize]);
        std::memset(header.get(), digit, kFrameHeaderSize);
        const int64_t length = DecodeFrameHeader(header.get());
        if (digit == '0') {
            EXPECT_EQ(length, 0);
        } else {
            // 255 ones or nines overflow 64 bits. The exact result is left open, but it must be
            // above the payload limit, not wrapped to a small or negative length that a check
            // against the limit would let pass.
            EXPECT_GT(length, VELK::kMaxFramePayload);
        }
    }
    // Blanks fill the header and no digit ever comes.
    std::unique_ptr<char[]> blanks(new char[kFrameHeaderSize]);
    std::memset(blanks.get(), ' ', kFrameHeaderSize);
    EXPECT_EQ(DecodeFrameHeader(blanks.get()), 0);
}

struct PayloadCase {
    const char* what;
    std::string bytes;
    std::wstring expected;
};

TEST(FramePayload, DecodingRules) {
    // The text ends at the first unit that is zero as a whole: 00 4E is U+4E00, though its first
    // byte is 0. A single byte left over at the end is dropped.
    const PayloadCase cases[] = {
        {"terminated", Bytes({0x61, 0, 0x62, 0, 0, 0}), L"ab"},
        {"zero in the middle", Bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0}), L"a"},
        {"no terminator", Bytes({0x61, 0, 0x62, 0, 0x63, 0}), L"abc"},
        {"odd last byte", Bytes({0x61, 0, 0x62, 0, 0x63}), L"ab"},
        {"single byte", Bytes({0x61}), L""},
        {"only the terminator", Bytes({0, 0}), L""},
        {"surrogate pair", Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}), L"\U0001F600"},
        {"lone high surrogate kept", Bytes({0x3D, 0xD8, 0x41, 0}), std::wstring{wchar_t(0xD83D), L'A'}},
        {"lone low surrogate kept", Bytes({0x00, 0xDE}), std::wstring{wchar_t(0xDE00)}},
        {"Chinese", Bytes({0x2D, 0x4E, 0x87, 0x65}), L"中文"},
        {"zero byte inside a unit is no terminator", Bytes({0x00, 0x4E, 0, 0}), L"一"},
    };
    for (const PayloadCase& c : cases) {
        std::unique_ptr<char[]> buffer(new char[c.bytes.size()]);
        std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(DecodeFramePayload(buffer.get(), c.bytes.size()), c.expected) << c.what;
    }
}

// A payload held in the pieces it arrived in reads as the same bytes in one
// buffer, wherever the pieces end: inside a unit, between the two halves of
// a pair, before or after the terminator, with empty pieces among them.
TEST(FramePayload, PiecesReadAsOneBuffer) {
    // In two highs then a low, only the second high pairs with the low; the first is kept alone.
    const PayloadCase cases[] = {
        {"terminated", Bytes({0x61, 0, 0x62, 0, 0, 0, 0x63, 0}), L"ab"},
        {"no terminator", Bytes({0x61, 0, 0x62, 0, 0x63, 0}), L"abc"},
        {"odd last byte", Bytes({0x61, 0, 0x62, 0, 0x63}), L"ab"},
        {"surrogate pair", Bytes({0x41, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x42, 0}), L"A\U0001F600B"},
        {"lone high before zero", Bytes({0x3D, 0xD8, 0, 0, 0x41, 0}), std::wstring{wchar_t(0xD83D)}},
        {"lone high at the end", Bytes({0x41, 0, 0x3D, 0xD8}), std::wstring{L'A', wchar_t(0xD83D)}},
        {"two highs then a low", Bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}),
         std::wstring{wchar_t(0xD83D), L'\U0001F600'}},
        {"lone low", Bytes({0x00, 0xDE, 0x41, 0}), std::wstring{wchar_t(0xDE00), L'A'}},
    };
    for (const PayloadCase& c : cases) {
        const std::string_view all(c.bytes);
        // Both cuts run from 0 to the size inclusive, so a piece at either end or in the middle
        // can be empty; 8 bytes give 9 + 8 + ... + 1 = 45 ways to cut.
        for (size_t first = 0; first <= all.size(); ++first) {
            for (size_t second = first; second <= all.size(); ++second) {
                // The pieces are views into c.bytes, and the third is always empty, which must not
                // be taken for the end.
                const std::vector<std::string_view> pieces = {
                    all.substr(0, first), all.substr(first, second - first), std::string_view(),
                    all.substr(second)};
                EXPECT_EQ(DecodeFramePayload(pieces), c.expected)
                    << c.what << " cut at " << first << " and " << second;
            }
        }
    }
}

}  // namespace
