/*
 * Keeps two views of the waiting connections in step: a list per address, oldest first, and an
 * index from id to list entry. Enter adds to both, while Leave and the push-outs remove from both.
 * The public methods share one mutex, which is held during the callback too, so a callback must
 * not call back into the object.
 */
#include "sessions/PendingConnections.h"

#include <algorithm>

namespace VELK_Server {

// Bounds of at least 1 mean that a full table has an entry to push out.
PendingConnections::PendingConnections(size_t capacity, size_t perAddress)
    : capacity_(std::max<size_t>(capacity, 1)), perAddress_(std::max<size_t>(perAddress, 1)) {}

// Lowering a bound pushes nobody out by itself.
void PendingConnections::SetLimits(size_t capacity, size_t perAddress) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = std::max<size_t>(capacity, 1);
    perAddress_ = std::max<size_t>(perAddress, 1);
}

std::map<std::string, PendingConnections::Queue>::iterator PendingConnections::FullestLocked() {
    auto fullest = byAddress_.end();
    for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
        // Calling front() is valid because an emptied list is erased at once. With two lists of 3
        // whose oldest ids are 5 and 9, the one with 5 is chosen.
        if (fullest == byAddress_.end() || it->second.size() > fullest->second.size() ||
            (it->second.size() == fullest->second.size() &&
             it->second.front().id < fullest->second.front().id))
            fullest = it;
    }
    return fullest;
}

void PendingConnections::PushOutOldestLocked(std::map<std::string, Queue>::iterator from,
                                             const PushOut& pushOut) {
    // Copied, since pop_front destroys the entry; the callback runs last, when both views agree
    // again.
    const Waiting oldest = from->second.front();
    from->second.pop_front();
    if (from->second.empty()) byAddress_.erase(from);
    byId_.erase(oldest.id);
    --size_;
    if (pushOut) pushOut(oldest.id, oldest.fd);
}

void PendingConnections::Enter(const std::string& address, uint64_t id, int fd,
                               const PushOut& pushOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto own = byAddress_.find(address);
    if (own != byAddress_.end() && own->second.size() >= perAddress_) {
        PushOutOldestLocked(own, pushOut);
    } else if (size_ >= capacity_) {
        PushOutOldestLocked(FullestLocked(), pushOut);
    }
    // Looked up afresh: the push-out may have erased this address's list.
    Queue& queue = byAddress_[address];
    queue.push_back({id, fd});
    // List iterators stay valid while other entries come and go, so Leave can erase without a
    // search.
    byId_[id] = {address, std::prev(queue.end())};
    ++size_;
}

bool PendingConnections::PushOutOne(const PushOut& pushOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size_ == 0) return false;
    PushOutOldestLocked(FullestLocked(), pushOut);
    return true;
}

bool PendingConnections::Leave(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end()) return false;
    const auto queue = byAddress_.find(found->second.address);
    queue->second.erase(found->second.entry);
    if (queue->second.empty()) byAddress_.erase(queue);
    byId_.erase(found);
    --size_;
    return true;
}

size_t PendingConnections::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

size_t PendingConnections::CountOf(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byAddress_.find(address);
    return found == byAddress_.end() ? 0 : found->second.size();
}

}  // namespace VELK_Server
