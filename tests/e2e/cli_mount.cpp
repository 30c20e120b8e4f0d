// velk mount on a real FUSE mount against the real server on loopback:
// everyday programs (cp, diff, tar, rsync, sqlite3, git) working in it, the
// file operations' POSIX answers, a read-only mount, a server that restarts
// or goes away, a full server disk, and an unmount that leaves nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "fixtures/FreePort.h"
#include "fixtures/Unprivileged.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool HaveFuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

bool Mounted(const std::string& point) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line))
        if (line.find(" " + point + " ") != std::string::npos && line.find("fuse.velk") != std::string::npos)
            return true;
    return false;
}

// Waits, bounded, until pred holds.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Runs fn in a child process (so that a stuck mount cannot hold the test)
// and returns its result (an errno value, 0 for success), or -1 when it did
// not end within timeoutMs (it is then killed).
int InChild(const std::function<int()>& fn, int timeoutMs) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn() & 0xff);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes size bytes to path through one descriptor; errno of the first
// call that failed (close included), or 0.
int WriteAndClose(const std::string& path, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    const std::string block(64 * 1024, 'v');
    for (size_t done = 0; done < size; done += block.size())
        if (::write(fd, block.data(), std::min(block.size(), size - done)) < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
    return ::close(fd) == 0 ? 0 : errno;
}

int ReadWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
    }
    ::close(fd);
    return 0;
}

class CliMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFuse()) GTEST_SKIP() << "/dev/fuse is missing here: a FUSE mount cannot be made";
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        disk_ = root_.sub("disk");
        point_ = root_.sub("mnt");
        cache_ = root_.sub("cache");
        local_ = root_.sub("local");
        for (const std::string& d : {disk_, point_, cache_, local_}) fs::create_directories(d);
    }
    void TearDown() override {
        // A mount that ends with nothing left to send exits 0 (under the
        // sanitizers also: no leak, no error).
        if (velk_) {
            EXPECT_EQ(Unmount(), 0) << "velk mount did not end cleanly:\n" << lastTranscript_;
        }
        if (HasFailure() && server_) ADD_FAILURE() << "server:\n" << server_->Transcript();
        if (smallDisk_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    void StartServer() { server_ = std::make_unique<RestartableServer>(disk_); }

    std::vector<std::string> Env() const {
        std::vector<std::string> env = CleanEnvironment(root_.sub("home"));
        SetEnv(env, "VELK_SERVER", "127.0.0.1");
        SetEnv(env, "VELK_PORT", std::to_string(server_->port()));
        SetEnv(env, "VELK_USER", "tester");
        SetEnv(env, "VELK_PASSWORD", "tester-password");
        SetEnv(env, "XDG_CACHE_HOME", root_.sub("xdg-cache"));
        if (!proxy_.empty()) SetEnv(env, "VELK_PROXY", proxy_);
        return env;
    }

    // velk mount -f D:/ MOUNTPOINT with extra options; true once mounted.
    ::testing::AssertionResult Mount(std::vector<std::string> extra = {}, bool ownCache = true) {
        std::vector<std::string> args = {"mount", "-f", "D:/", point_, "--attr-timeout", "0.2"};
        if (ownCache) {
            args.push_back("--cache-dir");
            args.push_back(cache_);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        velk_ = StartVelk(args, Env());
        if (!WaitUntil([&] { return Mounted(point_) || !velk_->Running(); }, 20000) || !Mounted(point_))
            return ::testing::AssertionFailure() << "not mounted:\n" << velk_->Transcript();
        return ::testing::AssertionSuccess();
    }

    // The exit status of velk after the unmount (-1: it did not end).
    int Unmount() {
        if (!velk_) return -1;
        if (Mounted(point_)) Sh("fusermount3 -u -z '" + point_ + "'", 20000);
        std::optional<int> status = velk_->WaitForExit(60000);
        int rc = status ? *status : (velk_->Stop(2000), -1);
        lastTranscript_ = velk_->Transcript();
        if (HasFailure()) ADD_FAILURE() << "velk mount:\n" << lastTranscript_;
        velk_.reset();
        return rc;
    }

    RunResult Sh(const std::string& script, int timeoutMs = 120000) const {
        velk_test::ChildOptions options;
        options.environment = {"M=" + point_, "D=" + disk_, "L=" + local_, "S=" + local_ + "/tree",
                               "HOME=" + root_.path(), "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
        options.workingDirectory = local_;
        velk_test::ChildProcess child("/bin/sh", {"-c", script}, options);
        return Collect(child, timeoutMs);
    }

    // A tree with nested folders, dot files, an empty file and a file of
    // several blocks.
    void MakeSourceTree() {
        const std::string s = local_ + "/tree";
        velk_test::WriteFile(s + "/a.txt", "alpha\n");
        velk_test::WriteFile(s + "/.hidden", "dot\n");
        velk_test::WriteFile(s + "/empty", "");
        velk_test::WriteFile(s + "/sub/deeper/b.bin", velk_test::PatternBytes(3 * 716800 + 17, 7));
        velk_test::WriteFile(s + "/sub/c with space.txt", "charlie\n");
        fs::create_directories(s + "/emptydir");
    }

    velk_test::TempDir root_;
    std::string disk_, point_, cache_, local_;
    std::string proxy_;
    std::string lastTranscript_;  // velk's output, kept by Unmount
    bool smallDisk_ = false;
    std::unique_ptr<RestartableServer> server_;
    std::unique_ptr<velk_test::ChildProcess> velk_;
};

TEST_F(CliMount, EverydayProgramsWorkInTheMount) {
    StartServer();
    MakeSourceTree();
    ASSERT_TRUE(Mount());
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"cp -r in, diff -r", R"sh(cp -r "$S" "$M/cp" && diff -r "$S" "$M/cp" && diff -r "$S" "$D/cp")sh"},
        {"cp -r out", R"sh(cp -r "$M/cp" "$L/out" && diff -r "$S" "$L/out")sh"},
        {"tar x into the mount, tar c out of it",
         R"sh(mkdir "$M/tar" && tar cf - -C "$S" . | tar xf - -C "$M/tar" && diff -r "$S" "$D/tar" &&
            mkdir "$L/back" && tar cf - -C "$M/tar" . | tar xf - -C "$L/back" && diff -r "$S" "$L/back")sh"},
        {"rsync -a into the mount, twice",
         R"sh(rsync -a "$S/" "$M/rs/" && diff -r "$S" "$D/rs" && rsync -a "$S/" "$M/rs/" && diff -r "$S" "$D/rs")sh"},
        {"sqlite3 creates and reads a database",
         R"sh(sqlite3 "$M/db.sqlite" "create table t(a); insert into t values(1),(2),(3);" &&
            test "$(sqlite3 "$M/db.sqlite" "select sum(a) from t")" = 6 &&
            sqlite3 "$M/db.sqlite" "insert into t values(4);" &&
            test "$(sqlite3 "$D/db.sqlite" "select count(*) from t")" = 4)sh"},
        {"git init and a commit",
         R"sh(mkdir "$M/repo" && cd "$M/repo" && git init -q && echo hi > f && git add f &&
            git -c user.name=t -c user.email=t@example.net commit -qm first &&
            git log --oneline | grep -q first && git -C "$D/repo" fsck --no-progress &&
            test "$(git -C "$D/repo" show HEAD:f)" = hi)sh"},
        {"mv across folders, over a file, truncate, rm, rmdir",
         R"sh(mkdir -p "$M/a/b" && echo x > "$M/a/f" && mv "$M/a/f" "$M/a/b/g" && test -f "$D/a/b/g" &&
            ! test -e "$D/a/f" && truncate -s 1 "$M/a/b/g" && test "$(stat -c %s "$D/a/b/g")" = 1 &&
            echo new > "$M/a/h" && mv "$M/a/h" "$M/a/b/g" && test "$(cat "$D/a/b/g")" = new &&
            mv "$M/a/b" "$M/a/c" && test -f "$D/a/c/g" && rm "$M/a/c/g" && rmdir "$M/a/c" && ! test -e "$D/a/c")sh"},
        {"rmdir of a folder that holds a file is refused",
         R"sh(mkdir -p "$M/full" && echo x > "$M/full/f" && ! rmdir "$M/full" 2> err &&
            grep -q "not empty" err && test -f "$D/full/f")sh"},
        {"mkdir of an existing folder is refused",
         R"sh(mkdir "$M/twice" && ! mkdir "$M/twice" 2> err && grep -q "File exists" err)sh"},
        {"links are refused", R"sh(echo x > "$M/target" && ! ln "$M/target" "$M/hard" 2> err && ! ln -s target "$M/soft")sh"},
        {"openers of one file share one copy",
         R"sh(exec 3> "$M/shared" && printf one >&3 && test "$(cat "$M/shared")" = one && exec 3>&- &&
            test "$(cat "$D/shared")" = one)sh"},
        {"changes made on the server show after the attribute lifetime",
         R"sh(printf one > "$D/theirs" && sleep 0.5 && test "$(cat "$M/theirs")" = one &&
            sleep 1.1 && printf changed > "$D/theirs" && sleep 0.5 && test "$(cat "$M/theirs")" = changed)sh"},
    };
    for (const Case& c : cases) {
        RunResult r = Sh(c.script);
        EXPECT_EQ(r.exit, 0) << c.name << "\n" << r.Transcript();
    }
}

// --bwlimit holds the mount's reads to the rate: a 2 MiB file read at
// 1 MiB/s takes about 2 s, less the bucket's burst that an idle mount
// fills (no upper bound: a loaded machine may be slower).
TEST_F(CliMount, BwlimitHoldsAReadToTheRate) {
    StartServer();
    velk_test::WriteFile(disk_ + "/two.bin", velk_test::PatternBytes(2 * 1024 * 1024, 9));
    ASSERT_TRUE(Mount({"--bwlimit", "1M"}));
    const auto start = Clock::now();
    EXPECT_EQ(InChild([&] { return ReadWhole(point_ + "/two.bin"); }, 60000), 0);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 1.6);
    const RunResult same = Sh(R"sh(cmp "$M/two.bin" "$D/two.bin")sh");
    EXPECT_EQ(same.exit, 0) << same.Transcript();
}

