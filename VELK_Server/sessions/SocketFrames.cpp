/*
 * Receives and sends length-prefixed text frames and fixed-size control blocks. Some functions
 * work on the bare descriptor; the others go through a SocketReader, which keeps bytes received
 * beyond the current request for the next one, so a descriptor read must not follow while the
 * reader still holds some. The reader's receive functions nest Within objects, and the outermost
 * sets one deadline for the whole operation, which a SessionTracker enforces by shutting the
 * socket down. Output deferred in the reader goes out before the reader waits for the peer.
 */
#include "sessions/SocketFrames.h"

#include <ace/Time_Value.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "protocol/FrameCodec.h"

namespace VELK_Server {

// The time-out is handed to the header and the payload separately; no deadline spans both. text
// changes only on kOk.
FrameResult ReceiveFrame(int fd, std::wstring& text, int timeoutSeconds, int64_t maxPayload) {
    const ACE_Time_Value timeout(timeoutSeconds, 0);
    char header[VELK::kFrameHeaderSize];
    if (RADOZEZ::RecvAll(fd, header, sizeof header, &timeout) !=
        static_cast<ssize_t>(sizeof header))
        return FrameResult::kClosed;
    const int64_t length = VELK::DecodeFrameHeader(header);
    // Checked before the allocation: a negative length would turn into a huge size in the cast.
    // After kBadHeader the payload is still unread, so the stream is not at the start of a frame.
    if (length <= 0 || length > maxPayload || length > VELK::kMaxFramePayload)
        return FrameResult::kBadHeader;
    std::unique_ptr<char[]> payload(new char[static_cast<size_t>(length)]);
    if (RADOZEZ::RecvAll(fd, payload.get(), static_cast<size_t>(length), &timeout) !=
        static_cast<ssize_t>(length))
        return FrameResult::kClosed;
    text = VELK::DecodeFramePayload(payload.get(), static_cast<size_t>(length));
    return FrameResult::kOk;
}

// deadlines may be null: Within then records its deadline for Passed, but nothing shuts the socket
// down.
SocketReader::SocketReader(int fd, SessionTracker* deadlines) : fd_(fd), deadlines_(deadlines) {}

// Gives the memory back between requests, unless unread bytes are left in it. ReadExact allocates
// it again when needed.
void SocketReader::ReleaseBuffer() {
    if (Buffered() > 0) return;
    buffer_.reset();
    begin_ = end_ = 0;
}

// Only the outermost object sets the deadline; a nested one's time is ignored. ReceiveFrame with
// 30 seconds opens depth 1, ReceiveFrameHeader depth 2 and ReadExact depth 3, all under the first
// 30 seconds.
SocketReader::Within::Within(SocketReader& reader, SessionTracker::Clock::time_point when)
    : reader_(reader) {
    if (reader_.deadlineDepth_++ > 0) return;
    reader_.deadline_ = when;
    if (reader_.deadlines_ != nullptr) reader_.deadlines_->SetDeadline(reader_.fd_, when);
}

SocketReader::Within::~Within() {
    if (--reader_.deadlineDepth_ > 0) return;
    if (reader_.deadlines_ != nullptr) reader_.deadlines_->ClearDeadline(reader_.fd_);
}

// Does nothing while objects are nested, so an inner step cannot extend the limit of the operation
// around it.
void SocketReader::Within::Renew(int seconds) {
    if (reader_.deadlineDepth_ > 1) return;
    const auto when = SessionTracker::Clock::now() + std::chrono::seconds(seconds);
    reader_.deadline_ = when;
    if (reader_.deadlines_ != nullptr) reader_.deadlines_->SetDeadline(reader_.fd_, when);
}

// Compares with the reader's shared deadline, so a nested object answers for the outermost one.
bool SocketReader::Within::Passed() const {
    return SessionTracker::Clock::now() >= reader_.deadline_;
}

size_t SocketReader::Take(char* out, size_t max) {
    const size_t n = std::min(max, Buffered());
    if (n == 0) return 0;
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    return n;
}

// Serves from the buffer first, without a system call or deadline if that is enough. On false, the
// bytes already taken are gone from the reader, so the read cannot simply be repeated.
bool SocketReader::ReadExact(char* out, size_t size, int timeoutSeconds) {
    size_t done = Take(out, size);
    if (done == size) return true;
    const Within whole(*this, timeoutSeconds);
    // Take returned less than asked, so the buffer is drained and can be filled from its start.
    begin_ = end_ = 0;
    // A piece larger than the buffer goes straight to its place.
    if (size - done >= kCapacity) {
        // This receive may block, and the peer may be waiting for the deferred answer before it
        // sends more.
        if (!FlushDeferred(timeoutSeconds)) return false;
        const ACE_Time_Value timeout(timeoutSeconds, 0);
        return RADOZEZ::RecvAll(fd_, out + done, size - done, &timeout) ==
               static_cast<ssize_t>(size - done);
    }
    if (!buffer_) buffer_.reset(new char[kCapacity]);
    // Asks for a full buffer, not just the missing bytes: if 16 are needed and 100 arrive, 84 stay
    // for the next call. It does not block, so that deferred output can go out before any wait.
    while (done < size) {
        // The buffer is empty here.
        const ssize_t n = ::recv(fd_, buffer_.get(), kCapacity, MSG_DONTWAIT);
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<size_t>(n);
            done += Take(out + done, size - done);
            continue;
        }
        // The peer closed, or the watchdog shut the socket down at the deadline; callers tell the
        // two apart with Passed.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Nothing there yet: wait for it within the time-out.
        if (!deferred_.empty()) {
            // Tries the receive again afterwards, as data may have come meanwhile. The flush
            // empties deferred_, so this branch runs at most once per call.
            if (!FlushDeferred(timeoutSeconds)) return false;
            continue;
        }
        if (RADOZEZ::SpinUntilReadable(fd_)) continue;
        // Each wait gets the full time-out again, so trickling bytes would renew it; the tracker's
        // deadline bounds the total.
        if (WaitReadable(fd_, -1, timeoutSeconds * 1000) <= 0) return false;
    }
    return true;
}

