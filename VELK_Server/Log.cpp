/*
 * Writes time-stamped log lines to standard error and prepares foreign text for them. The level is
 * one atomic number that threads may read and change without a lock; LogLine itself does not test
 * it, so callers ask LogEnabled first, as VLOG does.
 */
#include "Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/CharacterSets.h"

namespace VELK_Server {

namespace {

std::atomic<int> currentLevel{static_cast<int>(LogLevel::kInfo)};

}  // namespace

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kError: return "error";
        case LogLevel::kWarn: return "warn";
        case LogLevel::kInfo: return "info";
        case LogLevel::kDebug: return "debug";
    }
    return "?";
}

// Matches the exact lower-case names only; out is left alone when none fits.
bool ParseLogLevel(std::string_view text, LogLevel& out) {
    for (LogLevel level : {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug}) {
        if (text == LevelName(level)) {
            out = level;
            return true;
        }
    }
    return false;
}

void SetLogLevel(LogLevel level) { currentLevel.store(static_cast<int>(level)); }

// Lower numbers are more severe: at kInfo (2), kWarn (1) passes and kDebug (3) does not.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= currentLevel.load(); }

void LogLine(LogLevel level, const std::string& text) {
    // The calls below can change errno. Restoring it lets a caller log a failure and still examine
    // its cause afterwards.
    const int savedErrno = errno;
    timeval now{};
    gettimeofday(&now, nullptr);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    std::string line;
    line.reserve(text.size() + 48);
    line += stamp;
    line += ' ';
    line += LevelName(level);
    line += ' ';
    line += text;
    line += '\n';
    // One write per line, so that lines of concurrent sessions never mix.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line, as there is nowhere left to report it.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    errno = savedErrno;
}

std::string Printable(std::string_view text, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        // The limit applies to the escaped output and is tested before each character, so the
        // result can run past it. With a limit of 5, three control characters give two escapes of
        // 4 and then the dots, 11 in all.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Line breaks and other control characters would forge log lines.
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Printable(const std::wstring& text, size_t limit) {
    return Printable(RADOZEZ::WideToUtf8(text), limit);
}

bool LogRate::Allow(uint64_t& skipped) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The first call passes through any_. With a one-second interval, events at 0, 0.3, 0.6 and
    // 1.1 seconds are allowed at 0 and at 1.1, the latter with skipped at 2. A refused call leaves
    // skipped untouched.
    if (any_ && now - last_ < interval_) {
        ++skipped_;
        return false;
    }
    any_ = true;
    last_ = now;
    skipped = skipped_;
    skipped_ = 0;
    return true;
}

}  // namespace VELK_Server
