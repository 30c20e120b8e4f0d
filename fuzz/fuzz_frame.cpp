// Frame decoding as both ends do it: the 255-byte length header, then the
// UTF-16LE payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/FrameCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char header[VELK::kFrameHeaderSize];
    std::memset(header, 0, sizeof header);
    std::memcpy(header, data, size < sizeof header ? size : sizeof header);
    const int64_t length = VELK::DecodeFrameHeader(header);
    (void)length;
    const char* payload = reinterpret_cast<const char*>(data);
    const std::wstring text = VELK::DecodeFramePayload(payload, size);
    // A decoded text goes out again; it must encode whatever it holds.
    std::string outHeader;
    std::string outPayload;
    VELK::EncodeFrame(text, outHeader, outPayload);
    if (outHeader.size() != VELK::kFrameHeaderSize ||
        VELK::DecodeFrameHeader(outHeader.data()) != static_cast<int64_t>(outPayload.size()))
        __builtin_trap();
    if (VELK::DecodeFramePayload(outPayload.data(), outPayload.size()) != text) __builtin_trap();
    return 0;
}
