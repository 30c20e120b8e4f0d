#include "users/LoginThrottle.h"

#include <algorithm>

namespace VELK_Server {

namespace {

// Bounds the memory of a flood of user names; the address entry still
// slows that flood down.
constexpr size_t kMaxEntries = 65536;

LoginThrottle::Duration Doubling(LoginThrottle::Duration base, int steps,
                                 LoginThrottle::Duration ceiling) {
    LoginThrottle::Duration delay = base;
    for (int i = 0; i < steps && delay < ceiling; ++i) delay *= 2;
    return std::min(delay, ceiling);
}

}  // namespace

void LoginThrottle::SetCeiling(Duration ceiling) {
    std::lock_guard<std::mutex> lock(mutex_);
    ceiling_ = ceiling;
}

std::string LoginThrottle::PairKey(const std::string& address, const std::string& user) {
    return address + '\n' + user;
}

LoginThrottle::Duration LoginThrottle::PairDelay(int failures) const {
    // 0.25 s after the first failure, doubling.
    if (failures <= 0) return Duration(0);
    return Doubling(Duration(250), failures - 1, ceiling_);
}

LoginThrottle::Duration LoginThrottle::AddressDelay(int failures) const {
    // A few typing errors from a shared address cost nothing; beyond them
    // 0.1 s, doubling every second failure.
    constexpr int kFree = 4;
    if (failures <= kFree) return Duration(0);
    return Doubling(Duration(100), (failures - kFree - 1) / 2, ceiling_);
}

void LoginThrottle::ForgetOldLocked(Clock::time_point now) {
    for (auto* table : {&addresses_, &pairs_}) {
        if (table->size() < kMaxEntries) continue;
        std::erase_if(*table, [now](const auto& entry) {
            return entry.second.lastFailure + kForget < now && entry.second.next < now;
        });
        if (table->size() >= kMaxEntries) table->erase(table->begin());
    }
}

LoginThrottle::Turn LoginThrottle::Take(const std::string& address, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    Turn turn;
    if (ceiling_.count() == 0) return turn;
    const auto now = Clock::now();
    ForgetOldLocked(now);
    State& byAddress = addresses_[address];
    State& byPair = pairs_[PairKey(address, user)];
    for (State* state : {&byAddress, &byPair}) {
        if (state->failures > 0 && state->lastFailure + kForget < now) *state = State{};
    }
    const auto start = std::max({now, byAddress.next, byPair.next});
    turn.wait = std::chrono::duration_cast<Duration>(start - now);
    if (turn.wait > ceiling_) {
        turn.refused = true;
        return turn;
    }
    byAddress.next = start + AddressDelay(byAddress.failures);
    byPair.next = start + PairDelay(byPair.failures);
    return turn;
}

void LoginThrottle::Failed(const std::string& address, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ceiling_.count() == 0) return;
    const auto now = Clock::now();
    for (State* state : {&addresses_[address], &pairs_[PairKey(address, user)]}) {
        ++state->failures;
        state->lastFailure = now;
    }
    // This failure's own delay applies to the very next attempt too.
    State& byAddress = addresses_[address];
    State& byPair = pairs_[PairKey(address, user)];
    byAddress.next = std::max(byAddress.next, now + AddressDelay(byAddress.failures));
    byPair.next = std::max(byPair.next, now + PairDelay(byPair.failures));
}

void LoginThrottle::Succeeded(const std::string& address, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The address keeps its count: one valid account must not wipe out the
    // record of guesses at others.
    pairs_.erase(PairKey(address, user));
}

bool LoginThrottle::AddressPenalized(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ceiling_.count() == 0) return false;
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return false;
    const auto now = Clock::now();
    const State& state = found->second;
    return AddressDelay(state.failures).count() > 0 && state.next > now &&
           state.lastFailure + kForget >= now;
}

}  // namespace VELK_Server
