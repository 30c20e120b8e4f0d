// Running the same command again never yields a wrong file: against the
// real server on loopback, an interrupted single transfer resumes only when
// both ends still hold the files it began with, an unfinished download
// never sits under its final name, trees keep dot files and times and
// refuse links that lead outside, and a target that cannot be written is
// said before anything moves.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "fixtures/Unprivileged.h"
#include "view/ExitCodes.h"
#include "view/Units.h"

namespace {

using namespace velk_cli_test;

constexpr int64_t kBlock = 716800;

class CliTrust : public ::testing::Test {
protected:
    void SetUp() override {
        velk_cli_test::WatchProgress() = false;
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        server_ = std::make_unique<velk_test::ServerProcess>();
    }
    std::string disk() const { return server_->disk('D'); }
    std::vector<std::string> Env() const { return ServerEnvironment(*server_, state_.path()); }
    RunResult Velk(const std::vector<std::string>& args) const { return RunVelk(args, Env()); }
    // The test's server anew, with folder as its only disk D.
    void ServeFrom(const std::string& folder) {
        velk_test::ServerOptions options;
        options.disks = {{'D', folder}};
        server_ = std::make_unique<velk_test::ServerProcess>(options);
    }

    // Until the progress of label shows percent or more (at most 60 s).
    static bool WaitUntilMoving(velk_test::ChildProcess& child, const std::string& label) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && child.Running()) {
            for (const std::string& line : child.ErrorLines())
                if (line.rfind(label + ": ", 0) == 0 && line.find('%') != std::string::npos &&
                    line.find(": 0%") == std::string::npos)
                    return true;
            child.WaitForLine("\x01", 50);
        }
        return false;
    }

    // Starts args through a slow relay and stops it with Ctrl-C once some
    // of it has moved (the progress shows percent or more).
    void Interrupt(const std::vector<std::string>& args, const std::string& label) {
        SlowSocks5Relay relay(2 << 20);
        std::vector<std::string> env = Env();
        SetEnv(env, "VELK_PROXY", relay.url());
        std::vector<std::string> watched = args;
        watched.insert(watched.begin(), "--progress");  // followed by its progress lines
        auto child = StartVelk(watched, env);
        ASSERT_TRUE(WaitUntilMoving(*child, label)) << child->Transcript();
        kill(child->pid(), SIGINT);
        RunResult stopped = Collect(*child, 30000);
        ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
    }

    // The offset the server's upload of name resumed from, by its log line
    // "received <path> (N bytes, from X)" (at most 10 s); -1 without one.
    int64_t ReceivedFrom(const std::string& name) const {
        const std::regex line("received [^\\n]*" + name + " \\([0-9]+ bytes, from ([0-9]+)\\)");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::smatch match;
            const std::string log = server_->Transcript();
            if (std::regex_search(log, match, line)) return std::stoll(match[1].str());
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
    velk_test::TempDir local_;
};

struct ResumeCase {
    const char* name;
    // What changes between the interrupted run and the next one.
    enum Change { kNothing, kOtherSource, kSourceRewritten } change;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

const ResumeCase kResumeCases[] = {
    {"same_file", ResumeCase::kNothing},
    {"other_file_same_size", ResumeCase::kOtherSource},
    {"file_rewritten_same_size", ResumeCase::kSourceRewritten},
};

class CliUploadResume : public CliTrust, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(CliUploadResume, ResumesOnlyTheSameLocalFile) {
    const std::string first = local_.sub("big.bin"), other = local_.sub("big2.bin");
    WriteFile(first, PatternBytes(12 * kBlock, 1));
    WriteFile(other, PatternBytes(12 * kBlock, 2));
    Interrupt({"put", first, "D:/c.bin"}, "big.bin");
    ASSERT_FALSE(fs::exists(disk() + "/c.bin"));

