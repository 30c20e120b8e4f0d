// The pool of announcements that the upload windows of all connections
// hold: a connection gets what is left, at most what it asks for, and what
// it held comes back when it ends.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "data/WindowSlots.h"

namespace {

using VELK_Server::WindowSlots;

TEST(WindowSlots, ConnectionsShareThePoolAndGiveBackWhatTheyHeld) {
    WindowSlots slots;
    slots.SetTotal(600);
    struct Step {
        size_t want;
        size_t granted;
    };
    // 256 each until the pool runs dry: the third gets the rest, the
    // fourth nothing (it speaks the plain exchange).
    const std::vector<Step> steps = {{256, 256}, {256, 256}, {256, 88}, {256, 0}};
    std::vector<std::unique_ptr<WindowSlots::Hold>> holds;
    for (const Step& s : steps) {
        holds.push_back(std::make_unique<WindowSlots::Hold>());
        EXPECT_EQ(slots.Take(s.want, *holds.back()), s.granted);
        EXPECT_EQ(holds.back()->count(), s.granted);
    }
    EXPECT_EQ(slots.InUse(), 600u);
    holds[1].reset();
    EXPECT_EQ(slots.InUse(), 344u);
    WindowSlots::Hold next;
    EXPECT_EQ(slots.Take(256, next), 256u);
    holds.clear();
    EXPECT_EQ(slots.InUse(), 256u);
}

// A share is an eighth of what is left, within least and most; below
// least the connection gets least, or what is left.
TEST(WindowSlots, EachConnectionTakesItsShareOfWhatIsLeft) {
    const struct {
        size_t total;
        std::vector<size_t> granted;
    } cases[] = {
        {8192, {1024, 896, 784, 686, 600, 525, 459, 402, 352, 308, 269, 256, 256}},
        {7280, {910, 796, 696, 609, 533, 467, 408, 357, 313, 273, 256, 256}},
        {600, {256, 256, 88, 0}},
        {100, {100, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        WindowSlots slots;
        slots.SetTotal(c.total);
        std::vector<std::unique_ptr<WindowSlots::Hold>> holds;
        size_t used = 0;
        for (const size_t granted : c.granted) {
            holds.push_back(std::make_unique<WindowSlots::Hold>());
            EXPECT_EQ(slots.TakeShare(1024, 256, *holds.back()), granted);
            used += granted;
        }
        EXPECT_EQ(slots.InUse(), used);
        holds.clear();
        EXPECT_EQ(slots.InUse(), 0u);
    }
}

TEST(WindowSlots, AnEmptyPoolOffersNothing) {
    WindowSlots slots;
    WindowSlots::Hold hold;
    EXPECT_EQ(slots.Take(256, hold), 0u);
    EXPECT_EQ(slots.InUse(), 0u);
}

}  // namespace
