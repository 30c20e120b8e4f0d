// Remote (backslash) and local path rules, folder chains and file sizes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "fixtures/TempDir.h"
#include "fixtures/Unprivileged.h"
#include "platform/LastError.h"
#include "platform/CharacterSets.h"
#include "support/Paths.h"

using namespace RADOZEZ;
using velk_test::TempDir;

namespace {

// A number that no row expects as a failure; finding it after a call shows that the call left the
// error number alone.
constexpr int32_t kUntouched = 9999;

struct JoinCase {
    const wchar_t* folder;
    const wchar_t* name;
    const wchar_t* joined;  // nullptr: fails with 22
};

struct OneCase {
    const wchar_t* path;
    const wchar_t* result;  // nullptr: fails with 22
};

// Runs each pair with a freshly seeded error number. A success must give the exact text and leave
// the number as it was; a failure must give an empty text and set 22.
template <class Join>
void CheckJoins(Join join, std::initializer_list<JoinCase> cases) {
    for (const auto& c : cases) {
        SetErrorNumber(kUntouched);
        const std::wstring joined = join(c.folder, c.name);
        const std::string label = WideToUtf8(c.folder) + " + " + WideToUtf8(c.name);
        if (c.joined) {
            EXPECT_EQ(joined, c.joined) << label;
            EXPECT_EQ(CurrentErrorNumber(), kUntouched) << label;
        } else {
            EXPECT_EQ(joined, L"") << label;
            EXPECT_EQ(CurrentErrorNumber(), 22) << label;
        }
    }
}

template <class Split>
void CheckNames(Split split, std::initializer_list<OneCase> cases) {
    for (const auto& c : cases) {
        SetErrorNumber(kUntouched);
        const std::wstring result = split(c.path);
        const std::string label = WideToUtf8(c.path);
        // A null result is turned into an empty text first, since a std::wstring cannot be
        // compared with a null pointer.
        EXPECT_EQ(result, c.result ? c.result : L"") << label;
        EXPECT_EQ(CurrentErrorNumber(), c.result ? kUntouched : 22) << label;
    }
}

// Parents never fail and never touch the error numbers.
template <class Parent>
void CheckParents(Parent parent, std::initializer_list<OneCase> cases) {
    // An empty parent is an ordinary answer, so the rows write L"" for it; a nullptr here would go
    // straight into the comparison.
    for (const auto& c : cases) {
        SetErrorNumber(kUntouched);
        EXPECT_EQ(parent(c.path), c.result) << WideToUtf8(c.path);
        EXPECT_EQ(CurrentErrorNumber(), kUntouched);
    }
}

// Backslashes at the end of the folder and at the start of the name are trimmed, then one is put
// between them. A part made only of backslashes therefore fails like an empty one. A slash is an
// ordinary character: "E:/dir/" keeps its own and still gains a backslash.
TEST(RemotePaths, JoinPath) {
    CheckJoins(JoinPath, {
                             {L"E:\\", L"a.txt", L"E:\\a.txt"},
                             {L"E:\\dir\\\\\\", L"\\\\a.txt", L"E:\\dir\\a.txt"},
                             {L"E:\\dir", L"sub\\a.txt", L"E:\\dir\\sub\\a.txt"},
                             {L"E:/dir/", L"a", L"E:/dir/\\a"},
                             {L"E:\\", L"/a", L"E:\\/a"},
                             {L"", L"a", nullptr},
                             {L"E:", L"", nullptr},
                             {L"\\\\\\", L"a", nullptr},
                             {L"E:", L"\\\\", nullptr},
                         });
}

// Trailing backslashes go first, then the text after the last remaining one is the name:
// "D:\x\y\\" gives "y". "E:\" has none left after trimming, so "E:" itself is the name.
TEST(RemotePaths, GetFileName) {
    CheckNames(GetFileName, {
                                {L"D:\\x\\y.txt", L"y.txt"},
                                {L"D:\\x\\y\\\\", L"y"},
                                {L"\\y", L"y"},
                                {L"y.txt", L"y.txt"},
                                {L"E:\\", L"E:"},
                                {L"a/b/c", L"a/b/c"},
                                {L"", nullptr},
                                {L"\\\\", nullptr},
                            });
}

// The trailing backslash does not count as a level: "D:\x\" is cut like "D:\x" and gives "D:".
// Without a backslash in front of the last part there is no parent, hence the empty result for
// "E:/a/b".
TEST(RemotePaths, GetParentFolder) {
    CheckParents(GetParentFolder, {
                                      {L"D:\\x\\y.txt", L"D:\\x"},
                                      {L"D:\\x\\", L"D:"},
                                      {L"D:\\x", L"D:"},
                                      {L"y.txt", L""},
                                      {L"\\y.txt", L""},
                                      {L"", L""},
                                      {L"\\\\", L""},
                                      {L"E:/a/b", L""},
                                  });
}

// Only the separators at the seam are replaced, those inside a part stay: "C:\dir\" and "sub/a"
// give "C:\dir/sub/a". The folder "/" is accepted and gives "/a", whereas the remote join refuses
// a folder made only of separators.
TEST(LocalPaths, BothSeparatorsCountAndJoinsInsertSlash) {
    EXPECT_TRUE(IsLocalSeparator(L'/'));
    EXPECT_TRUE(IsLocalSeparator(L'\\'));
    EXPECT_FALSE(IsLocalSeparator(L':'));
    CheckJoins(LocalJoinPath, {
                                  {L"/tmp", L"a.txt", L"/tmp/a.txt"},
                                  {L"/tmp//", L"\\\\a.txt", L"/tmp/a.txt"},
                                  {L"C:\\dir\\", L"sub/a", L"C:\\dir/sub/a"},
                                  {L"rel", L"a", L"rel/a"},
                                  {L"/", L"a", L"/a"},
                                  {L"", L"a", nullptr},
                                  {L"/tmp", L"", nullptr},
                                  {L"/tmp", L"/\\/", nullptr},
                              });
    CheckNames(LocalGetFileName, {
                                     {L"/a/b.txt", L"b.txt"},
                                     {L"a\\b\\", L"b"},
                                     {L"dir/", L"dir"},
                                     {L"C:\\x/y", L"y"},
                                     {L"name", L"name"},
                                     {L"/", nullptr},
                                     {L"", nullptr},
                                 });
    // The parent of a first-level path is the root, written "/" even for "\a", while the root
    // itself has none. A run of separators before the last part is dropped whole: "/a//b/" gives
    // "/a".
    CheckParents(LocalGetParentFolder, {
                                           {L"/a/b", L"/a"},
                                           {L"a\\b", L"a"},
                                           {L"/a//b/", L"/a"},
                                           {L"/a", L"/"},
                                           {L"\\a", L"/"},
                                           {L"a", L""},
                                           {L"/", L""},
                                           {L"", L""},
                                       });
}

// Relative paths are placed below the current folder, which is read at run time because it depends
// on where the test was started. A ".." at the root stays there: "/a/../../c" goes from "/a" to
// "/", remains at "/", and ends as "/c".
TEST(LocalPaths, NormaliseLocalFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::wstring here = Utf8ToWide(cwd);
    struct Case {
        std::wstring path;
        std::wstring result;
    };
    const Case cases[] = {
        {L".", here},
        {L"./", here},
        {L"dir/", here + L"/dir"},
        {L"dir\\sub\\.\\", here + L"/dir/sub"},
        {L"/a/./b//", L"/a/b"},
        {L"\\a\\b\\", L"/a/b"},
        {L"/a/b/..", L"/a"},
        {L"/a/../../c", L"/c"},
        {L"/", L"/"},
        {L"/..", L"/"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormaliseLocalFolder(c.path), c.result) << WideToUtf8(c.path);
    // An empty path is an error and does not mean the current folder, unlike ".".
    SetErrorNumber(0);
    EXPECT_EQ(NormaliseLocalFolder(L""), L"");
    EXPECT_EQ(CurrentErrorNumber(), 22);
}

class FolderChain : public ::testing::Test {
protected:
    // False means either that nothing is there or that something other than a folder is; the tests
    // below rely on both.
    bool IsFolder(const std::string& relative) const {
        struct stat status {};
        return stat(temp.sub(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    std::wstring W(const std::string& relative) const { return Utf8ToWide(temp.sub(relative)); }
    // GoogleTest builds a new fixture object for each test, so folders made by one test are not
    // carried into the next through this member.
    TempDir temp;
};

// The rows share one temporary folder and run in order, so the second "a" meets an existing folder
// and "a/b/c" starts from a level that is already there.
TEST_F(FolderChain, CreatesMissingLevelsWhateverTheSeparators) {
    const struct {
        std::string path;     // given, below the temporary folder
        std::string created;  // checked afterwards
    } cases[] = {
        {"a", "a"},
        {"a", "a"},  // exists already
        {"a/b/c", "a/b/c"},
        {"x/y/z/", "x/y/z"},
        {"p\\q\\r\\\\", "p/q/r"},
        {"m/n\\o//\\", "m/n/o"},
        {"\u4e2d\u6587/\u76ee\u5f55", "\u4e2d\u6587/\u76ee\u5f55"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateFolderChain(W(c.path)), 0) << c.path;
        EXPECT_TRUE(IsFolder(c.created)) << c.path;
    }
}

// A result of 0 therefore does not prove that a folder exists: with a file as the last level the
// call succeeds and the file stays a file.
TEST_F(FolderChain, ExistingFileIsForgivenAsDesigned) {
    velk_test::WriteFile(temp.sub("file"), "x");
    EXPECT_EQ(CreateFolderChain(W("file")), 0);
    EXPECT_FALSE(IsFolder("file"));
}

// A file in the middle of the chain fails with ENOTDIR, while a file as its last level counts as
// success in the test above. Paths that are empty or hold only separators give 22.
TEST_F(FolderChain, Failures) {
    velk_test::WriteFile(temp.sub("file"), "x");
    const struct {
        std::wstring path;
        int32_t number;
    } cases[] = {
        {L"", 22},
        {L"/", 22},
        {L"//\\\\/", 22},
        {W("file/sub"), ENOTDIR},
        {W("file/sub/deeper"), ENOTDIR},
        {W(std::string(5000, 'n')), ENAMETOOLONG},
        {W("long/" + std::string(300, 'n')), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SetErrorNumber(0);
        // The text is cut to 80 characters because one of the paths has a name of 5000.
        EXPECT_EQ(CreateFolderChain(c.path), -1) << WideToUtf8(c.path).substr(0, 80);
        EXPECT_EQ(CurrentErrorNumber(), c.number) << WideToUtf8(c.path).substr(0, 80);
    }
    // The 300-character name comes second in its chain, yet the first level must not have been
    // made: an overlong path is refused before any folder is created.
    EXPECT_FALSE(IsFolder("long"));
}

// The temporary folder is opened to everyone so that the child, no longer root, can make "locked"
// in it. Mode 0555 then withholds write permission, so creating "inside" is denied, and the call
// must still return 0.
TEST_F(FolderChain, AccessDeniedIsForgivenAsDesigned) {
    // Root is never denied: the check runs in a child that dropped root.
    ASSERT_EQ(chmod(temp.path().c_str(), 0777), 0);
    // Failed expectations inside a child process would not reach this test's result, so each step
    // reports its own number: 2 for the setup, 3 for an error from the chain, 4 if the folder was
    // made after all.
    const int outcome = velk_test::RunUnprivileged([&] {
        if (mkdir(temp.sub("locked").c_str(), 0555) != 0) return 2;
        if (CreateFolderChain(W("locked/inside")) != 0) return 3;
        return IsFolder("locked/inside") ? 4 : 0;
    });
    EXPECT_EQ(outcome, 0);
}

TEST(LocalFileSize, SizesOfFilesAndFailures) {
    TempDir temp;
    velk_test::WriteFile(temp.sub("empty"), "");
    velk_test::WriteFile(temp.sub("ten"), "0123456789");
    const int fd = open(temp.sub("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 5368709127 bytes; cut to 32 bits it would read as 1073741831.
    const int64_t big = (int64_t{5} << 30) + 7;  // beyond 32 bits
    // Extends the file without writing data, so the large size costs next to no disk space on file
    // systems with sparse files.
    ASSERT_EQ(ftruncate(fd, big), 0);
    close(fd);

    const std::wstring base = Utf8ToWide(temp.path());
    EXPECT_EQ(GetLocalFileSize(base + L"/missing"), -1);
    EXPECT_EQ(GetLocalFileSize(base + L"/empty"), 0);
    EXPECT_EQ(GetLocalFileSize(base + L"/ten"), 10);
    EXPECT_EQ(GetLocalFileSize(base + L"\\ten"), 10);
    EXPECT_EQ(GetLocalFileSize(base + L"/sparse"), big);
    // The size reported for a folder depends on the file system, so only failure is ruled out.
    EXPECT_GE(GetLocalFileSize(base), 0);
    SetErrorNumber(0);
    EXPECT_EQ(GetLocalFileSize(base + L"/" + std::wstring(5000, L'n')), -1);
    EXPECT_EQ(CurrentErrorNumber(), ENAMETOOLONG);
}

}  // namespace
