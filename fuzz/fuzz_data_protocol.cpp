// The data protocol's texts as the two ends read them: the folder window's
// offer behind the greeting's "OK", the upload grant's offer behind its
// port, and the number pairs of a streamed download.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/ControlBlock.h"
#include "protocol/DataProtocol.h"
#include "protocol/FrameCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VELK::ControlBlock block;
    std::memcpy(block.bytes, data, size < sizeof block.bytes ? size : sizeof block.bytes);
    int64_t first = 0;
    int64_t second = 0;
    if (VELK::ParseNumberPair(block.Text(), first, second)) {
        // What is read is written back to the same numbers.
        int64_t again1 = 0;
        int64_t again2 = 0;
        if (!VELK::ParseNumberPair(VELK::NumberPairText(first, second), again1, again2) ||
            again1 != first || again2 != second)
            __builtin_trap();
        const int64_t start = VELK::StreamStart(first, second, first / 2);
        if (start < 0 || (start != 0 && start >= first)) __builtin_trap();
    }
    const std::wstring offer =
        VELK::DecodeFramePayload(reinterpret_cast<const char*>(data), size);
    const int window = VELK::OfferedWindow(offer);
    if (window < 0 || window > VELK::kMaxFolderWindow) __builtin_trap();
    const int64_t eager = VELK::OfferedEagerBytes(offer);
    if (eager < 0 || eager > VELK::kMaxEagerBytes) __builtin_trap();
    return 0;
}
