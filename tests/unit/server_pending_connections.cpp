// Which waiting connection makes room for a newcomer: the oldest of the
// address holding the most, or of the newcomer's own address at its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sessions/PendingConnections.h"

namespace {

using VELK_Server::PendingConnections;

// Each case plays its arrivals in order and collects the ids handed to the callback, so the choice
// of who goes and the order of going are both checked.
TEST(PendingConnections, ANewcomerPushesOutTheOldestOfTheFullestAddress) {
    struct Arrival {
        std::string address;
        uint64_t id;
    };
    struct Case {
        const char* name;
        size_t capacity, perAddress;
        std::vector<Arrival> arrivals;
        std::vector<uint64_t> pushedOut;  // in order
    };
    // In the last case h holds 1, a holds 2 to 5 and b holds 6 to 8, so all eight places are
    // taken. 9 costs a its 2, which leaves b the fullest with four, so 10 costs b its 6; the two
    // go on in turn and h keeps its place.
    const Case cases[] = {
        {"within the bounds nobody goes", 4, 4, {{"a", 1}, {"b", 2}, {"a", 3}}, {}},
        {"full: the address with the most loses its oldest", 4, 4,
         {{"a", 1}, {"h", 2}, {"a", 3}, {"a", 4}, {"b", 5}, {"c", 6}},
         {1, 3}},
        {"equal counts: the oldest of them goes", 3, 3,
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}},
         {1, 2}},
        {"at its own bound an address loses its own oldest", 10, 2,
         {{"a", 1}, {"h", 2}, {"a", 3}, {"a", 4}, {"a", 5}},
         {1, 3}},
        {"a crowd never pushes out the one that holds the fewest", 8, 4,
         {{"h", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}, {"b", 6}, {"b", 7}, {"b", 8},
          {"b", 9}, {"a", 10}, {"b", 11}, {"a", 12}, {"b", 13}},
         {2, 6, 3, 7, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingConnections pending(c.capacity, c.perAddress);
        std::vector<uint64_t> out;
        for (const Arrival& a : c.arrivals) {
            // The descriptor is derived from the id, so the callback can tell that the two values
            // it gets belong together. It also checks that the newcomer is not the one to go.
            pending.Enter(a.address, a.id, static_cast<int>(100 + a.id),
                          [&out, &a](uint64_t id, int fd) {
                              EXPECT_EQ(fd, static_cast<int>(100 + id));
                              EXPECT_NE(id, a.id);
                              out.push_back(id);
                          });
        }
        EXPECT_EQ(out, c.pushedOut);
        // One push-out makes room for one newcomer: six arrivals with two pushed out leave four
        // waiting, which is that case's capacity.
        EXPECT_EQ(pending.Size(), c.arrivals.size() - c.pushedOut.size());
        // Those pushed out have left already; the others leave once.
        for (const Arrival& a : c.arrivals) {
            const bool wasPushedOut =
                std::find(out.begin(), out.end(), a.id) != out.end();
            EXPECT_EQ(pending.Leave(a.id), !wasPushedOut) << a.id;
            EXPECT_FALSE(pending.Leave(a.id)) << a.id;
        }
        EXPECT_EQ(pending.Size(), 0u);
    }
}

TEST(PendingConnections, PushOutOneTakesFromTheFullestAndFailsWhenEmpty) {
    PendingConnections pending(16, 16);
    EXPECT_FALSE(pending.PushOutOne({}));
    pending.Enter("h", 1, 11, {});
    pending.Enter("a", 2, 12, {});
    pending.Enter("a", 3, 13, {});
    std::vector<uint64_t> out;
    const auto note = [&out](uint64_t id, int) { out.push_back(id); };
    // The first call takes 2, the oldest of a's two. Now a and h hold one each, so age decides and
    // 1 goes before 3.
    EXPECT_TRUE(pending.PushOutOne(note));
    EXPECT_TRUE(pending.PushOutOne(note));
    EXPECT_TRUE(pending.PushOutOne(note));
    EXPECT_FALSE(pending.PushOutOne(note));
    EXPECT_EQ(out, (std::vector<uint64_t>{2, 1, 3}));
    EXPECT_EQ(pending.CountOf("a"), 0u);
}

}  // namespace