bool SocketReader::FlushDeferred(int timeoutSeconds) {
    if (deferred_.empty()) return true;
    const ACE_Time_Value timeout(timeoutSeconds, 0);
    const bool sent =
        RADOZEZ::SendAll(fd_, deferred_.data(), deferred_.size(), &timeout) >= 0;
    // Dropped even after a failure: part may have been sent, and repeating it would garble the
    // stream.
    deferred_.clear();
    return sent;
}

// Keeps the order, deferred bytes before the block, in one gathering write. The vectors point into
// deferred_, so it is cleared only after the send.
bool SocketReader::SendBlockAfterDeferred(const VELK::ControlBlock& block, int timeoutSeconds) {
    if (deferred_.empty()) return SendBlock(fd_, block, timeoutSeconds);
    const ACE_Time_Value timeout(timeoutSeconds, 0);
    const iovec vectors[2] = {{deferred_.data(), deferred_.size()},
                              {const_cast<char*>(block.bytes), VELK::kControlBlockSize}};
    const bool sent = RADOZEZ::SendVectorAll(fd_, vectors, 2, &timeout) >= 0;
    deferred_.clear();
    return sent;
}

// Leaves the payload unread: the caller goes on with ReceiveFramePayload or SkipFramePayload.
// length is also set on kBadHeader from the checks below.
FrameResult ReceiveFrameHeader(SocketReader& reader, int64_t& length, int timeoutSeconds,
                               int64_t maxPayload) {
    const SocketReader::Within whole(reader, timeoutSeconds);
    char header[VELK::kFrameHeaderSize];
    if (!reader.ReadExact(header, sizeof header, timeoutSeconds))
        return whole.Passed() ? FrameResult::kTooSlow : FrameResult::kClosed;
    length = VELK::DecodeFrameHeader(header);
    if (length <= 0 || length > maxPayload || length > VELK::kMaxFramePayload)
        return FrameResult::kBadHeader;
    return FrameResult::kOk;
}

// length must be one that ReceiveFrameHeader accepted; it is not checked again here.
FrameResult ReceiveFramePayload(SocketReader& reader, int64_t length, std::wstring& text,
                                int timeoutSeconds) {
    const SocketReader::Within whole(reader, timeoutSeconds);
    std::unique_ptr<char[]> payload(new char[static_cast<size_t>(length)]);
    if (!reader.ReadExact(payload.get(), static_cast<size_t>(length), timeoutSeconds))
        return whole.Passed() ? FrameResult::kTooSlow : FrameResult::kClosed;
    text = VELK::DecodeFramePayload(payload.get(), static_cast<size_t>(length));
    return FrameResult::kOk;
}

