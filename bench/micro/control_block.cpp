// Control blocks: writing a size, reading sizes, offsets and refusals back.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "protocol/ControlBlock.h"

namespace {

void BM_SetNumber(benchmark::State& state) {
    VELK::ControlBlock block;
    int64_t value = 1073741824;
    for (auto _ : state) {
        // Counting up gives each pass a new number to format. From 1073741824 the text stays ten
        // digits wide until the count passes 9999999999, so the passes do like work.
        block.SetNumber(value++);
        benchmark::DoNotOptimize(block.bytes);
    }
}
BENCHMARK(BM_SetNumber);

void BM_Number(benchmark::State& state) {
    VELK::ControlBlock block;
    // Filled once before the loop, so the timing covers the reading alone.
    block.SetNumber(1073741824);
    for (auto _ : state) benchmark::DoNotOptimize(block.Number());
}
BENCHMARK(BM_Number);

// A block of 255 digits and no terminator: the longest text there is.
void BM_NumberFullBlock(benchmark::State& state) {
    VELK::ControlBlock block;
    for (auto& byte : block.bytes) byte = '9';
    // The largest int64_t has 19 digits, so this times the reading of a number that cannot fit.
    for (auto _ : state) benchmark::DoNotOptimize(block.Number());
}
BENCHMARK(BM_NumberFullBlock);

void BM_IsError(benchmark::State& state) {
    VELK::ControlBlock block;
    block.SetText("ERROR,D:\\docs\\a.txt: no such file");
    for (auto _ : state) benchmark::DoNotOptimize(block.IsError());
}
BENCHMARK(BM_IsError);

void BM_ErrorMessage(benchmark::State& state) {
    VELK::ControlBlock block;
    block.SetText("ERROR,D:\\docs\\a.txt: no such file");
    for (auto _ : state) {
        // The string is built and freed within the pass, so that cost is part of the figure.
        std::string message = block.ErrorMessage();
        benchmark::DoNotOptimize(message.data());
    }
}
BENCHMARK(BM_ErrorMessage);

}  // namespace

BENCHMARK_MAIN();