TEST_F(CliMount, ReadOnlyMountRefusesWritesWithEROFS) {
    StartServer();
    velk_test::WriteFile(disk_ + "/kept.txt", "kept\n");
    fs::create_directories(disk_ + "/folder");
    ASSERT_TRUE(Mount({"--read-only"}));
    const std::string kept = point_ + "/kept.txt";
    EXPECT_EQ(velk_test::ReadFile(kept), "kept\n");
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"open for writing", [&] { return ::open(kept.c_str(), O_WRONLY) < 0 ? errno : 0; }},
        {"create", [&] { return ::open((point_ + "/new").c_str(), O_WRONLY | O_CREAT, 0644) < 0 ? errno : 0; }},
        {"mkdir", [&] { return ::mkdir((point_ + "/d").c_str(), 0755) != 0 ? errno : 0; }},
        {"rmdir", [&] { return ::rmdir((point_ + "/folder").c_str()) != 0 ? errno : 0; }},
        {"unlink", [&] { return ::unlink(kept.c_str()) != 0 ? errno : 0; }},
        {"rename", [&] { return ::rename(kept.c_str(), (point_ + "/moved").c_str()) != 0 ? errno : 0; }},
        {"truncate", [&] { return ::truncate(kept.c_str(), 0) != 0 ? errno : 0; }},
    };
    for (const Case& c : cases) EXPECT_EQ(InChild(c.call, 30000), EROFS) << c.name;
    EXPECT_EQ(velk_test::ReadFile(disk_ + "/kept.txt"), "kept\n");
    EXPECT_TRUE(fs::is_directory(disk_ + "/folder"));
}

TEST_F(CliMount, OtherUsersGetInOnlyWithAllowOtherAndThenOnlyToRead) {
    StartServer();
    velk_test::WriteFile(disk_ + "/shared.txt", "for all\n");
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const std::string file = point_ + "/shared.txt";
    auto asNobody = [&](int flags) {
        return velk_test::RunUnprivileged([&] {
            const int fd = ::open(file.c_str(), flags);
            if (fd < 0) return errno;
            ::close(fd);
            return 0;
        });
    };
    struct Case {
        bool allowOther;
        int readResult, writeResult;
    };
    for (const Case& c : {Case{false, EACCES, EACCES}, Case{true, 0, EACCES}}) {
        ASSERT_TRUE(Mount(c.allowOther ? std::vector<std::string>{"--allow-other"} : std::vector<std::string>{}));
        EXPECT_EQ(asNobody(O_RDONLY), c.readResult) << "allow-other " << c.allowOther;
        EXPECT_EQ(asNobody(O_WRONLY), c.writeResult) << "allow-other " << c.allowOther;
        EXPECT_EQ(Unmount(), 0) << lastTranscript_;
    }
    EXPECT_EQ(velk_test::ReadFile(disk_ + "/shared.txt"), "for all\n");
}

