/*
 * Grants disk space to uploads by keeping, under one mutex, an entry per reservation plus two
 * indexes that must change with it: a byte total per device and a set of unlapsed entries ordered
 * by pace time. Reserve links a Hold to its entry by id, Update moves the totals as data arrives,
 * and Release removes them. No timer runs: a stalled entry lapses when a later call looks at the
 * clock.
 */
#include "storage/UploadReservations.h"

#include <utility>

#include "Log.h"

namespace VELK_Server {

UploadReservations::UploadReservations(Pace pace, std::function<Clock::time_point()> now)
    : pace_(pace), now_(std::move(now)) {}

void UploadReservations::CheckPace(uint64_t id, Entry& entry, Clock::time_point now) {
    if (entry.lapsed || now - entry.paced <= pace_.window) return;
    entry.lapsed = true;
    VLOG(kInfo, "an upload brought " << entry.sincePaced << " bytes in "
                                     << std::chrono::duration_cast<std::chrono::seconds>(now - entry.paced).count()
                                     << " s; the " << entry.bytes
                                     << " bytes it still needs are no longer reserved");
    // The total and the set key are taken back from the entry's current values, so this comes
    // before bytes is zeroed.
    reserved_[entry.device] -= entry.bytes;
    byPace_.erase({entry.paced, id});
    entry.bytes = 0;
}

void UploadReservations::CheckPaces(Clock::time_point now) {
    while (!byPace_.empty() && now - byPace_.begin()->first > pace_.window) {
        // The id is copied because CheckPace erases this set element, which also moves the loop
        // on.
        const uint64_t id = byPace_.begin()->second;
        CheckPace(id, entries_.at(id), now);
    }
}

int64_t UploadReservations::ReservedLocked(dev_t device, Clock::time_point now) {
    CheckPaces(now);
    const auto found = reserved_.find(device);
    return found == reserved_.end() ? 0 : found->second;
}

bool UploadReservations::Reserve(dev_t device, int64_t free, int64_t need, Hold& hold,
                                 int64_t& othersNeed) {
    // Release locks the same non-recursive mutex, so it runs first; a reused hold's old bytes then
    // don't count against it.
    hold.Release();
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    othersNeed = ReservedLocked(device, now);
    // With 100 free and 60 reserved, a need of 40 fits and 41 does not.
    if (need > free - othersNeed) return false;
    const uint64_t id = ++nextId_;
    Entry& entry = entries_[id];
    entry.device = device;
    entry.bytes = need;
    entry.paced = now;
    reserved_[device] += need;
    byPace_.insert({now, id});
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
    // Checked before arrived is counted, so late bytes cannot revive a reservation.
    owner_->CheckPace(id_, entry, now);
    if (entry.lapsed) return;
    entry.sincePaced += arrived;
    if (entry.sincePaced >= owner_->pace_.bytes) {
        // The pace time is part of the set's key: erase under the old one, then insert.
        owner_->byPace_.erase({entry.paced, id_});
        entry.paced = now;
        owner_->byPace_.insert({entry.paced, id_});
        entry.sincePaced = 0;
    }
    // Only the difference is applied: from 100 to 70 needed lowers the total by 30.
    owner_->reserved_[entry.device] += stillNeeded - entry.bytes;
    entry.bytes = stillNeeded;
}

void UploadReservations::Hold::Release() {
    if (owner_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        const auto found = owner_->entries_.find(id_);
        if (found != owner_->entries_.end()) {
            const Entry& entry = found->second;
            // A lapsed entry has already left both indexes.
            if (!entry.lapsed) {
                owner_->reserved_[entry.device] -= entry.bytes;
                owner_->byPace_.erase({entry.paced, id_});
            }
            owner_->entries_.erase(found);
        }
    }
    owner_ = nullptr;
    id_ = 0;
}

}  // namespace VELK_Server
