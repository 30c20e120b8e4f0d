// The disk space that running uploads still need, per file system: an
// upload is let in only when it fits the free space less what the others
// still need, so two that fit only one at a time are not both let in.
// A reservation holds only while its upload keeps a pace (at least
// pace.bytes within each pace.window); one that stalls loses it for good,
// so a sender that announces a large file and trickles its data cannot
// keep every other upload out of the disk. A lapsed upload goes on; it
// just no longer holds space for itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace VELK_Server {

class UploadReservations {
public:
    using Clock = std::chrono::steady_clock;
    struct Pace {
        int64_t bytes;
        Clock::duration window;
    };
    // 1 MiB within every 10 s: far below any working link, far above a
    // trickle.
    static constexpr Pace kDefaultPace{int64_t{1} << 20, std::chrono::seconds(10)};

    explicit UploadReservations(Pace pace = kDefaultPace,
                                std::function<Clock::time_point()> now = Clock::now);
    UploadReservations(const UploadReservations&) = delete;
    UploadReservations& operator=(const UploadReservations&) = delete;

    // One upload's reservation; gives it back when it ends.
    class Hold {
    public:
        Hold() = default;
        ~Hold() { Release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // The upload still needs stillNeeded bytes, and arrived bytes came
        // since the last call.
        void Update(int64_t stillNeeded, int64_t arrived);
        void Release();
        bool active() const { return owner_ != nullptr; }

    private:
        friend class UploadReservations;
        UploadReservations* owner_ = nullptr;
        uint64_t id_ = 0;
    };

    // Sets aside need bytes on device, whose free space is free, into hold.
    // False when it does not fit; othersNeed then tells what running
    // uploads on that device still need.
    bool Reserve(dev_t device, int64_t free, int64_t need, Hold& hold, int64_t& othersNeed);
    // What running uploads on device still need (their reservations).
    int64_t Reserved(dev_t device);

private:
    struct Entry {
        dev_t device = 0;
        int64_t bytes = 0;
        Clock::time_point paced{};  // when the pace was last met
        int64_t sincePaced = 0;     // bytes that arrived since
        bool lapsed = false;
    };
    // Lapses the entry when its pace was missed; under the lock.
    void CheckPace(uint64_t id, Entry& entry, Clock::time_point now);
    // Lapses every entry whose pace was missed by now; under the lock.
    void CheckPaces(Clock::time_point now);
    int64_t ReservedLocked(dev_t device, Clock::time_point now);

    const Pace pace_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    uint64_t nextId_ = 0;
    std::map<uint64_t, Entry> entries_;
    // Kept along with the entries, so that a reservation costs no walk of
    // all others (a folder window holds hundreds at once): the bytes still
    // reserved per device, and the entries that have not lapsed, oldest
    // pace first.
    std::map<dev_t, int64_t> reserved_;
    std::set<std::pair<Clock::time_point, uint64_t>> byPace_;
};

}  // namespace VELK_Server
