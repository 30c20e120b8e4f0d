#include "protocol/FrameCodec.h"

#include <cstdio>
#include <limits>

#include "platform/CharacterSets.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"

namespace VELK {

namespace {

constexpr wchar_t kOverflowText[] = L"SendDataEx function detected data buffer overflow.";

[[noreturn]] void RaiseOverflow() {
    throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideText, kOverflowText);
}

}  // namespace

void EncodeFrame(const std::wstring& text, std::string& header, std::string& payload) {
    // The receiver reads the length as a signed 32-bit number; a longer
    // frame could never be accepted.
    const uint64_t units = RADOZEZ::Utf16Length(text);
    const uint64_t length = (units + 1) * 2;
    if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) RaiseOverflow();

    char buffer[kFrameHeaderSize] = {};
    const int written =
        std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(length));
    if (written < 0 || static_cast<size_t>(written) >= kFrameHeaderSize) RaiseOverflow();
    header.assign(buffer, kFrameHeaderSize);

    payload = RADOZEZ::WideToUtf16Le(text);
    payload.append(2, '\0');
}

int64_t DecodeFrameHeader(const char* header) {
    // Bounded: a header of 255 digits has no terminator inside the frame.
    return RADOZEZ::ParseLeadingInteger(header, kFrameHeaderSize);
}

std::wstring DecodeFramePayload(const char* payload, size_t size) {
    return RADOZEZ::Utf16LeToWide(payload, size);
}

}  // namespace VELK
