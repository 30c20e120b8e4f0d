// Connections turned away with an answer, held open without a thread until
// the peer has read it and closed (or a short time has passed). Closed at
// once, a socket that receives the peer's next bytes resets the connection,
// and the reset can reach the peer before it has read the answer.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace VELK_Server {

class ClosingConnections {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMaxHeld = 256;
    static constexpr std::chrono::seconds kHoldTime{2};

    ClosingConnections() = default;
    ~ClosingConnections();
    ClosingConnections(const ClosingConnections&) = delete;
    ClosingConnections& operator=(const ClosingConnections&) = delete;

    // Drops what fd has sent so far, sends bytes if the socket takes them
    // at once, and holds it; past kMaxHeld the oldest is closed.
    void Add(int fd, const std::string& bytes);
    // Appends the held sockets to a poll set; Handle takes the same set
    // after the poll, with the index of the first appended.
    void AppendTo(std::vector<pollfd>& entries) const;
    void Handle(const std::vector<pollfd>& entries, size_t first);
    // Closes those past their time; milliseconds until the next is, at
    // most limitMs.
    int CloseExpired(int limitMs);

private:
    struct Held {
        int fd;
        Clock::time_point until;
    };
    std::deque<Held> held_;  // oldest first
};

}  // namespace VELK_Server
