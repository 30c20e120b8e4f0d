/*
 * Folds repeated logins of one user from one address into a window. No timer runs here: an ended
 * window is reported and dropped when a later Note or Flush call finds it.
 */
#include "sessions/LoginSummary.h"

#include <algorithm>
#include <vector>

#include "Log.h"

namespace VELK_Server {

bool LoginSummary::Note(const std::string& user, const std::string& address,
                        Clock::time_point now) {
    // Must come before the lock, since Flush takes the same non-recursive mutex.
    Flush(false, now);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = address + '\n' + user;
    const auto found = windows_.find(key);
    if (found != windows_.end()) {
        ++found->second.more;
        return false;
    }
    // With the map full no window opens, yet the result is still true, so the login gets its own
    // line.
    if (windows_.size() < kMaxWindows) windows_.emplace(key, Window{now, 0, user, address});
    return true;
}

void LoginSummary::Flush(bool all, Clock::time_point now) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end();) {
            const Window& window = it->second;
            if (!all && now - window.start < kWindow) {
                ++it;
                continue;
            }
            // Seconds round up and stop at kWindow: 12.3 s reads as 13, a flush 75 s late in
            // coming as 60.
            if (window.more > 0) {
                // At the stop the window may be shorter than a whole one.
                const auto seconds = std::min<int64_t>(
                    kWindow.count(),
                    std::chrono::ceil<std::chrono::seconds>(now - window.start).count());
                lines.push_back(std::to_string(window.more) + " more login" +
                                (window.more == 1 ? "" : "s") + " of " + Printable(window.user) +
                                " from " + window.address + " in the last " +
                                std::to_string(std::max<int64_t>(seconds, 1)) + " s");
            }
            it = windows_.erase(it);
        }
    }
    for (const std::string& line : lines) {
        if (LogEnabled(LogLevel::kInfo)) LogLine(LogLevel::kInfo, line);
    }
}

}  // namespace VELK_Server