TEST_F(CliMount, UnmountAndCtrlCLeaveNothingBehind) {
    StartServer();
    velk_test::WriteFile(disk_ + "/f.txt", "content\n");
    const std::string cacheRoot = root_.sub("xdg-cache") + "/velk";
    for (bool byInterrupt : {false, true}) {
        ASSERT_TRUE(Mount({}, false));
        EXPECT_EQ(velk_test::ReadFile(point_ + "/f.txt"), "content\n");
        velk_test::WriteFile(point_ + "/written.txt", "w\n");
        if (byInterrupt) {
            ::kill(velk_->pid(), SIGINT);
            ASSERT_TRUE(WaitUntil([&] { return !Mounted(point_); }, 30000)) << "still mounted after SIGINT";
        }
        EXPECT_EQ(Unmount(), 0) << (byInterrupt ? "Ctrl-C" : "fusermount3 -u") << ":\n" << lastTranscript_;
        EXPECT_FALSE(Mounted(point_));
        EXPECT_TRUE(fs::is_empty(point_));
        EXPECT_TRUE(fs::is_empty(cacheRoot)) << "the cache folder is left behind";
        EXPECT_EQ(velk_test::ReadFile(disk_ + "/written.txt"), "w\n");
    }
}

TEST_F(CliMount, ServerRestartDuringReadAndWriteIsRetried) {
    StartServer();
    // A slow route, so that the restart lands in the middle of each file.
    SlowSocks5Relay relay(4 * 1024 * 1024);
    proxy_ = relay.url();
    const size_t size = 12 * 1024 * 1024;
    const std::string content = velk_test::PatternBytes(size, 3);
    velk_test::WriteFile(disk_ + "/big.bin", content);
    velk_test::WriteFile(local_ + "/up.bin", content);
    ASSERT_TRUE(Mount({"--io-timeout", "60"}));

    // Read: cmp reads the whole file while the server is killed and started again.
    auto reader = std::make_unique<velk_test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "cmp '" + point_ + "/big.bin' '" + local_ + "/up.bin' && echo same"});
    // Bytes through the relay, so that the restart comes once data flows.
    int64_t before = relay.relayed();
    ASSERT_TRUE(WaitUntil([&] { return relay.relayed() - before > 2 * 1024 * 1024; }, 60000))
        << "the fetch never got going";
    server_->Kill();
    server_->Start();
    ASSERT_TRUE(reader->WaitForExit(120000).has_value()) << "the read hung after the restart";
    EXPECT_EQ(reader->ExitStatus(), 0) << reader->Transcript();

    // Write: cp's close sends the file, and the server restarts meanwhile.
    auto writer = std::make_unique<velk_test::ChildProcess>(
        "/bin/cp", std::vector<std::string>{local_ + "/up.bin", point_ + "/up.bin"});
    before = relay.relayed();
    ASSERT_TRUE(WaitUntil([&] { return relay.relayed() - before > 2 * 1024 * 1024; }, 60000))
        << "the upload never got going";
    server_->Kill();
    server_->Start();
    ASSERT_TRUE(writer->WaitForExit(120000).has_value()) << "the write hung after the restart";
    EXPECT_EQ(writer->ExitStatus(), 0) << writer->Transcript();
    EXPECT_TRUE(velk_test::ReadFile(disk_ + "/up.bin") == content) << "the sent file differs";
}

