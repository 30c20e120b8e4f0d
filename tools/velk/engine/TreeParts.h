// A tree cut into parts that move side by side (put -r -j N, get -r -j N):
// folders small enough to go as one folder task each, single files where a
// folder is cut open, and the cut folders themselves, which are made before
// anything moves. The cut depends only on the tree and the part size, so
// that a resumed transfer finds the same parts whatever -j it runs with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localtree/LocalTree.h"

namespace velk_cli {

struct TreePart {
    enum class Kind { Make, Folder, File };
    Kind kind = Kind::Folder;
    std::string relative;  // "" is the tree's top
    int32_t files = 0;
    int64_t bytes = 0;
};

// Make parts first, parents before children; then the folder and file
// parts, largest first, so that the last to start are the shortest.
// A folder is cut open while it holds more than maxFiles files and has
// folders inside; the top stays whole only when it is small enough. The
// folders of mustOpen, and every folder above them, are always cut open:
// what they hold goes entry by entry.
std::vector<TreePart> SplitTree(const std::vector<TreeFile>& files, const std::vector<std::string>& folders,
                                int32_t maxFiles, const std::vector<std::string>& mustOpen = {});

// The part size for jobs side by side: a few parts per job, so that one
// slow part does not leave the others idle at the end.
int32_t PartSize(int64_t files, int jobs);

// The default -j: the CPUs this process may use, at most 8.
int DefaultJobs();

// Over a long link a part's set-up (its grant, folders, data connection and
// greeting: about five round trips) outweighs its files, which go in
// windows without a wait each: a tree is cut into about as many parts as
// lanes, and a tree of many parts goes over more lanes than on a short
// link, up to kLongLinkLanes (one below the server's default limit of
// connections from one address). A round trip this long or longer makes
// a link long.
constexpr double kLongLinkSeconds = 0.002;
constexpr int kLongLinkLanes = 15;
// A download's lanes over a long link: this many to a command connection.
constexpr int kLongLinkLanesAConnection = 2;
// A download streams file after file without a wait each: over a long link
// a tree of at most this many bytes goes as one part at the default -j
// when its one stream costs less than the lanes' set-up (two round trips
// more) saves of the work on its files (spread over the lanes): measured
// on the 2,000-file tree, lanes won at 10 ms and one stream at 50 ms,
// even at about 18 ms, about 10 us of round trip a file.
constexpr int64_t kLongLinkOneStreamBytes = 32 << 20;
constexpr double kOneStreamRoundTripAFile = 10e-6;
bool OneStreamPays(double roundTrip, int64_t files, int64_t bytes);
// An upload keeps a window of hundreds of files ahead, so its one stream is
// bound by the window (about a thousand files a round trip) and the
// server's work per file: below this round trip the lanes' set-up costs
// less (at 10 ms 15 lanes took 0.19 s, one stream 0.26 s; at 50 ms 0.75 s
// and 0.60 s).
constexpr double kOneUploadStreamSeconds = 0.02;
int32_t LongLinkPartSize(int64_t files, int jobs);

// What the walk of a remote tree on a fresh connection tells of the round
// trip: its connect and its tree listing (riding with the login, a page
// a round trip) are pages + 1 round trips, beside the work of both ends
// on its entries, at most kWalkEntrySeconds each. A lower bound: 0 when
// the work may account for all of it.
constexpr double kWalkEntrySeconds = 10e-6;
double RoundTripOfWalk(double seconds, size_t entries, size_t pages);

// "a/b" -> "a"; "b" -> "".
std::string ParentOf(const std::string& relative);

}  // namespace velk_cli
