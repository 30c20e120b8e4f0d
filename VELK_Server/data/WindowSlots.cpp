#include "data/WindowSlots.h"

#include <algorithm>

namespace VELK_Server {

WindowSlots::Hold::~Hold() {
    if (slots_) slots_->Give(count_);
}

void WindowSlots::SetTotal(size_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
}

size_t WindowSlots::Take(size_t want, Hold& hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t granted = std::min(want, total_ > used_ ? total_ - used_ : 0);
    used_ += granted;
    hold.slots_ = this;
    hold.count_ = granted;
    return granted;
}

size_t WindowSlots::TakeShare(size_t most, size_t least, Hold& hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t left = total_ > used_ ? total_ - used_ : 0;
    const size_t granted = std::min({most, std::max(least, left / kShareOfLeft), left});
    used_ += granted;
    hold.slots_ = this;
    hold.count_ = granted;
    return granted;
}

size_t WindowSlots::InUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

void WindowSlots::Give(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= std::min(count, used_);
}

}  // namespace VELK_Server
