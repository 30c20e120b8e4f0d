// The thread's last-error value and the file-system stand-ins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/TempDir.h"
#include "platform/DescriptorTable.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/CharacterSets.h"
#include "platform/UniqueFd.h"

using namespace RADOZEZ;
using velk_test::TempDir;

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor is closed once, by its last owner, and its closing leaves
// errno to the failure the caller is about to report.
TEST(UniqueFd, ClosesOnceByItsLastOwnerAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int reading = fds[0];
    {
        UniqueFd first(reading);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), reading);
        EXPECT_TRUE(IsOpen(reading));
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(IsOpen(reading));
    UniqueFd writing(fds[1]);
    const int released = writing.Release();
    writing.Reset();
    EXPECT_TRUE(IsOpen(released));
    writing.Reset(released);
    writing.Reset(released);  // the same descriptor again is no close
    EXPECT_TRUE(IsOpen(released));
}

// A non-zero errno wins, and the thread's own value is used only when errno is 0. SetErrorNumber
// writes both, which is why 13 survives clearing errno, and why EPIPE then hides it.
TEST(LastError, ErrnoFirstThenTheThreadsOwnValue) {
    SetErrorNumber(13);
    EXPECT_EQ(errno, 13);
    EXPECT_EQ(GetSystemLastError(), 13);
    EXPECT_EQ(CurrentErrorNumber(), 13);

    errno = 0;
    EXPECT_EQ(CurrentErrorNumber(), 13);
    errno = EPIPE;
    EXPECT_EQ(CurrentErrorNumber(), EPIPE);

    SetSystemLastError(-1);
    // Cleared after the set, so the -1 read next can only come from the thread's own value.
    errno = 0;
    EXPECT_EQ(CurrentErrorNumber(), -1);

    ClearErrorNumbers();
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(CurrentErrorNumber(), 0);
}

TEST(LastError, EachThreadHasItsOwnValue) {
    SetSystemLastError(42);
    // Neither a fresh thread's 0 nor the main thread's 42, so the check also shows that the other
    // thread really stored what it saw.
    int32_t seen = -7;
    std::thread other([&seen] {
        seen = GetSystemLastError();
        SetSystemLastError(5);
    });
    other.join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(GetSystemLastError(), 42);
    // The value belongs to the thread and outlives the test, so it is reset for the tests that
    // follow.
    ClearErrorNumbers();
}

// A connect still under way (EINPROGRESS) counts as would-block too; a timer expiry (ETIME) does
// not.
TEST(LastError, WouldBlock) {
    EXPECT_TRUE(IsWouldBlock(EAGAIN));
    EXPECT_TRUE(IsWouldBlock(EWOULDBLOCK));
    EXPECT_TRUE(IsWouldBlock(EINPROGRESS));
    EXPECT_FALSE(IsWouldBlock(0));
    EXPECT_FALSE(IsWouldBlock(ECONNRESET));
    EXPECT_FALSE(IsWouldBlock(ETIME));
}

TEST(NativePath, BackslashesBecomeSlashesAndTextUtf8) {
    EXPECT_EQ(NativePath(L"C:\\a\\b/c"), "C:/a/b/c");
    EXPECT_EQ(NativePath(L"/tmp/\u4e2d"), "/tmp/\xe4\xb8\xad");
    EXPECT_EQ(NativePath(L""), "");
    // Grows in steps of 100 to 4100 characters and is then cut to 4095, the longest path accepted.
    // Its parts have 99 characters, well below the 255 allowed for one name, so only the total
    // length decides.
    std::string longest;
    while (longest.size() < 4095) longest += "/" + std::string(99, 'a');
    longest.resize(4095);
    EXPECT_FALSE(NativePathTooLong(longest));
    EXPECT_TRUE(NativePathTooLong(longest + "b"));
    EXPECT_FALSE(NativePathTooLong("/x/" + std::string(255, 'a') + "/y"));
    EXPECT_TRUE(NativePathTooLong("/x/" + std::string(256, 'a') + "/y"));
    EXPECT_TRUE(NativePathTooLong(std::string(256, 'a')));
}

