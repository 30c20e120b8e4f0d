// The expiry of unfinished uploads: partials that nothing has written for
// the expiry (and that no upload holds) are removed, below every disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "storage/Disks.h"

namespace VELK_Server {

// Removes the partials below every disk that nothing has written for
// maxAgeSeconds (and that no upload holds); the number removed. Stops early
// once stopping turns true. kept, when given, gets how many partials stay.
int SweepExpiredPartials(const DiskTable& disks, int64_t maxAgeSeconds,
                         const std::atomic<bool>& stopping, int64_t* kept = nullptr);

// Sweeps at once, then every quarter of the expiry (at most hourly), on its
// own thread, until wakeFd turns readable.
class PartialSweeper {
public:
    // held, when given, gets the number of partials each sweep leaves.
    PartialSweeper(const DiskTable& disks, int64_t maxAgeSeconds, int wakeFd,
                   const std::atomic<bool>& stopping, std::atomic<int64_t>* held = nullptr);
    ~PartialSweeper();
    PartialSweeper(const PartialSweeper&) = delete;
    PartialSweeper& operator=(const PartialSweeper&) = delete;

private:
    std::thread thread_;
};

}  // namespace VELK_Server
