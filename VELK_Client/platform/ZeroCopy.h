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

}  // namespace RADOZEZ