// The rows depend on their order: the second finds the folder made by the first, through the other
// separator. An existing file gives the same result as an existing folder.
TEST(PlatformCalls, CreateDirectoryResults) {
    TempDir temp;
    velk_test::WriteFile(temp.sub("file"), "x");
    const std::wstring base = Utf8ToWide(temp.path());
    const struct {
        std::wstring path;
        CreateDirectoryResult result;
        int32_t number;  // left in errno and the last-error value
    } cases[] = {
        {base + L"/new", CreateDirectoryResult::kCreated, 0},
        {base + L"\\new", CreateDirectoryResult::kAlreadyExists, EEXIST},
        {base + L"/file", CreateDirectoryResult::kAlreadyExists, EEXIST},
        {base + L"/missing/new", CreateDirectoryResult::kPathNotFound, ENOENT},
        {base + L"/file/new", CreateDirectoryResult::kOtherError, ENOTDIR},
        {base + L"/" + std::wstring(4200, L'x'), CreateDirectoryResult::kOtherError, ENAMETOOLONG},
        // A zero character would hide the rest of the path from the kernel.
        {base + std::wstring(L"/cut\0/x", 7), CreateDirectoryResult::kOtherError, EINVAL},
    };
    for (const auto& c : cases) {
        // The successful row expects 0 in both places, so nothing may be left over from an earlier
        // call.
        ClearErrorNumbers();
        EXPECT_EQ(PlatformCreateDirectory(c.path), c.result) << NativePath(c.path).substr(0, 80);
        EXPECT_EQ(errno, c.number);
        EXPECT_EQ(GetSystemLastError(), c.number);
    }
    struct stat status {};
    // Had the path been cut at its zero character, a folder named "cut" would now exist.
    EXPECT_NE(stat(temp.sub("cut").c_str(), &status), 0);
}

// The folder made through a backslash path is found again through a slash path, both by the second
// mkdir and by the later status query.
TEST(PlatformCalls, MkdirAccessStat) {
    TempDir temp;
    velk_test::WriteFile(temp.sub("file"), "12345");
    const std::wstring base = Utf8ToWide(temp.path());

    EXPECT_EQ(PlatformMkdir(base + L"\\made"), 0);
    EXPECT_EQ(PlatformMkdir(base + L"/made"), -1);
    EXPECT_EQ(errno, EEXIST);

    EXPECT_EQ(PlatformAccess(base + L"/file", F_OK), 0);
    EXPECT_EQ(PlatformAccess(base + L"/none", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);

    LocalFileStatus status;
    ASSERT_TRUE(PlatformStat(base + L"\\file", status));
    EXPECT_EQ(status.size, 5);
    EXPECT_FALSE(status.isDirectory);
    ASSERT_TRUE(PlatformStat(base + L"/made", status));
    EXPECT_TRUE(status.isDirectory);
    EXPECT_FALSE(PlatformStat(base + L"/none", status));
    EXPECT_EQ(errno, ENOENT);
}

// A caller may wait between a failed call and reading its errno, so the wait must not change it.
TEST(PlatformCalls, SleepKeepsErrno) {
    errno = EPIPE;
    SleepMilliseconds(1);
    EXPECT_EQ(errno, EPIPE);
    SleepMilliseconds(0);
    ClearErrorNumbers();
}

// The size of this process's descriptor table, as the kernel reports it.
long DescriptorTableSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// The table grows to the count asked, within the soft limit, and no
// descriptor stays open for it. In a child of its own, whose limit and
// table start small. A hard limit below a case's soft limit (one that this
// process may not raise) makes that limit the case's.
TEST(DescriptorTable, GrowsToTheCountWithinTheSoftLimitAndKeepsNothingOpen) {
    struct Case {
        rlim_t softLimit;
        int count;
    };
    const Case cases[] = {
        {8192, 4096},    // the count
        {300, 100000},   // the limit
        {8192, 0},       // nothing asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_max < c.softLimit) {
                rlimit raised{c.softLimit, c.softLimit};
                if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
            }
            limit.rlim_cur = std::min(c.softLimit, limit.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
            // At least what is asked within the limit; at most a power of
            // two above it, or the limit itself where twice the count
            // passes it (the kernel doubles the table), and never below
            // the table a process starts with.
            const long want = std::min<long>(c.count, static_cast<long>(limit.rlim_cur));
            long atMost = 256;
            while (atMost < std::min<long>(2 * want, static_cast<long>(limit.rlim_cur))) atMost *= 2;
            const int probe = ::open("/", O_PATH | O_CLOEXEC);
            ::close(probe);
            ReserveDescriptorTable(c.count);
            const long size = DescriptorTableSize();
            const int next = ::open("/", O_PATH | O_CLOEXEC);
            // The lowest free number is the one before: nothing was left open.
            ::_exit(next != probe ? 4 : size < want || size > atMost ? 5 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "3: the soft limit could not be set, 4: a descriptor left open, 5: the table's size is out of range";
    }
}

}  // namespace
