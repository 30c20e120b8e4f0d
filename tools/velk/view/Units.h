// Human units for sizes, durations and rates.
#pragma once

#include <cstdint>
#include <string>

namespace velk_cli {

// 1024-based: "0 B", "999 B", "1.0 KiB", "12.3 MiB", "4.00 GiB".
std::string FormatBytes(int64_t bytes);
// "0.4 s", "12 s", "3:07", "1:02:03".
std::string FormatDuration(double seconds);
// FormatBytes of a rate in bytes per second, with "/s".
std::string FormatRate(double bytesPerSecond);

}  // namespace velk_cli
