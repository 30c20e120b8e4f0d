// Frames and control blocks on a server socket, through the library's codec.
// The server bounds what it accepts from a peer by the conversation's
// stage (a login request is small), below the codec's own limit.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/ControlBlock.h"
#include "sessions/SessionTracker.h"

namespace VELK_Server {

enum class FrameResult {
    kOk,
    kClosed,     // end of stream, reset, time-out or another socket error
    kBadHeader,  // a header that reads as zero, negative or over the limit
    kTooSlow,    // the frame was not whole within its time-out
};

FrameResult ReceiveFrame(int fd, std::wstring& text, int timeoutSeconds, int64_t maxPayload);

// The reading side of a connection through a small buffer: frames and
// control blocks that a client sends back to back (a file's path and
// direction frames and its size block) arrive with one read instead of
// one per piece. Whatever is read goes through it until the connection
// ends, so that no byte is skipped.
class SocketReader {
public:
    // With deadlines, every piece read must be whole within its time-out
    // (and everything inside a Within scope by that scope's end), not only
    // each wait for it; the tracker shuts the socket down when the time
    // is up.
    explicit SocketReader(int fd, SessionTracker* deadlines = nullptr);
    // Exactly size bytes, each wait limited to timeoutSeconds; false on end
    // of stream, reset, time-out or another socket error.
    bool ReadExact(char* out, size_t size, int timeoutSeconds);

    // One deadline for everything read, spliced or sent on the socket while
    // it lives; scopes inside an open one keep the outer deadline.
    class Within {
    public:
        Within(SocketReader& reader, int seconds)
            : Within(reader, SessionTracker::Clock::now() + std::chrono::seconds(seconds)) {}
        Within(SocketReader& reader, SessionTracker::Clock::time_point when);
        ~Within();
        Within(const Within&) = delete;
        Within& operator=(const Within&) = delete;
        // Whether the deadline that holds has passed (for the log).
        bool Passed() const;
        // A fresh deadline from now, for the next piece of a long stream
        // (kept as one scope: a later deadline does not wake the
        // tracker). An outer scope's deadline still holds.
        void Renew(int seconds);

    private:
        SocketReader& reader_;
    };
    // Bytes read from the socket and not taken yet; Take moves up to max
    // of them out (data that follows a control block).
    size_t Buffered() const { return end_ - begin_; }
    size_t Take(char* out, size_t max);
    int fd() const { return fd_; }
    // Gives the buffer back while nothing is buffered (it comes again with
    // the next read): a connection that waits idle holds none.
    void ReleaseBuffer();

    // Bytes for the peer that may wait for the next answer: they go out
    // with it (SendBlockAfterDeferred) or, at the latest, before this
    // reader waits for the peer, so a peer that waits for them is never
    // kept waiting. A folder upload's final block then travels with the
    // next file's offset in one write.
    void Defer(const char* bytes, size_t size) { deferred_.append(bytes, size); }
    bool FlushDeferred(int timeoutSeconds);
    bool SendBlockAfterDeferred(const VELK::ControlBlock& block, int timeoutSeconds);

private:
    static constexpr size_t kCapacity = 64 * 1024;
    int fd_;
    SessionTracker* deadlines_;
    int deadlineDepth_ = 0;
    SessionTracker::Clock::time_point deadline_{};
    std::unique_ptr<char[]> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::string deferred_;
};

FrameResult ReceiveFrame(SocketReader& reader, std::wstring& text, int timeoutSeconds,
                         int64_t maxPayload);
// A frame in two steps, so that the reader may decide between them whether
// and when to take the payload: the header's length (1 to maxPayload), then
// the payload it announced, read or dropped.
FrameResult ReceiveFrameHeader(SocketReader& reader, int64_t& length, int timeoutSeconds,
                               int64_t maxPayload);
FrameResult ReceiveFramePayload(SocketReader& reader, int64_t length, std::wstring& text,
                                int timeoutSeconds);
// Drops the payload as it arrives, holding no more than a small buffer.
FrameResult SkipFramePayload(SocketReader& reader, int64_t length, int timeoutSeconds);
bool ReceiveBlock(SocketReader& reader, VELK::ControlBlock& block, int timeoutSeconds);
bool SendFrame(int fd, const std::wstring& text, int timeoutSeconds);

bool SendBlock(int fd, const VELK::ControlBlock& block, int timeoutSeconds);
bool SendBlockText(int fd, const std::string& text, int timeoutSeconds);
bool ReceiveBlock(int fd, VELK::ControlBlock& block, int timeoutSeconds);
// "ERROR," and the reason as a control block carries it: the client reads
// block messages in code page 936, so the reason is written in it
// (characters it lacks become '?'), cut to 255 bytes on a character
// boundary.
std::string RefusalBlockText(const std::string& utf8Reason);

// Waits until fd is readable or wakeFd signals: 1 readable, 0 time-out
// (timeoutMs < 0: no limit), -1 woken or failed.
int WaitReadable(int fd, int wakeFd, int timeoutMs);

}  // namespace VELK_Server
