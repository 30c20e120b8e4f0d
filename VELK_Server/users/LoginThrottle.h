// Slows password guessing down: every failed login makes the next attempt
// for the same user from the same address, and (more gently) any attempt
// from that address, wait longer, doubling up to a ceiling. Attempts
// reserve their turn, so parallel connections from one address queue
// behind each other instead of guessing side by side.
//
// Across addresses, each user has a budget of checked guesses: a few are
// free, then the user's attempts are spaced out, up to the ceiling between
// two of them, however many addresses guess; past the ceiling they are
// refused unchecked. A guess is spent when its turn is taken (a burst in
// parallel counts in full) and given back when the login passes. Every name
// the users file does not hold spends from one shared budget, so a flood of
// made-up names cannot keep the hashes busy. An address that logged in as
// the user before is outside the user's budget (a guesser elsewhere cannot
// slow the user down there), and is still held by its own delays.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace VELK_Server {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    // ceiling 0 turns the throttle off.
    void SetCeiling(Duration ceiling);

    struct Turn {
        bool refused = false;  // the queue is longer than the ceiling
        bool forAccount = false;  // refused by the user's budget, not the address's
        // The user's budget would make this attempt wait while another of
        // the same user from the same address is being checked: take a turn
        // again after wait, when that one's outcome is known (a user who
        // logs in on several connections at once pays once).
        bool again = false;
        Duration wait{0};      // how long to wait before checking the password
    };
    // Takes the next turn of address (and of user from it, and of the
    // user's budget). knownUser: whether the users file holds user; if not,
    // the shared budget of unknown names is spent instead.
    Turn Take(const std::string& address, const std::string& user, bool knownUser = true);
    // One of these ends every turn that was neither refused nor "again".
    void Failed(const std::string& address, const std::string& user);
    void Succeeded(const std::string& address, const std::string& user);
    void Abandoned(const std::string& address, const std::string& user);
    // Whether address has failed often enough to be slowed itself and its
    // next attempt would still have to wait, whoever it names: its
    // connections can be turned away before they cost more.
    bool AddressPenalized(const std::string& address);

    // The delay that k failures put before the next attempt.
    Duration PairDelay(int failures) const;
    Duration AddressDelay(int failures) const;
    Duration AccountDelay(int failures) const;

    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes kForget{15};
    // How long a successful login keeps its address outside the user's budget.
    static constexpr std::chrono::hours kTrusted{24 * 7};

private:
    struct State {
        int failures = 0;
        Clock::time_point next{};
        Clock::time_point lastFailure{};
        // Pairs only: turns taken and not yet ended, and since when.
        int inFlight = 0;
        Clock::time_point inFlightSince{};
    };
    void EndTurnLocked(const std::string& address, const std::string& user);
    void ForgetOldLocked(Clock::time_point now);
    static std::string PairKey(const std::string& address, const std::string& user);
    // The user's budget, or the shared one of unknown names; nullptr when
    // the address is trusted for the user.
    State* AccountLocked(const std::string& address, const std::string& user, bool knownUser,
                         Clock::time_point now);

    std::mutex mutex_;
    Duration ceiling_{10000};
    std::map<std::string, State> addresses_;
    std::map<std::string, State> pairs_;
    // By user name; "" (no user's name) is the shared budget of unknown
    // names. Their failures count guesses spent, not only failed ones.
    std::map<std::string, State> accounts_;
    // By pair: when that address last logged in as that user.
    std::map<std::string, Clock::time_point> trusted_;
};

}  // namespace VELK_Server
