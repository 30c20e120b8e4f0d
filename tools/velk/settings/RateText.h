// A rate as --bwlimit takes it, by rclone's rules: a number, optionally
// with a fraction, and a unit of B, K, M, G or T (any case; KiB, MiB, ...
// and a trailing "/s" are the same), every unit 1024-based; a bare number
// is KiB/s, as in rclone and rsync. "0" and "off" mean no limit.
//
//   500k = 512000 B/s    10M = 10 MiB/s    1.5MiB/s    2048 = 2 MiB/s
#pragma once

#include <string>
#include <string_view>

namespace velk_cli {

// The smallest limit taken: below it even a listing would crawl.
constexpr double kSmallestRate = 1024;

struct RateResult {
    bool ok = false;
    double bytesPerSecond = 0;  // 0: no limit
    std::string error;          // "TEXT": why it is refused
};

RateResult ParseRate(std::string_view text);

}  // namespace velk_cli
