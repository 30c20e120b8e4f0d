// Leveled log lines on standard error, one write per line. Nothing that a
// peer sends reaches the log unescaped, and no password or hash is ever
// passed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace VELK_Server {

enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

bool ParseLogLevel(std::string_view text, LogLevel& out);
// "error", "warn", "info", "debug".
const char* LevelName(LogLevel level);
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, const std::string& text);

// Peer text made safe for one log line: control characters escaped, cut to a bounded length.
std::string Printable(std::string_view text, size_t limit = 512);
std::string Printable(const std::wstring& text, size_t limit = 512);

// At most one line per interval for an event that a peer can repeat at
// will (refused connections), so that a flood cannot fill the log; the
// lines left out are counted and named by the next one.
class LogRate {
public:
    explicit LogRate(std::chrono::milliseconds interval = std::chrono::seconds(1))
        : interval_(interval) {}
    // True when a line may be written now; skipped is how many were left
    // out since the last one.
    bool Allow(uint64_t& skipped);

private:
    std::mutex mutex_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_{};
    bool any_ = false;
    uint64_t skipped_ = 0;
};

}  // namespace VELK_Server

// Formats only when the level is on: VLOG(kInfo, "conn " << id << " closed");
#define VLOG(level, expr)                                                          \
    do {                                                                           \
        if (::VELK_Server::LogEnabled(::VELK_Server::LogLevel::level)) {           \
            std::ostringstream velk_log_stream_;                                   \
            velk_log_stream_ << expr;                                              \
            ::VELK_Server::LogLine(::VELK_Server::LogLevel::level,                 \
                                   velk_log_stream_.str());                        \
        }                                                                          \
    } while (0)
