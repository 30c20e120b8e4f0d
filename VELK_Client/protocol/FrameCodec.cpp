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
    // frame could never be accepted. A text of more characters than that
    // is refused before it is converted (each one is one unit or two).
    constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if ((static_cast<uint64_t>(text.size()) + 1) * 2 > kMaxLength) RaiseOverflow();
    // Converted once: its size is the frame's length.
    payload = RADOZEZ::WideToUtf16Le(text);
    payload.append(2, '\0');
    const uint64_t length = payload.size();
    if (length > kMaxLength) {
        payload.clear();
        RaiseOverflow();
    }

    char buffer[kFrameHeaderSize] = {};
    const int written =
        std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(length));
    if (written < 0 || static_cast<size_t>(written) >= kFrameHeaderSize) RaiseOverflow();
    header.assign(buffer, kFrameHeaderSize);
}

int64_t DecodeFrameHeader(const char* header) {
    // Bounded: a header of 255 digits has no terminator inside the frame.
    return RADOZEZ::ParseLeadingInteger(header, kFrameHeaderSize);
}

std::wstring DecodeFramePayload(const char* payload, size_t size) {
    return RADOZEZ::Utf16LeToWide(payload, size);
}

namespace {

bool IsHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Units in, characters out, as Utf16LeToWide reads one buffer: up to the
// first zero unit, pairs joined, a lone surrogate kept as its own value.
class UnitDecoder {
public:
    explicit UnitDecoder(wchar_t* into) : next(into) {}
    void Take(char32_t unit) {
        if (high != 0) {
            if (IsLow(unit)) {
                *next++ = static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
                return;
            }
            *next++ = static_cast<wchar_t>(high);
            high = 0;
        }
        if (unit == 0) {
            ended = true;
        } else if (IsHigh(unit)) {
            high = unit;
        } else {
            *next++ = static_cast<wchar_t>(unit);
        }
    }
    wchar_t* Finish() {
        if (high != 0) *next++ = static_cast<wchar_t>(high);
        high = 0;
        return next;
    }
    bool ended = false;

private:
    wchar_t* next;
    char32_t high = 0;
};

}  // namespace

std::wstring DecodeFramePayload(const std::vector<std::string_view>& pieces) {
    if (pieces.size() == 1) return RADOZEZ::Utf16LeToWide(pieces[0].data(), pieces[0].size());
    size_t bytes = 0;
    for (std::string_view piece : pieces) bytes += piece.size();
    std::wstring out(bytes / 2, L'\0');
    UnitDecoder decoder(out.data());
    auto byteAt = [](std::string_view piece, size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(piece[i]));
    };
    // A unit may straddle two pieces: its first byte waits here.
    bool carried = false;
    char32_t carry = 0;
    for (std::string_view piece : pieces) {
        size_t i = 0;
        if (carried && !piece.empty()) {
            decoder.Take(carry | (byteAt(piece, 0) << 8));
            carried = false;
            i = 1;
        }
        for (; i + 1 < piece.size() && !decoder.ended; i += 2)
            decoder.Take(byteAt(piece, i) | (byteAt(piece, i + 1) << 8));
        if (decoder.ended) break;
        if (i < piece.size()) {
            carried = true;
            carry = byteAt(piece, i);
        }
    }
    out.resize(static_cast<size_t>(decoder.Finish() - out.data()));
    return out;
}

}  // namespace VELK
