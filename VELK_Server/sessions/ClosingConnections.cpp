/*
 * Answers a connection that is being refused, shuts down its sending side and keeps the socket
 * until the peer closes or its time is up. The owner's poll loop drives it: AppendTo, poll, Handle
 * with the same entries, and Add or CloseExpired outside that sequence, because they shift the
 * positions Handle relies on. Add takes over the descriptor, which is closed here.
 */
#include "sessions/ClosingConnections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace VELK_Server {

namespace {

// True while the peer has not closed: reads and drops what it sent.
bool Drain(int fd) {
    char sink[4096];
    // At most 16 * 4096 bytes, 64 KiB, per call, so a peer that keeps sending cannot hold up the
    // loop.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
}

}  // namespace

ClosingConnections::~ClosingConnections() {
    for (const Held& h : held_) ::close(h.fd);
}

void ClosingConnections::Add(int fd, const std::string& bytes) {
    Drain(fd);
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    if (held_.size() >= kMaxHeld) {
        ::close(held_.front().fd);
        held_.pop_front();
    }
    held_.push_back({fd, Clock::now() + kHoldTime});
}

void ClosingConnections::AppendTo(std::vector<pollfd>& entries) const {
    for (const Held& h : held_) entries.push_back({h.fd, POLLIN, 0});
}

void ClosingConnections::Handle(const std::vector<pollfd>& entries, size_t first) {
    // The set was taken before any change: held_ still lines up with it.
    std::deque<Held> kept;
    for (size_t i = 0; i < held_.size(); ++i) {
        const size_t at = first + i;
        const bool ready = at < entries.size() && entries[at].revents != 0;
        if (ready && !Drain(held_[i].fd)) {
            ::close(held_[i].fd);
        } else {
            kept.push_back(held_[i]);
        }
    }
    held_.swap(kept);
}

int ClosingConnections::CloseExpired(int limitMs) {
    const auto now = Clock::now();
    // The hold time is the same for all, so the front expires first.
    while (!held_.empty() && held_.front().until <= now) {
        ::close(held_.front().fd);
        held_.pop_front();
    }
    if (held_.empty()) return limitMs;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(held_.front().until - now).count();
    // The cast rounds down: 0.4 ms left would give 0 and a busy loop, so one is added.
    return static_cast<int>(std::min<int64_t>(left + 1, limitMs));
}

}  // namespace VELK_Server
