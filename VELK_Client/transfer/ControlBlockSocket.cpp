#include "transfer/ControlBlockSocket.h"

#include <ace/SOCK_Stream.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/SocketIo.h"

namespace VELK {

bool SendControlBlock(ACE_SOCK_Stream& stream, const ControlBlock& block,
                      const ACE_Time_Value* timeout) {
    return RADOZEZ::SendAll(stream.get_handle(), block.bytes, kControlBlockSize, timeout) ==
           static_cast<ssize_t>(kControlBlockSize);
}

bool RecvControlBlock(ACE_SOCK_Stream& stream, ControlBlock& block,
                      const ACE_Time_Value* timeout) {
    const ssize_t n =
        RADOZEZ::RecvAll(stream.get_handle(), block.bytes, kControlBlockSize, timeout);
    if (n == static_cast<ssize_t>(kControlBlockSize)) return true;
    // A peer that closed mid-conversation leaves no error number; report it
    // as a reset so that the failure text never reads "Success".
    if (n == 0) RADOZEZ::SetErrorNumber(ECONNRESET);
    return false;
}

}  // namespace VELK
