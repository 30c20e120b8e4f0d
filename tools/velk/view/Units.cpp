#include "view/Units.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velk_cli {

std::string FormatBytes(int64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 0) return "-";
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Three significant digits keep the column narrow and still useful.
    // to_chars writes what printf's %.Nf writes, without its cost: a
    // listing formats every entry's size.
    char text[32];
    const int digits = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits).ptr;
    return std::string(text, end) + " " + kUnits[unit];
}

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    char text[48];
    if (seconds < 10.0) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else if (seconds < 60.0) {
        std::snprintf(text, sizeof text, "%d s", static_cast<int>(seconds));
    } else if (seconds < 360000.0) {
        long total = static_cast<long>(seconds);
        long h = total / 3600, m = total / 60 % 60, s = total % 60;
        if (h > 0)
            std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", h, m, s);
        else
            std::snprintf(text, sizeof text, "%ld:%02ld", m, s);
    } else {
        return ">99 h";
    }
    return text;
}

std::string FormatRate(double bytesPerSecond) {
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0) return "- B/s";
    if (bytesPerSecond > 9.0e18) bytesPerSecond = 9.0e18;
    return FormatBytes(static_cast<int64_t>(bytesPerSecond)) + "/s";
}

}  // namespace velk_cli