    std::string sent = first;
    if (GetParam().change == ResumeCase::kOtherSource) sent = other;
    if (GetParam().change == ResumeCase::kSourceRewritten) WriteFile(first, PatternBytes(12 * kBlock, 3));
    RunResult again = Velk({"put", sent, "D:/c.bin"});
    ASSERT_EQ(again.exit, 0) << again.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/c.bin"), ReadFile(sent));
    if (GetParam().change == ResumeCase::kNothing) {
        // The note of where it resumed, and nothing else.
        EXPECT_EQ(again.errLines.size(), 1u) << again.Transcript();
        // Where it resumed is said, and the bytes held are no part of the rate.
        const int64_t from = ReceivedFrom("c.bin");
        ASSERT_GT(from, 0) << server_->Transcript();
        const std::string held = velk_cli::FormatBytes(from);
        EXPECT_TRUE(Has(again.err, "big.bin: resuming at " + held + "\n")) << again.Transcript();
        EXPECT_TRUE(Has(again.out, ", " + held + " were already there")) << again.Transcript();
    } else {
        EXPECT_TRUE(Has(again.err, "came from another local file, or the file changed since; starting from zero"))
            << again.Transcript();
        EXPECT_FALSE(Has(again.out, "already there")) << again.out;
        EXPECT_FALSE(Has(again.out, "resuming at")) << again.out;
    }
}

// A fresh upload has nothing to resume: its first block is never taken for
// a part that was already there, whenever the progress is read.
TEST_F(CliTrust, AFreshUploadNeverSaysItResumes) {
    const std::string source = local_.sub("fresh.bin");
    WriteFile(source, PatternBytes(40 * kBlock + 123, 4));
    for (int round = 0; round < 8; ++round) {
        const std::string target = "D:/fresh" + std::to_string(round) + ".bin";
        RunResult put = Velk({"put", source, target});
        ASSERT_EQ(put.exit, 0) << put.Transcript();
        EXPECT_FALSE(Has(put.out, "resuming at")) << put.Transcript();
        EXPECT_FALSE(Has(put.out, "already there")) << put.Transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliUploadResume, ::testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CliDownloadResume : public CliTrust, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(CliDownloadResume, ResumesOnlyTheSameRemoteFileAndKeepsTheOldCopy) {
    WriteFile(disk() + "/a/big.bin", PatternBytes(12 * kBlock, 4));
    WriteFile(disk() + "/x/big.bin", PatternBytes(12 * kBlock, 5));
    // An older complete copy is there: it stays until the new one is whole.
    const std::string target = local_.sub("dl/big.bin");
    WriteFile(target, "the older copy");
    Interrupt({"get", "D:/a/big.bin", local_.sub("dl")}, "big.bin");
    EXPECT_EQ(ReadFile(target), "the older copy");
    EXPECT_TRUE(fs::exists(local_.sub("dl/.velk-part.big.bin")));

    std::string source = "D:/a/big.bin", sourceFile = disk() + "/a/big.bin";
    if (GetParam().change == ResumeCase::kOtherSource) {
        source = "D:/x/big.bin";
        sourceFile = disk() + "/x/big.bin";
    }
    if (GetParam().change == ResumeCase::kSourceRewritten) {
        WriteFile(sourceFile, PatternBytes(12 * kBlock, 6));
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
        utimensat(AT_FDCWD, sourceFile.c_str(), times, 0);
    }
    RunResult again = Velk({"get", source, local_.sub("dl")});
    ASSERT_EQ(again.exit, 0) << again.Transcript();
    EXPECT_EQ(ReadFile(target), ReadFile(sourceFile));
    EXPECT_FALSE(fs::exists(local_.sub("dl/.velk-part.big.bin")));
    // The local file takes the server's modification time.
    struct stat local {}, remote {};
    ASSERT_EQ(stat(target.c_str(), &local), 0);
    ASSERT_EQ(stat(sourceFile.c_str(), &remote), 0);
    EXPECT_EQ(local.st_mtim.tv_sec, remote.st_mtim.tv_sec);
    if (GetParam().change == ResumeCase::kNothing) {
        EXPECT_TRUE(Has(again.err, "big.bin: resuming at ")) << again.Transcript();
    } else {
        EXPECT_TRUE(Has(again.err, "the unfinished download there is of another remote file, or one of them "
                                   "changed since; starting from zero"))
            << again.Transcript();
        EXPECT_FALSE(Has(again.out, "already there")) << again.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliDownloadResume, ::testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTrust, TreesKeepDotFilesAndTimesAndRefuseLinksOutside) {
    const std::string tree = local_.sub("tree");
    WriteFile(tree + "/.env", "SECRET=1");
    WriteFile(tree + "/.config/app.ini", "[a]");
    WriteFile(tree + "/plain.txt", "plain");
    WriteFile(local_.sub("outside/shadow"), "not part of the tree");
    fs::create_directory_symlink(local_.sub("outside"), tree + "/etclink");
    fs::create_symlink("plain.txt", tree + "/inner-link");
    ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0600), 0);
    fs::create_directories(disk() + "/in");

    // Refused before anything is sent, with the link named.
    RunResult refused = Velk({"put", "-r", tree, "D:/in"});
    EXPECT_EQ(refused.exit, 1) << refused.Transcript();
    EXPECT_TRUE(Has(refused.err, "etclink -> " + local_.sub("outside") + " leads outside the folder"))
        << refused.err;
    EXPECT_TRUE(Has(refused.err, "--follow-links")) << refused.err;
    EXPECT_FALSE(Has(refused.err, "inner-link")) << refused.err;
    EXPECT_FALSE(fs::exists(disk() + "/in/tree"));
    EXPECT_EQ(refused.out, "");

    // Without the outward link the tree goes, and the summary names what
    // the walk left out.
    fs::remove(tree + "/etclink");
    RunResult sent = Velk({"put", "-r", tree, "D:/in"});
    ASSERT_EQ(sent.exit, 0) << sent.Transcript();
    EXPECT_TRUE(Has(sent.outLines.back(), "; left out 1: pipe (a FIFO)")) << sent.out;
    EXPECT_EQ(ReadFile(disk() + "/in/tree/.env"), "SECRET=1");
    EXPECT_EQ(ReadFile(disk() + "/in/tree/.config/app.ini"), "[a]");
    EXPECT_EQ(ReadFile(disk() + "/in/tree/inner-link"), "plain");

    // Back again: dot files arrive and every file has the server's time.
    struct timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    utimensat(AT_FDCWD, (disk() + "/in/tree/.env").c_str(), old, 0);
    fs::create_directories(local_.sub("back"));
    RunResult back = Velk({"get", "-r", "D:/in/tree", local_.sub("back")});
    ASSERT_EQ(back.exit, 0) << back.Transcript();
    EXPECT_EQ(TreeContents(local_.sub("back/tree")), TreeContents(disk() + "/in/tree"));
    for (const auto& [path, content] : TreeContents(disk() + "/in/tree")) {
        struct stat local {}, remote {};
        ASSERT_EQ(stat(local_.sub("back/tree/" + path).c_str(), &local), 0);
        ASSERT_EQ(stat((disk() + "/in/tree/" + path).c_str(), &remote), 0);
        EXPECT_EQ(local.st_mtim.tv_sec, remote.st_mtim.tv_sec) << path;
    }
    EXPECT_FALSE(fs::exists(local_.sub("back/tree.velk-unfinished")));

    // --follow-links sends what such a link leads to.
    fs::create_directory_symlink(local_.sub("outside"), tree + "/etclink");
    fs::remove(tree + "/pipe");
    RunResult followed = Velk({"put", "-r", "--follow-links", tree, "D:/in2/"});
    ASSERT_EQ(followed.exit, 0) << followed.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/in2/tree/etclink/shadow"), "not part of the tree");
}

// A read-only file system for the local target (a tmpfs mounted read-only
// as root; otherwise a folder without write permission).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& path) : path_(path) {
        fs::create_directories(path);
        mounted_ = geteuid() == 0 && mount("velk-test", path.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
        if (!mounted_) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~ReadOnlyFolder() {
        if (mounted_)
            umount(path_.c_str());
        else
            fs::permissions(path_, fs::perms::owner_all);
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST_F(CliTrust, AReadOnlyTargetIsSaidBeforeAnythingMoves) {
    WriteFile(disk() + "/t/a.txt", "one");
    WriteFile(disk() + "/t/sub/b.txt", "two");
    ReadOnlyFolder target(local_.sub("ro"));
    // Root writes through permissions: for root only the mount makes the
    // folder read-only, and root can always mount one.
    ASSERT_TRUE(target.mounted() || geteuid() != 0) << "root could not mount a read-only tmpfs";
    const std::string reason = target.mounted() ? "Read-only file system" : "Permission denied";
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"get", "D:/t/a.txt", local_.sub("ro")}},
                 {{"get", "-r", "-j", "1", "D:/t", local_.sub("ro")}},
                 {{"get", "-r", "-j", "4", "D:/t", local_.sub("ro")}},
                 {{"sync", "D:/t", local_.sub("ro")}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, 1) << r.Transcript();
        EXPECT_TRUE(Has(r.err, local_.sub("ro") + ": cannot write there (" + reason + "); nothing was fetched"))
            << r.Transcript();
        // No summary, and one line of cause only.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.errLines.size(), 1u) << r.err;
    }
}

// A small disk of its own for the server: a tmpfs mounted as root.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const char* size) : path_(path) {
        fs::create_directories(path);
        mounted_ = geteuid() == 0 &&
                   mount("velk-test", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Takes every free byte there is, in a file of its own.
    void Fill() const {
        FILE* filler = std::fopen((path_ + "/filler").c_str(), "wb");
        if (!filler) return;
        const std::string chunk(64 * 1024, 'f');
        while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// A full server disk is said as such, whether the server sees it before
// the upload (it counts the room that running uploads still need) or the
// disk fills while the bytes arrive; never as a broken connection to run
// again as it is.
TEST_F(CliTrust, AFullServerDiskIsSaidAsSuch) {
    SmallDisk small(local_.sub("smalldisk"), "8m");
    // Only a file system of its own can fill up without harm: root mounts
    // one (and must be able to); another user cannot.
    ASSERT_TRUE(small.mounted() || geteuid() != 0) << "root could not mount a small tmpfs";
    if (!small.mounted()) GTEST_SKIP() << "a tmpfs of its own needs root";
    ServeFrom(local_.sub("smalldisk"));
    const std::string first = local_.sub("first.bin"), second = local_.sub("second.bin");
    WriteFile(first, PatternBytes(6 << 20, 1));
    WriteFile(second, PatternBytes(5 << 20, 2));

    struct Case {
        const char* name;
        bool fillDuringUpload;
    } cases[] = {{"second upload refused up front", false}, {"disk fills during the upload", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(disk() + "/filler");
        fs::remove(disk() + "/first.bin");
        // The first upload runs slowly, so the other event falls inside it.
        SlowSocks5Relay relay(2 << 20);
        std::vector<std::string> env = Env();
        SetEnv(env, "VELK_PROXY", relay.url());
        auto running = StartVelk({"--progress", "put", first, "D:/first.bin"}, env);
        ASSERT_TRUE(WaitUntilMoving(*running, "first.bin")) << running->Transcript();
        if (c.fillDuringUpload) {
            small.Fill();
            RunResult broken = Collect(*running, 60000);
            EXPECT_EQ(broken.exit, 1) << broken.Transcript();
            EXPECT_TRUE(Has(broken.err, "the server's disk D: is full (")) << broken.Transcript();
            EXPECT_TRUE(Has(broken.err, "make room there, then run the same command again to continue"))
                << broken.Transcript();
            EXPECT_FALSE(Has(broken.err, "run the same command again to continue where it stopped"))
                << broken.Transcript();
            EXPECT_FALSE(fs::exists(disk() + "/first.bin"));
            // The cause alone: not the broken connection it made.
            EXPECT_EQ(std::count_if(broken.errLines.begin(), broken.errLines.end(),
                                    [](const std::string& line) { return line.rfind("velk: ", 0) == 0; }),
                      1)
                << broken.Transcript();
        } else {
            RunResult refused = Velk({"put", second, "D:/second.bin"});
            EXPECT_EQ(refused.exit, 1) << refused.Transcript();
            EXPECT_TRUE(Has(refused.err, "not enough free space on the disk")) << refused.Transcript();
            EXPECT_FALSE(Has(refused.err, "run the same command again")) << refused.Transcript();
            EXPECT_FALSE(fs::exists(disk() + "/second.bin"));
            // The upload that was let in is not disturbed.
            RunResult done = Collect(*running, 60000);
            EXPECT_EQ(done.exit, 0) << done.Transcript();
            EXPECT_EQ(ReadFile(disk() + "/first.bin"), ReadFile(first));
        }
    }
}

// Files of a tree that cannot be read fail on their own: they are named,
// and no summary counts them among the files sent.
TEST_F(CliTrust, APutTreeWithUnreadableFilesPrintsNoSummary) {
    const std::string tree = local_.sub("mixed");
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt", "sub/d.txt", "e.txt"})
        WriteFile(tree + "/" + name, name);
    for (const char* name : {"b.txt", "sub/d.txt"}) fs::permissions(tree + "/" + name, fs::perms::none);
    fs::permissions(local_.path(), fs::perms::all);
    fs::permissions(state_.path(), fs::perms::all);
    const std::vector<std::string> env = Env();
    // The tree as one task and in parts: the same words and counts.
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(disk() + "/in");
        // Root reads every file: the run is made as nobody.
        const int rc = velk_test::RunUnprivileged([&] {
            RunResult r = RunVelk({"put", "-r", "-j", jobs, tree, "D:/in"}, env);
            // Progress lines may come; the summary must not.
            bool ok = r.exit == velk_cli::kExitPartial && !Has(r.out, "put -r mixed:") && !Has(r.err, "put -r mixed:") &&
                      Has(r.err, "mixed/b.txt: cannot read the local file (Permission denied)") &&
                      Has(r.err, "mixed/sub/d.txt: cannot read the local file (Permission denied)") &&
                      !Has(r.err, "connect failed") && Has(r.err, "velk: 2 files of the folder failed");
            if (!ok) fprintf(stderr, "%s\n", r.Transcript().c_str());
            return ok ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ReadFile(disk() + "/in/mixed/a.txt"), "a.txt");
        EXPECT_EQ(ReadFile(disk() + "/in/mixed/sub/c.txt"), "sub/c.txt");
        EXPECT_EQ(ReadFile(disk() + "/in/mixed/e.txt"), "e.txt");
        EXPECT_FALSE(fs::exists(disk() + "/in/mixed/b.txt"));
    }
}

// A server disk without room for one file of a tree: that file is named
// with the cause and counted, the others arrive, alike on every path.
TEST_F(CliTrust, AFullServerDiskIsNamedAndCountedAlikeOnEveryPath) {
    SmallDisk small(local_.sub("smalldisk"), "8m");
    ASSERT_TRUE(small.mounted() || geteuid() != 0) << "root could not mount a small tmpfs";
    if (!small.mounted()) GTEST_SKIP() << "a tmpfs of its own needs root";
    ServeFrom(local_.sub("smalldisk"));
    small.Fill();
    // About 1 MiB free: the small file fits, the big one does not.
    const std::string filler = disk() + "/filler";
    fs::resize_file(filler, fs::file_size(filler) - (1 << 20));
    const std::string tree = local_.sub("t");
    WriteFile(tree + "/big.bin", PatternBytes(3 << 20, 1));
    WriteFile(tree + "/small.txt", "small");
    const std::vector<std::vector<std::string>> paths = {
        {"put", "-r", "-j", "1", tree, "D:/"}, {"put", "-r", "-j", "4", tree, "D:/"}, {"sync", tree, "D:/t"}};
    for (const std::vector<std::string>& args : paths) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        fs::remove_all(disk() + "/t");
        RunResult r = Velk(args);
        EXPECT_EQ(r.exit, velk_cli::kExitPartial) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "big.bin") && Has(r.err, "not enough free space on the disk")) << r.Transcript();
        ASSERT_FALSE(r.errLines.empty());
        EXPECT_EQ(r.errLines.back(), "velk: 1 file of the folder failed") << r.Transcript();
        EXPECT_EQ(ReadFile(disk() + "/t/small.txt"), "small");
        EXPECT_FALSE(fs::exists(disk() + "/t/big.bin"));
        EXPECT_FALSE(Has(r.out, "put -r t:") || Has(r.out, "sync: ")) << r.Transcript();
    }
}

// sync --delete removes only what it knows the source no longer has (the run
// is made as nobody, which a ThreadSanitizer suite cannot fork for).
TEST_F(CliTrust, SyncNeverRemovesWhatItCouldNotRead) {
    const std::string src = local_.sub("src");
    WriteFile(src + "/open/a.txt", "a");
    WriteFile(src + "/locked/b.txt", "b");
    WriteFile(disk() + "/mirror/open/a.txt", "old a");
    WriteFile(disk() + "/mirror/locked/b.txt", "b");
    WriteFile(disk() + "/mirror/gone.txt", "gone");
    fs::permissions(src + "/locked", fs::perms::none);
    fs::permissions(local_.path(), fs::perms::all);
    fs::permissions(src, fs::perms::all);
    fs::permissions(state_.path(), fs::perms::all);
    const std::vector<std::string> env = Env();
    for (const char* dry : {"--dry-run", "-v"}) {
        SCOPED_TRACE(dry);
        // Root reads every folder: the run is made as nobody.
        const int rc = velk_test::RunUnprivileged([&] {
            RunResult r = RunVelk({"sync", "--delete", dry, src, "D:/mirror"}, env);
            // A dry run ends as the real run would.
            const bool ok = r.exit == velk_cli::kExitPartial && Has(r.err, "src/locked: cannot read the local folder (Permission denied)") &&
                            Has(r.err, "nothing was removed, as not everything could be read") &&
                            !Has(r.out, "remove folder") && !Has(r.out, "sync: ");
            if (!ok) fprintf(stderr, "%s\n", r.Transcript().c_str());
            return ok ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ReadFile(disk() + "/mirror/locked/b.txt"), "b");
        EXPECT_TRUE(fs::exists(disk() + "/mirror/gone.txt"));
    }
    // What could be read still went.
    EXPECT_EQ(ReadFile(disk() + "/mirror/open/a.txt"), "a");
    fs::permissions(src + "/locked", fs::perms::owner_all);
}

}  // namespace
