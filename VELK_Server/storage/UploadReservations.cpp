#include "storage/UploadReservations.h"

#include <utility>

#include "Log.h"

namespace VELK_Server {

UploadReservations::UploadReservations(Pace pace, std::function<Clock::time_point()> now)
    : pace_(pace), now_(std::move(now)) {}

void UploadReservations::CheckPace(Entry& entry, Clock::time_point now) {
    if (entry.lapsed || now - entry.paced <= pace_.window) return;
    entry.lapsed = true;
    VLOG(kInfo, "an upload brought " << entry.sincePaced << " bytes in "
                                     << std::chrono::duration_cast<std::chrono::seconds>(now - entry.paced).count()
                                     << " s; the " << entry.bytes
                                     << " bytes it still needs are no longer reserved");
    entry.bytes = 0;
}

int64_t UploadReservations::ReservedLocked(dev_t device, Clock::time_point now) {
    int64_t total = 0;
    for (auto& [id, entry] : entries_) {
        if (entry.device != device) continue;
        CheckPace(entry, now);
        total += entry.bytes;
    }
    return total;
}

bool UploadReservations::Reserve(dev_t device, int64_t free, int64_t need, Hold& hold,
                                 int64_t& othersNeed) {
    hold.Release();
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    othersNeed = ReservedLocked(device, now);
    if (need > free - othersNeed) return false;
    const uint64_t id = ++nextId_;
    Entry& entry = entries_[id];
    entry.device = device;
    entry.bytes = need;
    entry.paced = now;
    hold.owner_ = this;
    hold.id_ = id;
    return true;
}

int64_t UploadReservations::Reserved(dev_t device) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    return ReservedLocked(device, now);
}

void UploadReservations::Hold::Update(int64_t stillNeeded, int64_t arrived) {
    if (owner_ == nullptr) return;
    const Clock::time_point now = owner_->now_();
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    const auto found = owner_->entries_.find(id_);
    if (found == owner_->entries_.end()) return;
    Entry& entry = found->second;
    owner_->CheckPace(entry, now);
    if (entry.lapsed) return;
    entry.sincePaced += arrived;
    if (entry.sincePaced >= owner_->pace_.bytes) {
        entry.paced = now;
        entry.sincePaced = 0;
    }
    entry.bytes = stillNeeded;
}

void UploadReservations::Hold::Release() {
    if (owner_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        owner_->entries_.erase(id_);
    }
    owner_ = nullptr;
    id_ = 0;
}

}  // namespace VELK_Server
