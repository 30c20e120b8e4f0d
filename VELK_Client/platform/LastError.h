// The thread's last-error value and the error numbers the library tests.
// On this platform the library passes errno values through; where the
// protocol logic tests a particular condition, a named constant stands for it.
#pragma once

#include <cerrno>
#include <cstdint>

namespace RADOZEZ {

// The thread's own last-error value (kept apart from errno, as the
// operating system keeps it on other platforms).
int32_t GetSystemLastError();
void SetSystemLastError(int32_t value);

// errno when it is non-zero, otherwise the thread's last-error value.
int32_t CurrentErrorNumber();
// Sets both the thread's last-error value and errno.
void SetErrorNumber(int32_t value);
// Sets both to 0.
inline void ClearErrorNumbers() { SetErrorNumber(0); }

namespace ErrorCode {
constexpr int32_t kInvalidArgument = 22;    // set by the library itself
constexpr int32_t kNoMemory = 12;           // set by the library itself
constexpr int32_t kBadFrameHeader = 42;     // set by the library itself
constexpr int32_t kServerRefused = -1;      // set by the library itself
constexpr int32_t kConnectionReset = ECONNRESET;
constexpr int32_t kAlreadyExists = EEXIST;  // the runtime's "entry exists"
}  // namespace ErrorCode

// "The operation would block": EWOULDBLOCK, EAGAIN or EINPROGRESS.
bool IsWouldBlock(int32_t number);

// A send failure that a later attempt on the same connection can get past:
// a time-out (ACE's ETIME, ETIMEDOUT), an interruption, a momentary lack of
// buffers or "would block". A connection that is gone (EPIPE, ECONNRESET,
// ENOTCONN, ...) is not.
bool IsPassingSendFailure(int32_t number);

}  // namespace RADOZEZ
