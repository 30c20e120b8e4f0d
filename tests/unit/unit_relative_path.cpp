// The relative path rule: the top folder's own name and everything below
// it, cut by the rule of the side the path comes from, then joined to the
// other side's folder with that side's separators.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "transfer/FolderManifest.h"

namespace {

using VELK::MapToOtherSide;
using VELK::PathSide;
using VELK::RelativePart;

struct Case {
    const wchar_t* top;
    const wchar_t* path;
    PathSide side;
    const wchar_t* relative;
    const wchar_t* other;
    const wchar_t* mapped;
};

const Case kCases[] = {
    // Remote paths: only the backslash separates; towards the local side
    // the separators become '/'.
    {L"D:\\data", L"D:\\data\\sub\\a.txt", PathSide::kRemote, L"data\\sub\\a.txt", L"/in",
     L"/in/data/sub/a.txt"},
    {L"D:\\data\\", L"D:\\data\\sub\\a.txt", PathSide::kRemote, L"data\\sub\\a.txt", L"/in/",
     L"/in/data/sub/a.txt"},
    {L"D:\\data\\\\\\", L"D:\\data\\a", PathSide::kRemote, L"data\\a", L"/in", L"/in/data/a"},
    {L"D:\\data", L"D:\\data", PathSide::kRemote, L"data", L"/in", L"/in/data"},
    // A slash is an ordinary character of a remote name.
    {L"D:\\x/y", L"D:\\x/y\\f", PathSide::kRemote, L"x/y\\f", L"/in", L"/in/x/y/f"},
    // A top folder without a backslash is its own name.
    {L"D:", L"D:\\f.txt", PathSide::kRemote, L"D:\\f.txt", L"/in", L"/in/D:/f.txt"},
    // Local paths: '/' and '\' both separate; towards the remote side every
    // separator becomes a backslash.
    {L"/home/u/photos", L"/home/u/photos/x/y.jpg", PathSide::kLocal, L"photos/x/y.jpg",
     L"E:\\backup", L"E:\\backup\\photos\\x\\y.jpg"},
    {L"/home/u/photos/", L"/home/u/photos/y.jpg", PathSide::kLocal, L"photos/y.jpg",
     L"E:\\backup\\", L"E:\\backup\\photos\\y.jpg"},
    {L"/home/u/photos\\", L"/home/u/photos/y.jpg", PathSide::kLocal, L"photos/y.jpg", L"E:",
     L"E:\\photos\\y.jpg"},
    {L"C:\\src\\photos", L"C:\\src\\photos\\a\\b", PathSide::kLocal, L"photos\\a\\b", L"E:\\b",
     L"E:\\b\\photos\\a\\b"},
    // The cut is a position only: it does not look at what it cuts.
    {L"/a/bb", L"/x/yy/z", PathSide::kLocal, L"yy/z", L"R:", L"R:\\yy\\z"},
};

TEST(RelativePathRule, CutsByTheSideOfThePathAndJoinsByTheOther) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << "top " << testing::PrintToString(std::wstring(c.top)) << " path "
                     << testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(RelativePart(c.top, c.path, c.side), c.relative);
        EXPECT_EQ(MapToOtherSide(c.top, c.path, c.side, c.other), c.mapped);
    }
}

TEST(RelativePathRule, CutBeyondThePathIsOutOfRange) {
    const struct {
        const wchar_t* top;
        const wchar_t* path;
        PathSide side;
    } cases[] = {
        {L"D:\\very\\long\\folder", L"D:\\x", PathSide::kRemote},
        {L"/very/long/folder/", L"/x", PathSide::kLocal},
        {L"D:\\data", L"", PathSide::kRemote},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_THROW(RelativePart(c.top, c.path, c.side), std::out_of_range) << c.path;
        EXPECT_EQ(errno, ERANGE);
        EXPECT_THROW(MapToOtherSide(c.top, c.path, c.side, L"/in"), std::out_of_range);
    }
}

TEST(RelativePathRule, CutAtTheEndGivesNothingToJoin) {
    // The cut lies exactly at the end: an empty relative part, and no path.
    EXPECT_EQ(RelativePart(L"D:\\data", L"D:\\", PathSide::kRemote), L"");
    errno = 0;
    EXPECT_EQ(MapToOtherSide(L"D:\\data", L"D:\\", PathSide::kRemote, L"/in"), L"");
    EXPECT_EQ(errno, 22);
}

}  // namespace
