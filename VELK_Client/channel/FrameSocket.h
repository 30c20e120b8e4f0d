// Frames on a library connection (command and data): the frame codec over
// an ACE stream, with the channel's failure conventions.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/FrameCodec.h"

class ACE_SOCK_Stream;
class ACE_Time_Value;

namespace VELK {

// Writes one frame with one gathering write. Returns 255 + L, or -1.
int64_t SendDataEx(ACE_SOCK_Stream& stream, const std::wstring& text,
                   const ACE_Time_Value* timeout);
// Reads one frame. Returns L, or -1 (text untouched) for a closed, reset or
// timed-out stream. A header that reads as zero: SetErrorNumber(42) and
// throws a RADOZEZ::Failure (kWideText) "RecvDataEx detected data head
// receive failed.". The payload is held as it arrives: a peer that closes
// early costs what it sent (-1, a close reads as ECONNRESET). A negative
// length, one above kMaxFramePayload, or memory that runs out throws the
// out-of-memory Failure (kOther, 12).
int64_t RecvDataEx(ACE_SOCK_Stream& stream, std::wstring& text, const ACE_Time_Value* timeout);
// The same for a frame that carries more after its text's terminator (the
// data greeting's answer): tail is that, up to its own terminator. The
// payload is held whole; only short frames should be read this way.
int64_t RecvDataExWithTail(ACE_SOCK_Stream& stream, std::wstring& text, std::wstring& tail,
                           const ACE_Time_Value* timeout);

}  // namespace VELK
