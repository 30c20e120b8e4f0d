// The data protocol's texts: the folder window's offer behind the
// greeting's "OK", the upload grant's offer behind its port, and the number
// pairs of a streamed download.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/CommandDocument.h"
#include "protocol/DataProtocol.h"
#include "protocol/FrameCodec.h"

namespace {

TEST(FolderWindowOffer, AnOlderReaderSeesOnlyOk) {
    std::string header;
    std::string payload;
    VELK::EncodeFrame(VELK::GreetingWithWindow(64), header, payload);
    EXPECT_EQ(VELK::DecodeFramePayload(payload.data(), payload.size()), L"OK");
    // The header counts the whole payload, offer included, so a reader that stops at OK has still
    // taken the offer off the stream.
    EXPECT_EQ(VELK::DecodeFrameHeader(header.data()), static_cast<int64_t>(payload.size()));
    // OK and its zero are three units of two bytes, so the offer starts at byte 6.
    const std::wstring tail =
        VELK::DecodeFramePayload(payload.data() + 6, payload.size() - 6);
    EXPECT_EQ(VELK::OfferedWindow(tail), 64);
}

TEST(FolderWindowOffer, OnlyAWellFormedWindowInRangeCounts) {
    // A window of 0 stands for no offer. The range is 1 to 1024, and a value outside it is
    // refused, not clamped: 1025 gives 0.
    const struct {
        std::wstring tail;
        int window;
    } cases[] = {
        {L"VELK-WINDOW 1", 1},
        {L"VELK-WINDOW 1024", 1024},
        {L"VELK-WINDOW 1025", 0},
        {L"VELK-WINDOW 0", 0},
        {L"VELK-WINDOW ", 0},
        {L"VELK-WINDOW 12x", 0},
        {L"VELK-WINDOW -3", 0},
        {L"velk-window 8", 0},
        {L"", 0},
        {L"VELK-WINDOW 99999999999999999999", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VELK::OfferedWindow(c.tail), c.window) << std::string(c.tail.begin(), c.tail.end());
}

// An upload grant's answer: the port for every reader, the offer behind it.
TEST(EagerOffer, AnOlderReaderSeesOnlyThePortAndOnlyAnOfferInRangeCounts) {
    std::string header;
    std::string payload;
    VELK::EncodeFrame(VELK::GrantWithEagerOffer(40123, VELK::kEagerBytes), header, payload);
    const std::wstring text = VELK::DecodeFramePayload(payload.data(), payload.size());
    EXPECT_EQ(text, L"40123");
    EXPECT_EQ(VELK::ReadDataPort(text), 40123);
    // A port's text has no fixed length, so the offer's place is worked out: 40123 and its zero
    // are 6 units, so it begins at byte 12.
    const size_t after = (text.size() + 1) * 2;
    EXPECT_EQ(VELK::OfferedEagerBytes(VELK::DecodeFramePayload(payload.data() + after, payload.size() - after)),
              VELK::kEagerBytes);
    const struct {
        std::wstring tail;
        int64_t bytes;
    } cases[] = {
        {L"VELK-EAGER 1", 1},
        {L"VELK-EAGER 16777216", VELK::kMaxEagerBytes},
        {L"VELK-EAGER 16777217", 0},
        {L"VELK-EAGER 0", 0},
        {L"VELK-EAGER ", 0},
        {L"VELK-EAGER 12x", 0},
        {L"VELK-EAGER -3", 0},
        {L"VELK-WINDOW 8", 0},
        {L"", 0},
        {L"VELK-EAGER 99999999999999999999999", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VELK::OfferedEagerBytes(c.tail), c.bytes) << std::string(c.tail.begin(), c.tail.end());
}

TEST(StreamedDownload, NumberPairsReadBackAndBrokenOnesAreRefused) {
    // Starting at 7, which is in neither expected pair, shows that both values were really
    // written.
    int64_t a = 7;
    int64_t b = 7;
    EXPECT_EQ(VELK::NumberPairText(-1, 0), "-1 0");
    EXPECT_TRUE(VELK::ParseNumberPair("-1 0", a, b));
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 0);
    // 1 << 40 doesn't fit in 32 bits, so a narrower step in writing or reading would change it.
    EXPECT_TRUE(VELK::ParseNumberPair(VELK::NumberPairText(1LL << 40, 716800), a, b));
    EXPECT_EQ(a, 1LL << 40);
    EXPECT_EQ(b, 716800);
    // The form is strict: two numbers, one blank between them, nothing after. A number too large
    // is refused, where a control block's Number holds it at INT64_MAX.
    for (const char* broken : {"", "5", "5 ", "5  6", "a 1", "1 b", "1 2 3", "1,2",
                               "99999999999999999999 1"})
        EXPECT_FALSE(VELK::ParseNumberPair(broken, a, b)) << broken;
}

TEST(StreamedDownload, TheStartIsThePartialOnlyWhenItWasForThisSize) {
    // Held bytes count only if the partial was for the same size and they are more than 0 and
    // fewer than that size: 100, 100, 40 starts at 40, while a partial size of 90 or 100 bytes
    // held starts at 0.
    const struct {
        int64_t size, partialSize, held, start;
    } cases[] = {
        {100, 100, 40, 40}, {100, 90, 40, 0}, {100, -1, 0, 0},
        {100, 100, 100, 0}, {100, 100, 0, 0}, {100, 100, -5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VELK::StreamStart(c.size, c.partialSize, c.held), c.start)
            << c.size << " " << c.partialSize << " " << c.held;
}

}  // namespace
