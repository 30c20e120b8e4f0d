// Slows password guessing down: every failed login makes the next attempt
// for the same user from the same address, and (more gently) any attempt
// from that address, wait longer, doubling up to a ceiling. Other
// addresses are never slowed by it. Attempts reserve their turn, so
// parallel connections from one address queue behind each other instead of
// guessing side by side.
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
        Duration wait{0};      // how long to wait before checking the password
    };
    // Takes the next turn of address (and of user from it).
    Turn Take(const std::string& address, const std::string& user);
    void Failed(const std::string& address, const std::string& user);
    void Succeeded(const std::string& address, const std::string& user);
    // Whether address has failed often enough to be slowed itself and its
    // next attempt would still have to wait, whoever it names: its
    // connections can be turned away before they cost more.
    bool AddressPenalized(const std::string& address);

    // The delay that k failures put before the next attempt.
    Duration PairDelay(int failures) const;
    Duration AddressDelay(int failures) const;

    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes kForget{15};

private:
    struct State {
        int failures = 0;
        Clock::time_point next{};
        Clock::time_point lastFailure{};
    };
    void ForgetOldLocked(Clock::time_point now);
    static std::string PairKey(const std::string& address, const std::string& user);

    std::mutex mutex_;
    Duration ceiling_{10000};
    std::map<std::string, State> addresses_;
    std::map<std::string, State> pairs_;
};

}  // namespace VELK_Server
