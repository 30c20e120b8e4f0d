// Logins that passed, as the log tells them: velk opens a connection per
// command, so one user at work logs in many times a minute. The first login
// of a user from an address gets its line; the others within the window are
// counted and told in one line when the window ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace VELK_Server {

class LoginSummary {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};

    // True when this login is to be logged on its own line; false when it
    // is counted into the summary of its window.
    bool Note(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());
    // Logs the summary of every window that has ended; with all, of every
    // window (at the stop).
    void Flush(bool all = false, Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        uint64_t more = 0;
        std::string user;
        std::string address;
    };
    // More keys than this (a crowd of users) are logged line by line.
    static constexpr size_t kMaxWindows = 4096;

    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

}  // namespace VELK_Server
