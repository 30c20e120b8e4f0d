// File data between a file and a socket without passing through a user
// buffer: sendfile() from the page cache into the socket, splice() from the
// socket through a pipe into the file. The bytes on the wire are the same
// as with read+send and recv+write; where the kernel refuses the fast path
// (a file system without splice, a file opened for appending) the calls
// fall back to the plain copy through the caller's buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/SocketIo.h"

class ACE_Time_Value;

namespace RADOZEZ {

// Sends count bytes of file from offset (the file's position is not used
// nor moved). Returns count; 0 when the file ended first (*sent tells how
// much went out); -1 with errno set (ETIME on a time-out, as the other
// socket calls). Never raises SIGPIPE. The time-out is the limit of each
// wait, as in SendAll. scratch (scratchSize bytes) serves the fallback.
ssize_t SendFileAll(SocketHandle socket, int file, int64_t offset, size_t count,
                    const ACE_Time_Value* timeout, char* scratch, size_t scratchSize,
                    size_t* sent = nullptr);

// Receives exactly count bytes from a socket into a file, through a pipe
// that lives as long as the object.
class SocketToFile {
public:
    SocketToFile() = default;
    ~SocketToFile();
    SocketToFile(const SocketToFile&) = delete;
    SocketToFile& operator=(const SocketToFile&) = delete;

    enum class Result {
        kDone,           // all count bytes are in the file
        kPeerClosed,     // the stream ended first
        kReceiveFailed,  // errno set (ETIME on a time-out)
        kWriteFailed,    // errno set
    };
    // Writes at *fileOffset (advanced), or at the file's position (moved)
    // when fileOffset is null. *received counts the bytes taken from the
    // socket, *written those in the file (they differ only after a failed
    // write).
    Result Receive(SocketHandle socket, int file, int64_t* fileOffset, size_t count,
                   const ACE_Time_Value* timeout, char* scratch, size_t scratchSize,
                   size_t* received, size_t* written);

private:
    bool OpenPipe();
    Result Fallback(SocketHandle socket, int file, int64_t* fileOffset, size_t count,
                    const ACE_Time_Value* timeout, char* scratch, size_t scratchSize,
                    size_t* received, size_t* written);

    int pipe_[2] = {-1, -1};
    bool unusable_ = false;  // the pipe or splice is not available here
};

// Disk blocks of a file that a large transfer fills, allocated a few MiB
// ahead of the data (fallocate, the file's size unchanged): ext4 writes into
// allocated blocks for far less CPU than it spends on its delayed
// allocation, block by block. Blocks allocated and never filled go back
// when the transfer ends short, so a transfer that is cut (or a peer that
// announces more than it sends) holds no more disk than the data it left.
class BlocksAhead {
public:
    // Before count bytes are written at at; end is where the transfer's
    // data ends. Failures only mean that the data allocates as it arrives.
    void Prepare(int file, int64_t at, size_t count, int64_t end);
    // Releases what was allocated beyond held (the bytes the transfer
    // keeps); the object then starts afresh.
    void Release(int file, int64_t held);
    // Where the blocks allocated so far end (0 before any).
    int64_t allocatedEnd() const { return end_; }

private:
    int64_t begin_ = -1;  // the first byte allocated here
    int64_t end_ = 0;
    int64_t reach_ = 0;  // the end of the last attempt, for the release
    bool unusable_ = false;
};

}  // namespace RADOZEZ
