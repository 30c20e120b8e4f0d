#include "platform/LastError.h"

namespace RADOZEZ {

namespace {
// Windows keeps a last-error value per thread beside the runtime's errno;
// the protocol logic reads both, so both exist here too.
thread_local int32_t tLastError = 0;
}  // namespace

int32_t GetSystemLastError() { return tLastError; }

void SetSystemLastError(int32_t value) { tLastError = value; }

int32_t CurrentErrorNumber() {
    const int number = errno;
    return number != 0 ? number : tLastError;
}

void SetErrorNumber(int32_t value) {
    tLastError = value;
    errno = value;
}

bool IsWouldBlock(int32_t number) {
    return number == EWOULDBLOCK || number == EAGAIN || number == EINPROGRESS;
}

bool IsPassingSendFailure(int32_t number) {
    return IsWouldBlock(number) || number == ETIME || number == ETIMEDOUT || number == EINTR ||
           number == ENOBUFS || number == ENOMEM;
}

}  // namespace RADOZEZ
