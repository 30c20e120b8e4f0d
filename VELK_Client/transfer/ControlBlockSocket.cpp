#include "transfer/ControlBlockSocket.h"

#include <ace/SOCK_Stream.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void ControlBlockReader::ReadAhead(size_t awaited) {
    const size_t held = end_ - begin_;
    const size_t wanted = std::min(awaited, kBlocks) * kControlBlockSize;
    if (held >= wanted || error_ != 0) return;
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBlocks * kControlBlockSize);
    // What is held is less than a block: it moves to the front.
    std::memmove(buffer_.get(), buffer_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
    ssize_t n = -1;
    do {
        n = ::recv(stream_.get_handle(), buffer_.get() + end_, wanted - end_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<size_t>(n);
    // The end or a failure is left to the wait, which reports it.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error_ = errno;
}

bool ControlBlockReader::Pop(ControlBlock& block) {
    if (end_ - begin_ < kControlBlockSize) return false;
    std::memcpy(block.bytes, buffer_.get() + begin_, kControlBlockSize);
    begin_ += kControlBlockSize;
    return true;
}

bool ControlBlockReader::TakeArrived(ControlBlock& block, size_t awaited) {
    if (Pop(block)) return true;
    ReadAhead(awaited);
    return Pop(block);
}

bool ControlBlockReader::Take(ControlBlock& block, size_t awaited, const ACE_Time_Value* timeout) {
    if (TakeArrived(block, awaited)) return true;
    const size_t held = end_ - begin_;
    if (held > 0) std::memcpy(block.bytes, buffer_.get() + begin_, held);
    begin_ = end_ = 0;
    if (error_ != 0) {
        RADOZEZ::SetErrorNumber(error_);
        return false;
    }
    const ssize_t n =
        RADOZEZ::RecvAll(stream_.get_handle(), block.bytes + held, kControlBlockSize - held, timeout);
    if (n == static_cast<ssize_t>(kControlBlockSize - held)) return true;
    if (n == 0) RADOZEZ::SetErrorNumber(ECONNRESET);
    return false;
}

}  // namespace VELK
