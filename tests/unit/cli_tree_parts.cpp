// Cutting a tree into parts for put -r -j / get -r -j, and the resume
// record that keeps each part's progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/TreeParts.h"
#include "fixtures/TempDir.h"
#include "records/ResumeState.h"

namespace {

using velk_cli::TreeFile;
using velk_cli::TreePart;

// Checks how SplitTree cuts a list of files and folders into parts, how the timing of a walk leads
// to the choice of one stream, and that ResumeState gives back the parts it saved. Describe turns
// a part list into one text, such as "make .:0 folder a:2 ", so a single comparison covers kind,
// path, file count and order. The top has an empty path and shows as a dot. A Make part stands for
// a folder that was cut open: it carries no files, and its contents follow as parts of their own.
std::string Describe(const std::vector<TreePart>& parts) {
    std::string text;
    for (const TreePart& p : parts) {
        text += p.kind == TreePart::Kind::Make ? "make " : p.kind == TreePart::Kind::File ? "file " : "folder ";
        text += (p.relative.empty() ? "." : p.relative) + ":" + std::to_string(p.files) + " ";
    }
    return text;
}

// The expected text ends with a blank, as Describe adds one after each part. Rows that force no
// folder open leave out mustOpen, which is then empty.
struct SplitCase {
    const char* name;
    std::vector<TreeFile> files;
    std::vector<std::string> folders;
    int32_t maxFiles;
    std::string expected;
    std::vector<std::string> mustOpen = {};
};

TEST(TreeParts, SplitTable) {
    // In the third row four files exceed the limit of 2, so the top is cut open: a keeps its two
    // files, b has one, the loose file stands alone, and the empty folder still gets a part with 0
    // files. The limit is no hard bound: a folder with three files and no subfolders stays whole
    // at a limit of 1.
    const SplitCase cases[] = {
        {"small tree stays whole", {{"a/x", 5}, {"y", 5}}, {"a"}, 10, "folder .:2 "},
        {"flat folder cannot be cut", {{"x", 1}, {"y", 1}, {"z", 1}}, {}, 1, "folder .:3 "},
        {"top cut open, loose file alone",
         {{"a/1", 10}, {"a/2", 10}, {"b/1", 30}, {"top", 1}},
         {"a", "b", "empty"},
         2,
         "make .:0 folder a:2 folder b:1 file top:1 folder empty:0 "},
        {"deep folder cut again",
         {{"a/b/1", 1}, {"a/b/2", 1}, {"a/c/1", 1}, {"a/1", 1}},
         {"a", "a/b", "a/c"},
         2,
         "make .:0 make a:0 folder a/b:2 file a/1:1 folder a/c:1 "},
        {"folders only named by their files", {{"p/q/1", 1}, {"p/r/1", 1}}, {}, 1,
         "make .:0 make p:0 folder p/q:1 folder p/r:1 "},
        // A folder that must go entry by entry is cut open, and so is every
        // folder above it, however small; its siblings stay whole.
        {"must open a leaf folder",
         {{"a/b/1", 1}, {"a/b/2", 1}, {"a/c/1", 1}},
         {"a", "a/b", "a/c"},
         100,
         "make .:0 make a:0 make a/b:0 file a/b/1:1 file a/b/2:1 folder a/c:1 ",
         {"a/b"}},
        {"must open the top", {{"x", 1}, {"y", 1}}, {}, 100, "make .:0 file x:1 file y:1 ", {""}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(velk_cli::SplitTree(c.files, c.folders, c.maxFiles, c.mustOpen)), c.expected);
    }
}

TEST(TreeParts, EveryFileInExactlyOnePart) {
    std::vector<TreeFile> files;
    std::vector<std::string> folders;
    // Folder dN has N subfolders holding 1 to N files, and one loose file. That makes
    // 0+1+3+6+10+15+21 = 56 files in subfolders and 7 loose ones, 63 in all; d0 has just its loose
    // file.
    for (int d = 0; d < 7; ++d) {
        folders.push_back("d" + std::to_string(d));
        for (int s = 0; s < d; ++s) {
            std::string sub = "d" + std::to_string(d) + "/s" + std::to_string(s);
            folders.push_back(sub);
            for (int f = 0; f < s + 1; ++f) files.push_back({sub + "/f" + std::to_string(f), f});
        }
        files.push_back({"d" + std::to_string(d) + "/loose", 3});
    }
    // The sizes run from one file a part to more than the whole tree holds. The counts must add up
    // to 63 each time.
    for (int32_t size : {1, 3, 10, 1000}) {
        int32_t counted = 0;
        for (const TreePart& p : velk_cli::SplitTree(files, folders, size)) counted += p.files;
        EXPECT_EQ(counted, static_cast<int32_t>(files.size())) << size;
    }
    // 157 agrees with 5000 / (8 * 4) = 156.25 taken up to a whole number. The other two show the
    // floor: a part size is at least 1, even for no files, so a split never works with a limit of
    // zero.
    EXPECT_EQ(velk_cli::PartSize(5000, 8), 157);
    EXPECT_EQ(velk_cli::PartSize(3, 8), 1);
    EXPECT_EQ(velk_cli::PartSize(0, 1), 1);
}

// The walk's time less its entries' work, over its round trips (the connect
// and its pages); and
// one stream for a small tree only where the round trip outweighs what
// lanes would share of its files' work.
TEST(TreeParts, TheWalkTellsTheRoundTripAndTheRoundTripTheStream) {
    struct WalkCase {
        const char* name;
        double seconds;
        size_t entries, pages;
        double roundTrip;
    };
    // The rows fit 10 microseconds of work an entry and one round trip more than there are pages.
    // For 2020 entries in 0.026 s that is (0.026 - 0.0202) / 2 = 0.0029. In the first row the
    // work, 0.020 s, is more than the time measured, and the result is 0 instead of a negative
    // number.
    const WalkCase walks[] = {
        {"all work", 0.015, 2000, 1, 0},
        {"loopback, small", 0.0004, 20, 1, 0.0001},
        {"10 ms, 2,000 files", 0.026, 2020, 1, 0.0029},
        {"50 ms, 2,000 files", 0.106, 2020, 1, 0.0429},
        {"50 ms, 100,000 files in four pages", 0.25 + 1.01, 101000, 4, 0.05},
    };
    for (const WalkCase& c : walks)
        EXPECT_NEAR(velk_cli::RoundTripOfWalk(c.seconds, c.entries, c.pages), c.roundTrip, 1e-6) << c.name;
    struct StreamCase {
        const char* name;
        double roundTrip;
        int64_t files, bytes;
        bool oneStream;
    };
    // At 10 ms one stream pays for 500 files but not for 2000, which need the 50 ms round trip.
    // The bytes limit it as well: 16 MiB passes and 33 MiB does not, whatever the round trip
    // gains.
    const StreamCase streams[] = {
        {"50 ms, 2,000 files", 0.050, 2000, 16 << 20, true},
        {"10 ms, 2,000 files", 0.010, 2000, 16 << 20, false},
        {"10 ms, 500 files", 0.010, 500, 16 << 20, true},
        {"50 ms, more bytes than one stream takes", 0.050, 2000, 33 << 20, false},
    };
    for (const StreamCase& c : streams) EXPECT_EQ(velk_cli::OneStreamPays(c.roundTrip, c.files, c.bytes), c.oneStream) << c.name;
}

TEST(TreeParts, RecordKeepsEveryPart) {
    velk_test::TempDir dir;
    velk_cli::ResumeState state("put -r\nkey", dir.path());
    velk_cli::ResumePoint point;
    point.finished = 7;
    point.bytes = 700;
    point.identity = velk_cli::TreeIdentity{"12/abc"};
    point.partSize = 4;
    // The fields are kind, path, files finished, bytes and done. The paths are ones a record
    // written in lines could spoil: an empty one, one with a blank inside, and one with a leading
    // blank and a line break.
    point.parts = {{'d', "", 0, 0, false}, {'d', "a b/c", 3, 300, false}, {'f', " lead\nline", 1, 9, true}};
    ASSERT_TRUE(state.Save(point));
    std::optional<velk_cli::ResumePoint> back = state.Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->partSize, 4);
    // Must stop the test on a mismatch, since the loop below indexes three parts.
    ASSERT_EQ(back->parts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back->parts[i].kind, point.parts[i].kind);
        EXPECT_EQ(back->parts[i].relative, point.parts[i].relative);
        EXPECT_EQ(back->parts[i].finished, point.parts[i].finished);
        EXPECT_EQ(back->parts[i].bytes, point.parts[i].bytes);
        EXPECT_EQ(back->parts[i].done, point.parts[i].done);
    }
    // A record of one task has no parts.
    point.partSize = 0;
    // The same state is saved again over the first record, so a part line left behind from it
    // would show up as a part here.
    point.parts.clear();
    ASSERT_TRUE(state.Save(point));
    back = state.Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->partSize, 0);
    EXPECT_TRUE(back->parts.empty());
    EXPECT_EQ(back->finished, 7);
}

}  // namespace
