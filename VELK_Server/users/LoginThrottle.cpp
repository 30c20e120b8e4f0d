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

LoginThrottle::Duration LoginThrottle::AccountDelay(int failures) const {
    // Enough for a user's own typing errors from several machines; beyond
    // them 0.25 s, doubling every second failure, whichever address guesses.
    constexpr int kFree = 10;
    if (failures <= kFree) return Duration(0);
    return Doubling(Duration(250), (failures - kFree - 1) / 2, ceiling_);
}

void LoginThrottle::ForgetOldLocked(Clock::time_point now) {
    for (auto* table : {&addresses_, &pairs_, &accounts_}) {
        if (table->size() < kMaxEntries) continue;
        std::erase_if(*table, [now](const auto& entry) {
            return entry.second.lastFailure + kForget < now && entry.second.next < now;
        });
        if (table->size() >= kMaxEntries) table->erase(table->begin());
    }
    if (trusted_.size() >= kMaxEntries) {
        std::erase_if(trusted_, [now](const auto& entry) { return entry.second + kTrusted < now; });
        if (trusted_.size() >= kMaxEntries) trusted_.erase(trusted_.begin());
    }
}

LoginThrottle::State* LoginThrottle::AccountLocked(const std::string& address,
                                                  const std::string& user, bool knownUser,
                                                  Clock::time_point now) {
    if (!knownUser) return &accounts_[std::string()];
    const auto trusted = trusted_.find(PairKey(address, user));
    if (trusted != trusted_.end() && trusted->second + kTrusted >= now) return nullptr;
    return &accounts_[user];
}

LoginThrottle::Turn LoginThrottle::Take(const std::string& address, const std::string& user,
                                        bool knownUser) {
    std::lock_guard<std::mutex> lock(mutex_);
    Turn turn;
    if (ceiling_.count() == 0) return turn;
    const auto now = Clock::now();
    ForgetOldLocked(now);
    State& byAddress = addresses_[address];
    State& byPair = pairs_[PairKey(address, user)];
    State* byAccount = AccountLocked(address, user, knownUser, now);
    for (State* state : {&byAddress, &byPair, byAccount}) {
        if (state != nullptr && state->failures > 0 && state->lastFailure + kForget < now) {
            const State kept = *state;
            *state = State{};
            state->inFlight = kept.inFlight;
            state->inFlightSince = kept.inFlightSince;
        }
    }
    const auto local = std::max({now, byAddress.next, byPair.next});
    // The user's budget keeps a timeline of its own: one address's wait
    // must not hold up the user's guesses from everywhere else.
    const auto accountSlot = byAccount == nullptr ? now : std::max(now, byAccount->next);
    if (accountSlot > now && byPair.inFlight > 0 && byPair.inFlightSince + ceiling_ >= now) {
        constexpr Duration kAgain{50};
        turn.again = true;
        turn.wait = kAgain;
        return turn;
    }
    const auto start = std::max(local, accountSlot);
    turn.wait = std::chrono::duration_cast<Duration>(start - now);
    if (turn.wait > ceiling_) {
        turn.refused = true;
        turn.forAccount = accountSlot > local;
        return turn;
    }
    byAddress.next = start + AddressDelay(byAddress.failures);
    byPair.next = start + PairDelay(byPair.failures);
    if (byPair.inFlight++ == 0) byPair.inFlightSince = now;
    if (byAccount != nullptr) {
        // The guess is spent as it is taken, so that a burst of parallel
        // attempts is counted before any of them fails; a login that
        // passes gives it back.
        ++byAccount->failures;
        byAccount->lastFailure = now;
        byAccount->next = accountSlot + AccountDelay(byAccount->failures);
    }
    return turn;
}

void LoginThrottle::EndTurnLocked(const std::string& address, const std::string& user) {
    const auto pair = pairs_.find(PairKey(address, user));
    if (pair != pairs_.end() && pair->second.inFlight > 0) --pair->second.inFlight;
}

void LoginThrottle::Abandoned(const std::string& address, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndTurnLocked(address, user);
}

void LoginThrottle::Failed(const std::string& address, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndTurnLocked(address, user);
    if (ceiling_.count() == 0) return;
    const auto now = Clock::now();
    State& byAddress = addresses_[address];
    State& byPair = pairs_[PairKey(address, user)];
    for (State* state : {&byAddress, &byPair}) {
        ++state->failures;
        state->lastFailure = now;
    }
    // This failure's own delay applies to the very next attempt too.
    byAddress.next = std::max(byAddress.next, now + AddressDelay(byAddress.failures));
    byPair.next = std::max(byPair.next, now + PairDelay(byPair.failures));
}

void LoginThrottle::Succeeded(const std::string& address, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The address keeps its count: one valid account must not wipe out the
    // record of guesses at others. The pair starts afresh, but for the
    // turns of it still being checked.
    const auto pair = pairs_.find(PairKey(address, user));
    if (pair != pairs_.end()) {
        const int left = std::max(0, pair->second.inFlight - 1);
        const auto since = pair->second.inFlightSince;
        if (left == 0) {
            pairs_.erase(pair);
        } else {
            pair->second = State{};
            pair->second.inFlight = left;
            pair->second.inFlightSince = since;
        }
    }
    if (ceiling_.count() == 0) return;
    const auto now = Clock::now();
    State* byAccount = AccountLocked(address, user, true, now);
    if (byAccount != nullptr && byAccount->failures > 0) --byAccount->failures;
    ForgetOldLocked(now);
    trusted_[PairKey(address, user)] = now;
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