TEST_F(CliMount, ServerGoneFailsWithEIOWithinTheIoTimeout) {
    StartServer();
    velk_test::WriteFile(disk_ + "/never-read.txt", "far\n");
    ASSERT_TRUE(Mount({"--io-timeout", "3"}));
    ASSERT_TRUE(fs::exists(point_ + "/never-read.txt"));
    // Opened while the server is there, written and closed once it is gone.
    const int held = ::open((point_ + "/held.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(held, 0) << std::strerror(errno);
    server_->Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the attribute lifetime
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"read", [&] { return ReadWhole(point_ + "/never-read.txt"); }},
        {"mkdir", [&] { return ::mkdir((point_ + "/d").c_str(), 0755) != 0 ? errno : 0; }},
        {"create", [&] { return WriteAndClose(point_ + "/new.txt", 10); }},
        {"close of a file written meanwhile", [&] {
             if (::write(held, "data", 4) != 4) return errno;
             return ::close(held) == 0 ? 0 : errno;
         }},
    };
    for (const Case& c : cases) {
        // Well above 3 s (retries included), well below a hang.
        const int error = InChild(c.call, 45000);
        EXPECT_TRUE(error == EIO || error == ENOTCONN) << c.name << ": " << (error < 0 ? "hung" : std::strerror(error));
    }
    // The test's own descriptor: its close tries again, within the I/O time-out.
    ::close(held);
    // The written copy could not be sent: named at the unmount, kept.
    EXPECT_EQ(Unmount(), 1) << lastTranscript_;
}

TEST_F(CliMount, FullServerDiskFailsCloseWithENOSPC) {
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    smallDisk_ = true;
    StartServer();
    ASSERT_TRUE(Mount({"--io-timeout", "10"}));
    const std::string big = point_ + "/too-big.bin";
    EXPECT_EQ(InChild([&] { return WriteAndClose(big, 6 * 1024 * 1024); }, 60000), ENOSPC);
    // The copy is kept, shown at its size, and an fsync tries again (and
    // fails the same way, not silently).
    EXPECT_EQ(fs::file_size(big), 6u * 1024 * 1024);
    EXPECT_EQ(InChild([&] {
                  const int fd = ::open(big.c_str(), O_RDONLY);
                  if (fd < 0) return errno;
                  const int rc = ::fsync(fd) == 0 ? 0 : errno;
                  ::close(fd);
                  return rc;
              }, 60000),
              ENOSPC);
    // The mount goes on, and a file that fits is sent.
    EXPECT_EQ(InChild([&] { return WriteAndClose(point_ + "/fits.bin", 1000); }, 60000), 0);
    EXPECT_EQ(fs::file_size(disk_ + "/fits.bin"), 1000u);
    // At the unmount the copy that could not be sent is named and stays.
    EXPECT_EQ(Unmount(), 1) << lastTranscript_;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(cache_))
        kept = kept || (e.is_regular_file() && e.file_size() == 6u * 1024 * 1024);
    EXPECT_TRUE(kept) << "the unsent copy is gone from the cache folder";
}

TEST_F(CliMount, TwoMountsWritingOneFileLastCloseWinsWhole) {
    StartServer();
    // Slow enough that the second upload meets the first one's lock for
    // longer than the server waits for it.
    SlowSocks5Relay relay(3 * 1024 * 1024);
    proxy_ = relay.url();
    ASSERT_TRUE(Mount());
    const std::string second = root_.sub("mnt2");
    fs::create_directories(second);
    auto other = StartVelk({"mount", "-f", "D:/", second, "--cache-dir", root_.sub("cache2")}, Env());
    ASSERT_TRUE(WaitUntil([&] { return Mounted(second) || !other->Running(); }, 20000) && Mounted(second))
        << other->Transcript();
    const size_t size = 8 * 1024 * 1024;
    const std::string a = velk_test::PatternBytes(size, 11), b = velk_test::PatternBytes(size, 12);
    velk_test::WriteFile(local_ + "/a.bin", a);
    velk_test::WriteFile(local_ + "/b.bin", b);
    velk_test::ChildProcess first("/bin/cp", {local_ + "/a.bin", point_ + "/same.bin"});
    velk_test::ChildProcess then("/bin/cp", {local_ + "/b.bin", second + "/same.bin"});
    ASSERT_TRUE(first.WaitForExit(120000).has_value());
    ASSERT_TRUE(then.WaitForExit(120000).has_value());
    EXPECT_EQ(first.ExitStatus(), 0) << first.Transcript();
    EXPECT_EQ(then.ExitStatus(), 0) << then.Transcript();
    EXPECT_TRUE(server_->Transcript().find("in progress") != std::string::npos) << "the uploads did not meet";
    const std::string held = velk_test::ReadFile(disk_ + "/same.bin");
    EXPECT_TRUE(held == a || held == b) << "the server's file is neither copy whole (" << held.size() << " bytes)";
    Sh("fusermount3 -u -z '" + second + "'", 20000);
    EXPECT_TRUE(other->WaitForExit(60000).has_value());
}

