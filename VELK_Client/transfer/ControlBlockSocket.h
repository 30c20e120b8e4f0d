// Control blocks on a data connection of the library.
#pragma once

#include <cstddef>
#include <memory>

#include "protocol/ControlBlock.h"

class ACE_SOCK_Stream;
class ACE_Time_Value;

namespace VELK {

// Whole blocks under the time-out: true when all 255 bytes moved.
bool SendControlBlock(ACE_SOCK_Stream& stream, const ControlBlock& block,
                      const ACE_Time_Value* timeout);
bool RecvControlBlock(ACE_SOCK_Stream& stream, ControlBlock& block, const ACE_Time_Value* timeout);

// Blocks that answer what was sent ahead (a folder window's answers and
// final blocks), read in as few receives as they arrive in, but never past
// the blocks still awaited: what follows them is no answer.
class ControlBlockReader {
public:
    explicit ControlBlockReader(ACE_SOCK_Stream& stream) : stream_(stream) {}
    // The next block when it is here whole (read ahead up to awaited
    // blocks in all), without waiting.
    bool TakeArrived(ControlBlock& block, size_t awaited);
    // The next block, waiting for it as RecvControlBlock does.
    bool Take(ControlBlock& block, size_t awaited, const ACE_Time_Value* timeout);

private:
    // Up to this many blocks are read at once.
    static constexpr size_t kBlocks = 64;
    void ReadAhead(size_t awaited);
    bool Pop(ControlBlock& block);

    ACE_SOCK_Stream& stream_;
    std::unique_ptr<char[]> buffer_;
    size_t begin_ = 0;  // the bytes read and not taken: [begin_, end_)
    size_t end_ = 0;
    int error_ = 0;  // what a read ahead met, for the wait to report
};

}  // namespace VELK
