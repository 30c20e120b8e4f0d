// Frame codec: building the header and UTF-16LE payload of a request, and
// reading both back, for a typical command and for a large listing answer.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/CommandDocument.h"
#include "protocol/FrameCodec.h"

namespace {

// The small sample: the request captures, the header benchmark and the build benchmark all use it.
std::wstring Request() {
    return VELK::BuildCommand(VELK::CommandType::kMk, nullptr,
                              {{L"path", L"D:\\bench\\rtt\\d123"}, {L"batch", L"0"}});
}

// About the size of a 5,000-entry listing answer.
std::wstring Listing() {
    std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing kind=\"files\">";
    // With a four-digit index an entry takes 114 characters, 228 bytes as UTF-16LE, so the whole
    // listing comes to roughly 570,000 characters or 1.1 MB of payload.
    for (int i = 0; i < 5000; ++i)
        text += L"<entry name=\"entry" + std::to_wstring(i) +
                L".txt\" type=\"file\" size=\"1024\" modified=\"2026-12-22T18:00:00Z\" "
                L"path=\"D:\\flat\\entry" + std::to_wstring(i) + L".txt\"/>";
    return text + L"</listing>";
}

void BM_EncodeFrame(benchmark::State& state, std::wstring text) {
    // Declared outside the loop, so later passes can reuse the capacity that earlier ones left in
    // both strings.
    std::string header, payload;
    for (auto _ : state) {
        VELK::EncodeFrame(text, header, payload);
        benchmark::DoNotOptimize(payload.data());
    }
    // Both strings still hold the last pass's output and the text never changes, so the size of
    // one pass times the iterations gives the total.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(header.size() + payload.size()));
}
// The argument is built when the benchmark function is called, before its loop starts the clock.
BENCHMARK_CAPTURE(BM_EncodeFrame, request, Request());
BENCHMARK_CAPTURE(BM_EncodeFrame, listing_5000, Listing());

void BM_DecodeFrameHeader(benchmark::State& state) {
    std::string header, payload;
    VELK::EncodeFrame(Request(), header, payload);
    for (auto _ : state) benchmark::DoNotOptimize(VELK::DecodeFrameHeader(header.data()));
}
BENCHMARK(BM_DecodeFrameHeader);

void BM_DecodeFramePayload(benchmark::State& state, std::wstring text) {
    std::string header, payload;
    VELK::EncodeFrame(text, header, payload);
    for (auto _ : state) {
        // Each pass returns a fresh wide string, so its allocation and release are timed as well.
        std::wstring decoded = VELK::DecodeFramePayload(payload.data(), payload.size());
        benchmark::DoNotOptimize(decoded.data());
    }
    // Payload only, since the header is not read in this loop.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(payload.size()));
}
BENCHMARK_CAPTURE(BM_DecodeFramePayload, request, Request());
BENCHMARK_CAPTURE(BM_DecodeFramePayload, listing_5000, Listing());

void BM_BuildCommand(benchmark::State& state) {
    for (auto _ : state) {
        std::wstring text = Request();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_BuildCommand);

}  // namespace

BENCHMARK_MAIN();
