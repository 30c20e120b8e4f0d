// Connections that wait for their first word (a login, an HTTP request)
// from many addresses, bounded in all and per address. A newcomer beyond a
// bound pushes out the oldest connection of the address that holds the
// most, so that a few addresses reopening connections as fast as they close
// can never keep another address out: that one holds the fewest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace VELK_Server {

class PendingConnections {
public:
    // Runs under the lock: the socket it is given is still open, since its
    // owner's Leave waits for the lock before the owner may close it.
    using PushOut = std::function<void(uint64_t id, int fd)>;

    PendingConnections(size_t capacity, size_t perAddress);
    void SetLimits(size_t capacity, size_t perAddress);

    // Enters connection id (socket fd) from address; ids grow with arrival
    // (the smaller is the older). over a bound, pushes
    // out the oldest of that address when it is at its own bound, else the
    // oldest of the address with the most.
    void Enter(const std::string& address, uint64_t id, int fd, const PushOut& pushOut);
    // Pushes out one (as Enter would for a newcomer from nowhere); false
    // when none is waiting.
    bool PushOutOne(const PushOut& pushOut);
    // Takes id out; false when it was pushed out already or never entered.
    bool Leave(uint64_t id);
    size_t Size();
    size_t CountOf(const std::string& address);

private:
    struct Waiting {
        uint64_t id;
        int fd;
    };
    using Queue = std::list<Waiting>;  // oldest first
    struct Where {
        std::string address;
        Queue::iterator entry;
    };
    // The address with the most (of equal ones, the one whose oldest is
    // oldest); end() when none is waiting.
    std::map<std::string, Queue>::iterator FullestLocked();
    void PushOutOldestLocked(std::map<std::string, Queue>::iterator from, const PushOut& pushOut);

    std::mutex mutex_;
    size_t capacity_;
    size_t perAddress_;
    size_t size_ = 0;
    std::map<std::string, Queue> byAddress_;
    std::unordered_map<uint64_t, Where> byId_;
};

}  // namespace VELK_Server
