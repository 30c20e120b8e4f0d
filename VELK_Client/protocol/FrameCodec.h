// Frames: a 255-byte ASCII length header (payload bytes in decimal, zero
// padded) and the text as UTF-16LE with one zero code unit. Used on command
// and data connections, by the library and by the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VELK {

constexpr size_t kFrameHeaderSize = 255;
// The header is read as a signed 32-bit number: no frame is longer. A
// receiver holds a long payload only as its bytes arrive.
constexpr int64_t kMaxFramePayload = int64_t{2147483647};

// Header and payload of a frame for text (payload includes the terminator).
// Throws a RADOZEZ::Failure (kWideText, the thread's number) "SendDataEx
// function detected data buffer overflow."
// when the payload length does not fit the header's 31-bit reading.
void EncodeFrame(const std::wstring& text, std::string& header, std::string& payload);
// The announced payload length: the atoi reading of the header within its
// 255 bytes (negative and absurd values are returned as read).
int64_t DecodeFrameHeader(const char* header);
// The text of a received payload (up to the first zero code unit).
std::wstring DecodeFramePayload(const char* payload, size_t size);
// The same for a payload held in the pieces it arrived in, read in order as
// one (a unit or a surrogate pair may straddle two pieces): a long answer is
// never copied into one buffer first.
std::wstring DecodeFramePayload(const std::vector<std::string_view>& pieces);

}  // namespace VELK
