#include "platform/ZeroCopy.h"

#include <ace/Time_Value.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/LastError.h"
#include "platform/SocketIo.h"

namespace RADOZEZ {

namespace {

// Below this the fast path's set-up (descriptor flags, signal mask, pipe)
// costs more than the copy it saves.
constexpr size_t kFastPathMinimum = 64 * 1024;
// The pipe holds a block's worth of pages per round where the system
// allows it (1 MiB is the default limit for unprivileged processes).
constexpr int kPipeSize = 1024 * 1024;
// How far ahead of the data disk blocks are allocated: enough to make the
// calls rare, little enough that a cut transfer leaves little to give back.
constexpr int64_t kAllocationStep = 8 * 1024 * 1024;
// Transfers with less than this to go allocate as their data arrives: the
// saving is small beside a call per file, and a disk that fills meanwhile
// fails them where the bytes run out, as it always did.
constexpr int64_t kAllocationMinimum = 4 * kAllocationStep;

ssize_t Fail(int error) {
    errno = error;
    SetErrorNumber(error);
    return -1;
}

// sendfile and splice follow the descriptor's blocking mode; the time-out
// is ours, so the socket is non-blocking while they run. errno survives.
class NonBlocking {
public:
    explicit NonBlocking(int handle) : handle_(handle), flags_(::fcntl(handle, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK))
            changed_ = ::fcntl(handle, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
    ~NonBlocking() {
        const int saved = errno;
        if (changed_) ::fcntl(handle_, F_SETFL, flags_);
        errno = saved;
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int handle_;
    int flags_;
    bool changed_ = false;
};

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back on this thread while
// it runs, and one that it raised is taken before the mask returns. The
// host's handlers stay as they are.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHeld() {
        const int saved = errno;
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    // After EPIPE: the signal this call raised, not one that was there before.
    void TakeRaised() {
        if (wasPending_) return;
        const int saved = errno;
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

bool Unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// The plain copy: pread into scratch, then SendAll.
ssize_t CopyOut(SocketHandle socket, int file, int64_t offset, size_t count,
                const ACE_Time_Value* timeout, char* scratch, size_t scratchSize, size_t done,
                size_t* sent) {
    while (done < count) {
        const size_t want = std::min(count - done, scratchSize);
        const ssize_t n = ::pread(file, scratch, want, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0) return 0;
        size_t out = 0;
        const ssize_t result = SendAll(socket, scratch, static_cast<size_t>(n), timeout, &out);
        done += out;
        if (sent) *sent = done;
        if (result != n) return -1;  // SendAll set the error
    }
    return static_cast<ssize_t>(count);
}

bool WriteAll(int file, int64_t* fileOffset, const char* data, size_t size, size_t* written) {
    while (size > 0) {
        const ssize_t n = fileOffset ? ::pwrite(file, data, size, static_cast<off_t>(*fileOffset))
                                     : ::write(file, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(n == 0 ? EIO : errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        *written += static_cast<size_t>(n);
        if (fileOffset) *fileOffset += n;
    }
    return true;
}

}  // namespace

ssize_t SendFileAll(SocketHandle socket, int file, int64_t offset, size_t count,
                    const ACE_Time_Value* timeout, char* scratch, size_t scratchSize,
                    size_t* sent) {
    if (sent) *sent = 0;
    if (count == 0) return 0;
    if (count < kFastPathMinimum)
        return CopyOut(socket, file, offset, count, timeout, scratch, scratchSize, 0, sent);
    NonBlocking nonBlocking(socket);
    SigpipeHeld sigpipe;
    size_t done = 0;
    off_t position = static_cast<off_t>(offset);
    while (done < count) {
        const ssize_t n = ::sendfile(socket, file, &position, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (sent) *sent = done;
            continue;
        }
        if (n == 0) return 0;  // the file ended
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (WaitReady(socket, POLLOUT, timeout) <= 0) return Fail(errno);
            continue;
        }
        if (error == EPIPE) sigpipe.TakeRaised();
        if (done == 0 && Unsupported(error))
            return CopyOut(socket, file, offset, count, timeout, scratch, scratchSize, 0, sent);
        return Fail(error);
    }
    return static_cast<ssize_t>(count);
}

SocketToFile::~SocketToFile() {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

bool SocketToFile::OpenPipe() {
    if (pipe_[0] >= 0) return true;
    if (unusable_ || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        unusable_ = true;
        return false;
    }
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only means more rounds
    return true;
}

SocketToFile::Result SocketToFile::Fallback(SocketHandle socket, int file, int64_t* fileOffset,
                                            size_t count, const ACE_Time_Value* timeout,
                                            char* scratch, size_t scratchSize, size_t* received,
                                            size_t* written) {
    while (*received < count) {
        const size_t want = std::min(count - *received, scratchSize);
        size_t got = 0;
        const ssize_t result = RecvAll(socket, scratch, want, timeout, &got);
        *received += got;
        if (got > 0 && !WriteAll(file, fileOffset, scratch, got, written))
            return Result::kWriteFailed;
        if (result == 0) return Result::kPeerClosed;
        if (result < 0) return Result::kReceiveFailed;  // RecvAll set the error
    }
    return Result::kDone;
}

SocketToFile::Result SocketToFile::Receive(SocketHandle socket, int file, int64_t* fileOffset,
                                           size_t count, const ACE_Time_Value* timeout,
                                           char* scratch, size_t scratchSize, size_t* received,
                                           size_t* written) {
    *received = 0;
    *written = 0;
    if (count < kFastPathMinimum || !OpenPipe())
        return Fallback(socket, file, fileOffset, count, timeout, scratch, scratchSize, received,
                        written);
    NonBlocking nonBlocking(socket);
    // What the pipe holds goes into the file before anything is reported,
    // so that received and written agree unless the write failed.
    auto drain = [&](size_t held) -> bool {
        while (held > 0) {
            loff_t at = fileOffset ? static_cast<loff_t>(*fileOffset) : 0;
            const ssize_t n =
                ::splice(pipe_[0], nullptr, file, fileOffset ? &at : nullptr, held, SPLICE_F_MOVE);
            if (n > 0) {
                held -= static_cast<size_t>(n);
                *written += static_cast<size_t>(n);
                if (fileOffset) *fileOffset = static_cast<int64_t>(at);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && Unsupported(errno)) {
                // This file takes no splice (opened for appending, say):
                // the pipe's bytes go through the buffer, and so does the rest.
                unusable_ = true;
                while (held > 0) {
                    const ssize_t r = ::read(pipe_[0], scratch, std::min(held, scratchSize));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) {
                        Fail(r == 0 ? EIO : errno);
                        return false;
                    }
                    held -= static_cast<size_t>(r);
                    if (!WriteAll(file, fileOffset, scratch, static_cast<size_t>(r), written))
                        return false;
                }
                return true;
            }
            Fail(n == 0 ? EIO : errno);
            return false;
        }
        return true;
    };
    while (*received < count) {
        if (unusable_)
            return Fallback(socket, file, fileOffset, count, timeout, scratch, scratchSize,
                            received, written);
        const ssize_t n = ::splice(socket, nullptr, pipe_[1], nullptr, count - *received,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            *received += static_cast<size_t>(n);
            if (!drain(static_cast<size_t>(n))) return Result::kWriteFailed;
            continue;
        }
        if (n == 0) return Result::kPeerClosed;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The pipe is empty here, so the socket has nothing yet.
            if (WaitReady(socket, POLLIN, timeout) <= 0) {
                Fail(errno);
                return Result::kReceiveFailed;
            }
            continue;
        }
        if (*received == 0 && Unsupported(error)) {
            unusable_ = true;
            continue;
        }
        Fail(error);
        return Result::kReceiveFailed;
    }
    return Result::kDone;
}

void BlocksAhead::Prepare(int file, int64_t at, size_t count, int64_t end) {
    if (unusable_ || file < 0) return;
    const int saved = errno;
    if (begin_ < 0) {
        // In memory (tmpfs) an allocated page is cleared first and then
        // written: there it only costs.
        struct statfs where {};
        if (end - at < kAllocationMinimum ||
            (::fstatfs(file, &where) == 0 && where.f_type == TMPFS_MAGIC)) {
            unusable_ = true;
            errno = saved;
            return;
        }
        begin_ = at;
        end_ = at;
        reach_ = at;
    }
    // The data runs forward from begin_; nothing before it is touched.
    const int64_t need = std::min(end, at + static_cast<int64_t>(count));
    if (at < begin_ || need <= end_) return;
    const int64_t upTo = std::min(end, std::max(need, end_ + kAllocationStep));
    reach_ = upTo;  // a failed call may have allocated part of it
    if (::fallocate(file, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end_),
                    static_cast<off_t>(upTo - end_)) == 0) {
        end_ = upTo;
    } else {
        // Not on this file system (EOPNOTSUPP), or no room: the writes
        // tell what fits.
        unusable_ = true;
    }
    errno = saved;
}

void BlocksAhead::Release(int file, int64_t held) {
    const int64_t from = std::max(held, begin_);
    struct stat status {};
    if (file >= 0 && begin_ >= 0 && reach_ > from && ::fstat(file, &status) == 0) {
        const int saved = errno;
        const int64_t length = static_cast<int64_t>(status.st_size);
        if (from < length)
            ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(std::min(reach_, length) - from));
        // Blocks past the end take no hole (ext4 stops a hole at the end);
        // a cut to the same length lets them go.
        if (reach_ > length) ::ftruncate(file, status.st_size);
        errno = saved;
    }
    begin_ = -1;
    end_ = 0;
    reach_ = 0;
    unusable_ = false;
}

}  // namespace RADOZEZ