TEST_F(CliMount, FirstBytesArriveBeforeTheWholeFile) {
    StartServer();
    SlowSocks5Relay relay(1024 * 1024);
    proxy_ = relay.url();
    const size_t size = 24 * 1024 * 1024;
    velk_test::WriteFile(disk_ + "/slow.bin", velk_test::PatternBytes(size, 5));
    ASSERT_TRUE(Mount());
    const int64_t before = relay.relayed();
    RunResult r = Sh(R"sh(head -c 1000 "$M/slow.bin" | wc -c)sh");
    const int64_t moved = relay.relayed() - before;
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_EQ(r.out, "1000\n");
    // At 1 MiB/s the whole file takes 24 s; the first bytes came with the first blocks.
    EXPECT_LT(moved, static_cast<int64_t>(size / 2)) << "the read waited for most of the file";
}

TEST_F(CliMount, CacheStaysWithinItsLimit) {
    StartServer();
    for (int i = 0; i < 6; ++i)
        velk_test::WriteFile(disk_ + "/f" + std::to_string(i), velk_test::PatternBytes(700 * 1024, i));
    ASSERT_TRUE(Mount({"--cache-max-size", "1500KiB"}));
    auto cached = [&] {
        uintmax_t sum = 0;
        for (const auto& e : fs::directory_iterator(cache_)) sum += e.file_size();
        return sum;
    };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(velk_test::ReadFile(point_ + "/f" + std::to_string(i)),
                  velk_test::PatternBytes(700 * 1024, i));
        // The kernel hands the release over after close returned.
        EXPECT_TRUE(WaitUntil([&] { return cached() <= 1500 * 1024; }, 10000))
            << "after file " << i << " the cache holds " << cached();
    }
}

// A folder the mount has just written into is taken as there without a
// listing of its parent, but only within the listing lifetime: one that
// another client removes disappears from the mount all the same.
TEST_F(CliMount, AFolderWrittenIntoStillDisappearsWhenOthersRemoveIt) {
    StartServer();
    ASSERT_TRUE(Mount());
    RunResult r = Sh(R"sh(mkdir -p "$M/a/b" && for i in 1 2 3; do echo $i > "$M/a/b/f$i"; done && stat -c %F "$M/a/b")sh");
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_EQ(r.out, "directory\n");
    ASSERT_EQ(velk_test::ReadFile(disk_ + "/a/b/f3"), "3\n");
    fs::remove_all(disk_ + "/a");
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(point_ + "/a/b") && !fs::exists(point_ + "/a"); }, 10000))
        << "the removed folders are still shown";
}

// A writer that opened the file for writing only (its bytes bypass the
// kernel's page cache) and a reader that keeps it open see one file: the
// reader's next read has the new bytes, and the server gets them.
TEST_F(CliMount, ReaderHoldingTheFileSeesWhatAWriteOnlyOpenerWrote) {
    StartServer();
    const size_t size = 1024 * 1024;
    const std::string before = velk_test::PatternBytes(size, 21), patch = velk_test::PatternBytes(65536, 22);
    velk_test::WriteFile(disk_ + "/shared.bin", before);
    ASSERT_TRUE(Mount());
    const std::string file = point_ + "/shared.bin";
    EXPECT_EQ(InChild([&] {
                  const int reader = ::open(file.c_str(), O_RDONLY);
                  if (reader < 0) return 100;
                  std::string seen(size, '\0');
                  if (::pread(reader, seen.data(), size, 0) != static_cast<ssize_t>(size) || seen != before) return 101;
                  const int writer = ::open(file.c_str(), O_WRONLY);
                  if (writer < 0) return 102;
                  if (::pwrite(writer, patch.data(), patch.size(), 8192) != static_cast<ssize_t>(patch.size())) return 103;
                  std::string now(patch.size(), '\0');
                  if (::pread(reader, now.data(), now.size(), 8192) != static_cast<ssize_t>(now.size())) return 104;
                  if (now != patch) return 105;
                  if (::close(writer) != 0) return 106;
                  ::close(reader);
                  return 0;
              }, 60000),
              0);
    std::string expected = before;
    expected.replace(8192, patch.size(), patch);
    EXPECT_TRUE(velk_test::ReadFile(disk_ + "/shared.bin") == expected) << "the server's file is not the patched one";
}

