// The space that running uploads hold on velk-server: what fits, what comes
// back, and the pace that a reservation must keep, on a clock the test
// moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "storage/UploadReservations.h"

namespace {

using VELK_Server::UploadReservations;
using namespace std::chrono_literals;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr dev_t kDisk = 7;
constexpr dev_t kOtherDisk = 8;

// One step of a script: an upload (by index) asks for need bytes, makes
// progress, or ends; or the clock moves; then what is reserved on kDisk.
struct Step {
    enum Kind { kReserve, kProgress, kEnd, kWait } kind;
    size_t upload = 0;
    int64_t bytes = 0;  // need, or what arrived
    std::chrono::seconds wait{0};
    bool fits = true;   // for kReserve
    int64_t reserved = 0;  // on kDisk afterwards
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(ServerReservations, UploadsHoldWhatTheyStillNeedWhileTheyKeepAPace) {
    const int64_t free = 100 * kMiB;
    const Case cases[] = {
        {"two that fit only one at a time",
         {{Step::kReserve, 0, 60 * kMiB, {}, true, 60 * kMiB},
          {Step::kReserve, 1, 60 * kMiB, {}, false, 60 * kMiB},
          {Step::kEnd, 0, 0, {}, true, 0},
          {Step::kReserve, 1, 60 * kMiB, {}, true, 60 * kMiB}}},
        {"the reservation follows the data",
         {{Step::kReserve, 0, 90 * kMiB, {}, true, 90 * kMiB},
          {Step::kProgress, 0, 40 * kMiB, {}, true, 50 * kMiB},
          {Step::kReserve, 1, 40 * kMiB, {}, true, 90 * kMiB}}},
        {"an upload that keeps the pace keeps its space",
         {{Step::kReserve, 0, 95 * kMiB, {}, true, 95 * kMiB},
          {Step::kWait, 0, 0, 8s, true, 95 * kMiB},
          {Step::kProgress, 0, 2 * kMiB, {}, true, 93 * kMiB},
          {Step::kWait, 0, 0, 8s, true, 93 * kMiB},
          {Step::kProgress, 0, 2 * kMiB, {}, true, 91 * kMiB},
          {Step::kWait, 0, 0, 8s, true, 91 * kMiB},
          {Step::kReserve, 1, 20 * kMiB, {}, false, 91 * kMiB}}},
        {"an upload that stalls loses its space to the next",
         {{Step::kReserve, 0, 95 * kMiB, {}, true, 95 * kMiB},
          {Step::kReserve, 1, 20 * kMiB, {}, false, 95 * kMiB},
          {Step::kWait, 0, 0, 11s, true, 0},
          {Step::kReserve, 1, 20 * kMiB, {}, true, 20 * kMiB}}},
        {"a trickle below the pace lapses, and stays lapsed",
         {{Step::kReserve, 0, 95 * kMiB, {}, true, 95 * kMiB},
          {Step::kWait, 0, 0, 5s, true, 95 * kMiB},
          {Step::kProgress, 0, 700 * 1024, {}, true, 95 * kMiB - 700 * 1024},
          {Step::kWait, 0, 0, 6s, true, 0},
          {Step::kProgress, 0, 100 * 1024, {}, true, 0},
          {Step::kReserve, 1, 20 * kMiB, {}, true, 20 * kMiB},
          {Step::kProgress, 0, 10 * kMiB, {}, true, 20 * kMiB}}},
        {"a pace met late does not count",
         {{Step::kReserve, 0, 95 * kMiB, {}, true, 95 * kMiB},
          {Step::kWait, 0, 0, 12s, true, 0},
          {Step::kProgress, 0, 5 * kMiB, {}, true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadReservations::Clock::time_point now{};
        UploadReservations reservations(UploadReservations::kDefaultPace, [&now] { return now; });
        std::vector<std::unique_ptr<UploadReservations::Hold>> holds;
        std::vector<int64_t> needs;
        for (int i = 0; i < 3; ++i) {
            holds.push_back(std::make_unique<UploadReservations::Hold>());
            needs.push_back(0);
        }
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            auto& hold = *holds[step.upload];
            int64_t othersNeed = -1;
            switch (step.kind) {
                case Step::kReserve:
                    EXPECT_EQ(reservations.Reserve(kDisk, free, step.bytes, hold, othersNeed), step.fits);
                    needs[step.upload] = step.bytes;
                    break;
                case Step::kProgress:
                    needs[step.upload] -= step.bytes;
                    hold.Update(needs[step.upload], step.bytes);
                    break;
                case Step::kEnd:
                    hold.Release();
                    break;
                case Step::kWait:
                    now += step.wait;
                    break;
            }
            EXPECT_EQ(reservations.Reserved(kDisk), step.reserved);
        }
    }
}

TEST(ServerReservations, EachFileSystemCountsOnlyItsOwnUploads) {
    UploadReservations reservations;
    UploadReservations::Hold one, two, three;
    int64_t othersNeed = 0;
    ASSERT_TRUE(reservations.Reserve(kDisk, 100, 80, one, othersNeed));
    EXPECT_TRUE(reservations.Reserve(kOtherDisk, 100, 80, two, othersNeed));
    EXPECT_EQ(othersNeed, 0);
    EXPECT_FALSE(reservations.Reserve(kDisk, 100, 30, three, othersNeed));
    EXPECT_EQ(othersNeed, 80);
    EXPECT_FALSE(three.active());
    {
        // A hold that ends gives its space back.
        UploadReservations::Hold brief;
        ASSERT_TRUE(reservations.Reserve(kDisk, 100, 20, brief, othersNeed));
        EXPECT_EQ(reservations.Reserved(kDisk), 100);
    }
    EXPECT_EQ(reservations.Reserved(kDisk), 80);
}

// A folder window's worth of uploads at once, on two disks, announced at
// different moments: each keeps or loses its space by its own pace, and
// what is reserved is always the sum of those that still hold theirs.
TEST(ServerReservations, AWindowOfUploadsEachKeepsItsOwnPace) {
    UploadReservations::Clock::time_point now{};
    UploadReservations reservations(UploadReservations::kDefaultPace, [&now] { return now; });
    constexpr int kUploads = 300;
    std::vector<std::unique_ptr<UploadReservations::Hold>> holds;
    std::vector<int64_t> needs(kUploads, 3 * kMiB);
    int64_t othersNeed = 0;
    for (int i = 0; i < kUploads; ++i) {
        holds.push_back(std::make_unique<UploadReservations::Hold>());
        ASSERT_TRUE(reservations.Reserve(i % 2 ? kOtherDisk : kDisk, int64_t{1} << 40, needs[i], *holds[i],
                                         othersNeed));
        if (i % 100 == 99) now += 3s;  // in three batches, 3 s apart
    }
    auto expected = [&](dev_t disk, const std::vector<bool>& kept) {
        int64_t total = 0;
        for (int i = 0; i < kUploads; ++i)
            if ((i % 2 ? kOtherDisk : kDisk) == disk && kept[i]) total += needs[i];
        return total;
    };
    std::vector<bool> kept(kUploads, true);
    EXPECT_EQ(reservations.Reserved(kDisk), expected(kDisk, kept));
    // Every third brings a pace's worth at 9 s; at 14 s the first batch
    // (paced at 0 s) and the second (3 s) have missed it, the third (6 s)
    // not yet.
    now = UploadReservations::Clock::time_point{} + 9s;
    for (int i = 0; i < kUploads; i += 3) {
        needs[i] -= kMiB;
        holds[i]->Update(needs[i], kMiB);
    }
    now = UploadReservations::Clock::time_point{} + 14s;
    for (int i = 0; i < kUploads; ++i) kept[i] = i % 3 == 0 || i >= 200;
    EXPECT_EQ(reservations.Reserved(kDisk), expected(kDisk, kept));
    EXPECT_EQ(reservations.Reserved(kOtherDisk), expected(kOtherDisk, kept));
    // Those that end give back what they held; a lapsed one gives nothing.
    for (int i = 0; i < kUploads; i += 5) {
        holds[i]->Release();
        kept[i] = false;
    }
    EXPECT_EQ(reservations.Reserved(kDisk), expected(kDisk, kept));
    EXPECT_EQ(reservations.Reserved(kOtherDisk), expected(kOtherDisk, kept));
    holds.clear();
    EXPECT_EQ(reservations.Reserved(kDisk), 0);
    EXPECT_EQ(reservations.Reserved(kOtherDisk), 0);
}

}  // namespace