// Reads the payload away in pieces to reach the next frame without holding it in memory: 40000
// bytes go as 16384, 16384 and 7232, all under one deadline.
FrameResult SkipFramePayload(SocketReader& reader, int64_t length, int timeoutSeconds) {
    const SocketReader::Within whole(reader, timeoutSeconds);
    char sink[16384];
    for (int64_t left = length; left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(left, sizeof sink));
        if (!reader.ReadExact(sink, piece, timeoutSeconds))
            return whole.Passed() ? FrameResult::kTooSlow : FrameResult::kClosed;
        left -= static_cast<int64_t>(piece);
    }
    return FrameResult::kOk;
}

FrameResult ReceiveFrame(SocketReader& reader, std::wstring& text, int timeoutSeconds,
                         int64_t maxPayload) {
    // Header and payload within one deadline.
    const SocketReader::Within whole(reader, timeoutSeconds);
    int64_t length = 0;
    const FrameResult header = ReceiveFrameHeader(reader, length, timeoutSeconds, maxPayload);
    // A header failure is passed on as it is, with no payload read.
    if (header != FrameResult::kOk) return header;
    return ReceiveFramePayload(reader, length, text, timeoutSeconds);
}

bool ReceiveBlock(SocketReader& reader, VELK::ControlBlock& block, int timeoutSeconds) {
    const SocketReader::Within whole(reader, timeoutSeconds);
    return reader.ReadExact(block.bytes, VELK::kControlBlockSize, timeoutSeconds);
}

bool SendFrame(int fd, const std::wstring& text, int timeoutSeconds) {
    std::string header;
    std::string payload;
    try {
        VELK::EncodeFrame(text, header, payload);
    } catch (...) {
        // Only a text beyond the 31-bit frame limit throws.
        return false;
    }
    const ACE_Time_Value timeout(timeoutSeconds, 0);
    // Header and payload in one gathering write.
    const iovec vectors[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    return RADOZEZ::SendVectorAll(fd, vectors, 2, &timeout) > 0;
}

bool SendBlock(int fd, const VELK::ControlBlock& block, int timeoutSeconds) {
    const ACE_Time_Value timeout(timeoutSeconds, 0);
    return RADOZEZ::SendAll(fd, block.bytes, VELK::kControlBlockSize, &timeout) ==
           static_cast<ssize_t>(VELK::kControlBlockSize);
}

bool SendBlockText(int fd, const std::string& text, int timeoutSeconds) {
    VELK::ControlBlock block;
    block.SetText(text);
    return SendBlock(fd, block, timeoutSeconds);
}

bool ReceiveBlock(int fd, VELK::ControlBlock& block, int timeoutSeconds) {
    const ACE_Time_Value timeout(timeoutSeconds, 0);
    return RADOZEZ::RecvAll(fd, block.bytes, VELK::kControlBlockSize, &timeout) ==
           static_cast<ssize_t>(VELK::kControlBlockSize);
}

// Converts one character at a time, so that the cut at the block size never splits a multi-byte
// one. What has no GBK form becomes a question mark.
std::string RefusalBlockText(const std::string& utf8Reason) {
    std::string out = "ERROR,";
    for (wchar_t c : RADOZEZ::Utf8ToWide(utf8Reason)) {
        std::string piece;
        if (static_cast<uint32_t>(c) < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else {
            piece = RADOZEZ::WideToGbk936(std::wstring(1, c));
            if (piece.empty()) piece = "?";
        }
        // With one byte of room left, a two-byte character ends the text; a text that fills the
        // block exactly still fits.
        if (out.size() + piece.size() > VELK::kControlBlockSize) break;
        out += piece;
    }
    return out;
}

// Returns 1 when fd is ready, 0 on time-out, -1 on an error or when wakeFd fires. A negative
// wakeFd is not watched.
int WaitReadable(int fd, int wakeFd, int timeoutMs) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int count = wakeFd >= 0 ? 2 : 1;
    while (true) {
        const int result = ::poll(entries, count, timeoutMs);
        // An interrupted poll starts over with the full time-out.
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) return -1;
        if (result == 0) return 0;
        // The wake descriptor wins even if fd has data too. A hang-up or error on fd counts as
        // ready, and the next receive reports it.
        if (count == 2 && entries[1].revents != 0) return -1;
        return 1;
    }
}

}  // namespace VELK_Server