// Reads served while the fetch is still running: two readers at once, each
// gets the whole file right, and an opener that empties the file meanwhile
// leaves the readers' descriptors usable (each then sees the file end).
TEST_F(CliMount, ReadersDuringAFetchGetTheFileWhole) {
    StartServer();
    SlowSocks5Relay relay(8 * 1024 * 1024);
    proxy_ = relay.url();
    const size_t size = 24 * 1024 * 1024;
    const std::string content = velk_test::PatternBytes(size, 23);
    velk_test::WriteFile(disk_ + "/big.bin", content);
    velk_test::WriteFile(local_ + "/big.bin", content);
    ASSERT_TRUE(Mount());
    RunResult both = Sh(R"sh(cmp "$M/big.bin" "$L/big.bin" & a=$!; cmp "$M/big.bin" "$L/big.bin" & b=$!;
        wait $a && wait $b && echo same)sh");
    EXPECT_EQ(both.exit, 0) << both.Transcript();
    EXPECT_EQ(both.out, "same\n");

    velk_test::WriteFile(disk_ + "/second.bin", content);
    EXPECT_EQ(InChild([&] {
                  const int reader = ::open((point_ + "/second.bin").c_str(), O_RDONLY);
                  if (reader < 0) return 100;
                  std::string first(65536, '\0');
                  if (::pread(reader, first.data(), first.size(), 0) != static_cast<ssize_t>(first.size())) return 101;
                  if (first != content.substr(0, first.size())) return 102;
                  const int emptier = ::open((point_ + "/second.bin").c_str(), O_WRONLY | O_TRUNC);
                  if (emptier < 0) return 103;
                  char byte = 0;
                  // Past the new end: nothing, and no stray bytes.
                  if (::pread(reader, &byte, 1, 16 * 1024 * 1024) != 0) return 104;
                  if (::close(emptier) != 0) return 105;
                  ::close(reader);
                  return 0;
              }, 60000),
              0);
    EXPECT_TRUE(WaitUntil([&] { return fs::file_size(disk_ + "/second.bin") == 0; }, 10000));
}

// A listing carries each entry's attributes: ls -l of a folder larger than
// one listing page names every entry once with its size, shows a change
// made on the server after the attribute lifetime, and shows a file being
// written through the mount at the size written so far.
TEST_F(CliMount, ListingsCarryWhatAStatAnswers) {
    StartServer();
    const int count = 3000;
    for (int i = 0; i < count; ++i)
        velk_test::WriteFile(disk_ + "/many/e" + std::to_string(i), std::string(static_cast<size_t>(i % 97), 'x'));
    ASSERT_TRUE(Mount());
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"every entry once, at its size",
         R"sh(ls -l "$M/many" | awk 'NR > 1 { print $5, $9 }' | sort > got &&
            ls -l "$D/many" | awk 'NR > 1 { print $5, $9 }' | sort > want && cmp got want &&
            test "$(wc -l < got)" = 3000 && test "$(find "$M/many" -type f | sort -u | wc -l)" = 3000)sh"},
        {"a change on the server shows after the lifetime",
         R"sh(ls -l "$M/many" > /dev/null && printf 'a longer content' > "$D/many/e5" && sleep 0.5 &&
            test "$(ls -l "$M/many" | awk '$9 == "e5" { print $5 }')" = 16)sh"},
        {"a file being written shows its size so far",
         R"sh(exec 3> "$M/many/open" && printf 12345 >&3 &&
            test "$(ls -l "$M/many" | awk '$9 == "open" { print $5 }')" = 5 && exec 3>&- &&
            test "$(stat -c %s "$D/many/open")" = 5)sh"},
    };
    for (const Case& c : cases) {
        RunResult r = Sh(c.script);
        EXPECT_EQ(r.exit, 0) << c.name << "\n" << r.Transcript();
    }
}

}  // namespace
