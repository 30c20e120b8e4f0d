// velk's transfers against the real server on loopback: files and trees
// both ways, Ctrl-C in the middle of a tree and --resume, --retries across a
// cut connection, a single download that continues from its trailer, and
// the progress bar in a terminal. A slow SOCKS5 relay keeps a transfer
// running long enough to be interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"

namespace {

using namespace velk_cli_test;

// 716800 bytes are exactly 700 KiB, which is where the sizes expected in the summaries come from:
// 2 * kBlock + 5 is 1433605 bytes, shown as 1.37 MiB, and 8 * kBlock is 5734400 bytes, shown as
// 5.47 MiB. Changing this value means changing those texts too.
constexpr int64_t kBlock = 716800;

// GoogleTest builds a new fixture object for each test, so a test starts with its own server,
// state folder and local folder, and no resume record or file leaks into the next one. The
// parameterized fixtures further down derive from it and add only their parameter.
class CliTransfers : public ::testing::Test {
protected:
    // This work sits in SetUp because ASSERT_TRUE needs a void function to return from, and a
    // fatal failure here keeps the test body from running. WatchProgress() is a flag that outlives
    // a single test, so it is put back to false here after tests that switch it on.
    void SetUp() override {
        ASSERT_TRUE(velk_cli_test::HaveBinaries()) << "velk and velk-server must be part of this build";
        velk_cli_test::WatchProgress() = false;
        server_ = std::make_unique<velk_test::ServerProcess>();
    }
    // Tests plant remote files and check uploads directly in this folder, which is what velk
    // addresses as D:/, so a result is judged by the bytes on disk and not by what velk reports.
    std::string disk() const { return server_->disk('D'); }
    std::vector<std::string> Env() const { return velk_cli_test::ServerEnvironment(*server_, state_.path()); }
    // Goes straight to the server. Tests that need a slow or cut connection copy Env(), add
    // VELK_PROXY and call RunVelk or StartVelk themselves.
    RunResult Velk(const std::vector<std::string>& args) const { return RunVelk(args, Env()); }

    // The resume records velk keeps.
    std::vector<std::string> StateFiles() const {
        // A missing folder and an empty one both give an empty list; the check also keeps
        // directory_iterator from throwing when velk never created the folder. The order of the
        // entries is unspecified, so a caller has to check the count before it takes the first as
        // the record.
        std::vector<std::string> files;
        std::string folder = state_.sub("velk");
        if (fs::is_directory(folder))
            for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
        return files;
    }

    // Held by pointer so that a test can replace the server halfway. Env() and disk() read it at
    // every call, so an environment built before such a replacement still describes the old
    // server.
    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
    velk_test::TempDir local_;
};

// The number that ends at the '%' found after from, or -1.
int PercentAt(const std::string& text, size_t from) {
    // Walks back from the sign over the digits, never past from, so digits in a name before from
    // cannot be taken in. For "bar.bin  42% [" with from 8 the sign is at 11, start stops at 9,
    // and the result is 42.
    size_t sign = text.find('%', from);
    if (sign == std::string::npos) return -1;
    size_t start = sign;
    while (start > from && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    // A sign with no digit before it would hand std::stoi an empty string, which throws.
    if (start == sign) return -1;
    return std::stoi(text.substr(start, sign - start));
}

// The percentage of a plain progress line ("name: 42% ..."), or -1; an
// empty label takes any name.
int PercentOf(const std::string& line, const std::string& label) {
    // For "tree: 42% ..." the colon is at 4, the digits start at 6, the sign is at 8, and the
    // result is 42. Lines such as "big.bin: resuming at ..." give -1 because no digit follows the
    // colon, so callers can pass every error line through here and skip the negative results.
    size_t colon = line.find(": ");
    if (colon == std::string::npos || (!label.empty() && line.substr(0, colon) != label)) return -1;
    size_t digits = colon + 2;
    if (digits >= line.size() || !std::isdigit(static_cast<unsigned char>(line[digits]))) return -1;
    // The number must run straight into the '%'. A line such as "tree: 3/30 files" has digits
    // after the colon too, but stops at the slash and gives -1.
    size_t sign = line.find_first_not_of("0123456789", digits);
    if (sign == std::string::npos || line[sign] != '%') return -1;
    return PercentAt(line, digits);
}

// The size comparison has to come first: without it the unsigned subtraction would wrap for a text
// shorter than end, and compare would throw for a position outside the string.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Waits (bounded) until a plain progress line shows at least percent.
bool WaitForPercent(velk_test::ChildProcess& child, const std::string& label, int percent, int timeoutMs) {
    // The deadline uses the steady clock, so a change of the system time neither shortens nor
    // prolongs the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // All lines so far are read again on each pass, so a percentage shown before the call
        // counts as well. They are looked at before the process is, so true means that the
        // percentage was shown, not that the child is still running.
        for (const std::string& line : child.ErrorLines())
            if (PercentOf(line, label) >= percent) return true;
        // Once the child has ended no further progress can come, so the wait gives up at once
        // instead of using up the timeout; the caller then prints the transcript.
        if (!child.Running()) return false;
        // The text is a control character that progress lines are not expected to hold, so this
        // call serves as a pause of up to 50 ms between two looks, not as a real match.
        child.WaitForLine("\x01", 50);
    }
    return false;
}

// Waits (bounded) until a plain progress line counts at least files
// finished ("tree: ... 3/30 files").
bool WaitForFiles(velk_test::ChildProcess& child, int files, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : child.ErrorLines()) {
            size_t slash = line.rfind('/');
            size_t start = line.rfind(' ', slash);
            // Both searches run before either result is tested. That is harmless, because rfind
            // with npos as its position simply searches from the end of the line.
            if (slash == std::string::npos || start == std::string::npos || !EndsWith(line, " files")) continue;
            // For "tree: ... 3/30 files" this is the text between the last space before the last
            // slash and that slash, here "3". The test for digits below keeps std::stoi from
            // throwing on anything else.
            const std::string count = line.substr(start + 1, slash - start - 1);
            if (!count.empty() && std::all_of(count.begin(), count.end(), ::isdigit) && std::stoi(count) >= files)
                return true;
        }
        if (!child.Running()) return false;
        child.WaitForLine("\x01", 50);
    }
    return false;
}

// path -> (inode, modification time): what changes when a file is written anew.
std::map<std::string, std::pair<ino_t, int64_t>> Stamps(const std::string& root) {
    // Keys are paths relative to root, so the stamps of a local tree and of the server's tree can
    // be matched by name. A file replaced by a rename shows a new inode, and one rewritten in
    // place shows a new time, so the pair catches both.
    std::map<std::string, std::pair<ino_t, int64_t>> stamps;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string name = e.path().filename().string();
        // Only the last part of the path is tested. The trees made by MakeTree hold no names with
        // a leading dot, so nothing that belongs to them is lost here.
        if (name[0] == '.') continue;  // the server's partial uploads
        struct stat st {};
        stat(e.path().c_str(), &st);
        // Seconds and nanoseconds are joined into one 64-bit number of nanoseconds; a caller that
        // needs seconds divides by 1000000000 again.
        stamps[fs::relative(e.path(), root).string()] = {st.st_ino,
                                                         st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return stamps;
}

// Counts the paths of before whose stamp is the same in after. A path that has gone does not
// count, and paths found only in after are ignored, so the result never exceeds the size of
// before.
int Unchanged(const std::map<std::string, std::pair<ino_t, int64_t>>& before,
              const std::map<std::string, std::pair<ino_t, int64_t>>& after) {
    int same = 0;
    for (const auto& [path, stamp] : before) {
        auto it = after.find(path);
        if (it != after.end() && it->second == stamp) ++same;
    }
    return same;
}

// Reads the first line that begins with "finished "; the 9 skips that word and its space, so
// "finished 7" gives 7. A file that cannot be opened or has no such line gives -1, which fails the
// caller's check for at least 1.
int RecordedFinished(const std::string& stateFile) {
    std::ifstream in(stateFile);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("finished ", 0) == 0) return std::stoi(line.substr(9));
    return -1;
}

// Folders with a leading dot count too, and the search ends at the first hit. It fits only trees
// whose own names have no leading dot, as those of MakeTree.
bool HiddenFilesBelow(const std::string& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string()[0] == '.') return true;
    return false;
}

// A tree of count files of size bytes each, in three folders.
void MakeTree(const std::string& root, int count, size_t size) {
    // Each file has its own seed, 100 + i, so two files of the same size still differ and contents
    // swapped between names would show in a comparison. The number in the name makes it unique
    // across the folders as well.
    for (int i = 0; i < count; ++i) {
        // The remainder of i picks the folder: 0 the root, 1 "a", 2 "a/b c". Thirty files give ten
        // in each, and the space in the last name takes such a path through the transfer too.
        std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b c/";
        WriteFile(root + "/" + folder + "f" + std::to_string(i) + ".bin", PatternBytes(size, 100 + i));
    }
}

// The cases form a chain: what an early put stores is what a later get fetches, and the second get
// of a tree reads what the -j 4 put left. Their order must be kept, and a failed run ends the test
// instead of going on to the next case.
TEST_F(CliTransfers, FilesAndTreesBothWays) {
    // The sizes cover a file a little over two blocks, one of exactly one block, and one with no
    // content at all, for which a transfer has no data to move but must still create the file.
    WriteFile(local_.sub("one.bin"), PatternBytes(2 * kBlock + 5, 1));
    WriteFile(local_.sub("exact.bin"), PatternBytes(kBlock, 2));
    WriteFile(local_.sub("empty.bin"), "");
    WriteFile(local_.sub("tree/top.txt"), "top");
    // The literal is split because a hex escape takes in every hex digit that follows: written as
    // one, "\xBCber" would read the b and the e as part of the escape.
    WriteFile(local_.sub("tree/deep/er/\xC3\xBC" "ber.bin"), PatternBytes(300000, 3));
    WriteFile(local_.sub("tree/deep/empty.txt"), "");
    // An empty folder adds nothing to the "4 files" of the summary, which are top.txt, the two
    // files below deep, and .hidden. Its arrival is therefore checked by itself.
    fs::create_directories(local_.sub("tree/nothing here"));
    WriteFile(local_.sub("tree/.hidden"), "travels like any file");
    fs::create_directories(disk() + "/in");
    fs::create_directories(local_.sub("back"));

    struct Case {
        std::vector<std::string> args;
        // Compared as a prefix only, because the time and the rate that follow differ from run to
        // run.
        std::string summaryStart;
        std::function<void()> check;
    };
    // The checks capture these two strings by reference and run later, inside the loop, so they
    // have to be declared before the cases and outlive them.
    const std::string d = disk(), l = local_.path();
    const Case cases[] = {
        {{"put", l + "/one.bin", "D:/in/"}, "put one.bin: 1.37 MiB in ",
         [&] { EXPECT_EQ(ReadFile(d + "/in/one.bin"), ReadFile(l + "/one.bin")); }},
        {{"put", l + "/exact.bin", "D:\\in\\renamed.bin"}, "put exact.bin: 700 KiB in ",
         [&] { EXPECT_EQ(ReadFile(d + "/in/renamed.bin"), ReadFile(l + "/exact.bin")); }},
        {{"put", l + "/empty.bin", "D:/in/"}, "put empty.bin: 0 B in ",
         [&] { EXPECT_EQ(ReadFile(d + "/in/empty.bin"), ""); }},
        {{"get", "D:/in/one.bin", l + "/back"}, "get one.bin: 1.37 MiB in ",
         [&] { EXPECT_EQ(ReadFile(l + "/back/one.bin"), ReadFile(l + "/one.bin")); }},
        {{"get", "D:/in/renamed.bin", l + "/back/other.bin"}, "get other.bin: 700 KiB in ",
         [&] { EXPECT_EQ(ReadFile(l + "/back/other.bin"), ReadFile(l + "/exact.bin")); }},
        {{"get", "D:/in/empty.bin", l + "/back/"}, "get empty.bin: 0 B in ",
         [&] { EXPECT_EQ(ReadFile(l + "/back/empty.bin"), ""); }},
        {{"put", "-r", l + "/tree/", "D:/in"}, "put -r tree: 4 files, ",
         [&] {
             EXPECT_EQ(velk_cli_test::TreeContents(d + "/in/tree"), velk_cli_test::TreeContents(l + "/tree"));
             EXPECT_TRUE(fs::is_directory(d + "/in/tree/nothing here"));
             EXPECT_EQ(ReadFile(d + "/in/tree/.hidden"), "travels like any file");
         }},
        {{"get", "-r", "D:/in/tree", l + "/back"}, "get -r tree: 4 files, ",
         [&] {
             EXPECT_EQ(velk_cli_test::TreeContents(l + "/back/tree"), velk_cli_test::TreeContents(l + "/tree"));
             EXPECT_TRUE(fs::is_directory(l + "/back/tree/nothing here"));
         }},
        // In parts over four connections, and as one task: the same trees.
        {{"put", "-r", "-j", "4", l + "/tree/", "D:/in/j4"}, "put -r tree: 4 files, ",
         [&] {
             EXPECT_EQ(velk_cli_test::TreeContents(d + "/in/j4/tree"), velk_cli_test::TreeContents(l + "/tree"));
             EXPECT_TRUE(fs::is_directory(d + "/in/j4/tree/nothing here"));
         }},
        {{"get", "-r", "-j", "4", "D:/in/j4/tree", l + "/back/j4"}, "get -r tree: 4 files, ",
         [&] {
             EXPECT_EQ(velk_cli_test::TreeContents(l + "/back/j4/tree"), velk_cli_test::TreeContents(l + "/tree"));
             EXPECT_TRUE(fs::is_directory(l + "/back/j4/tree/nothing here"));
             // The mark beside a fetched tree stands for an unfinished fetch, so a run that
             // succeeds has to take it away.
             EXPECT_FALSE(fs::exists(l + "/back/j4/tree.velk-unfinished"));
         }},
        {{"put", "-r", "-j", "1", l + "/tree/", "D:/in/j1"}, "put -r tree: 4 files, ",
         [&] { EXPECT_EQ(velk_cli_test::TreeContents(d + "/in/j1/tree"), velk_cli_test::TreeContents(l + "/tree")); }},
        {{"get", "-r", "-j", "1", "D:/in/j1/tree", l + "/back/j1"}, "get -r tree: 4 files, ",
         [&] { EXPECT_EQ(velk_cli_test::TreeContents(l + "/back/j1/tree"), velk_cli_test::TreeContents(l + "/tree")); }},
    };
    // The -j cases name these folders as destinations and expect the tree inside them under its
    // own name, so they are created before the first command runs.
    fs::create_directories(d + "/in/j4");
    fs::create_directories(d + "/in/j1");
    fs::create_directories(l + "/back/j4");
    fs::create_directories(l + "/back/j1");
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = Velk(c.args);
        // Fatal, because later cases fetch what this one stored, and a failure here would only set
        // off misleading ones after it.
        ASSERT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.outLines.empty());
        // Plain progress lines, then the one-line summary: size, time, rate.
        EXPECT_EQ(r.outLines.back().rfind(c.summaryStart, 0), 0u) << r.out;
        // The ending also fits KiB/s and MiB/s, so the check does not depend on the speed of the
        // machine.
        EXPECT_TRUE(Has(r.outLines.back(), " in ") && EndsWith(r.outLines.back(), "B/s)")) << r.outLines.back();
        // Every case writes to a place where nothing has arrived yet, so a summary that claims
        // bytes were already there would be false.
        EXPECT_FALSE(Has(r.out, "already there")) << r.out;
        c.check();
    }
    // A transfer that ended well must leave no resume record behind, or a later --resume could
    // pick up work that is done.
    EXPECT_TRUE(StateFiles().empty());

    RunResult quiet = Velk({"-q", "get", "D:/in/one.bin", l + "/back/quiet.bin"});
    EXPECT_EQ(quiet.exit, 0) << quiet.Transcript();
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(ReadFile(l + "/back/quiet.bin"), ReadFile(l + "/one.bin"));
}

// get -r lists the remote tree level by level on several connections:
// every level of a deep tree, its empty folders and its files' times must
// arrive as with one connection, whatever -j says.
TEST_F(CliTransfers, DeepTreeArrivesWholeWithItsTimesAtEveryJobCount) {
    const std::string d = disk(), l = local_.path();
    // Three levels of folders, files at every level, an empty folder deep down.
    std::map<std::string, int64_t> times;
    int64_t stamp = 1600000000;
    // Adds one file and notes its time. The content begins with the file's own path, so a file
    // that lands under the wrong name is noticed; "top.txt" has 7 characters and gets 7 * 37 = 259
    // more, 266 bytes in all.
    auto add = [&](const std::string& relative) {
        const std::string path = d + "/deep/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary and closes at the end of this statement. The time has to be
        // set after that, since a later flush would replace it with the current time.
        std::ofstream(path, std::ios::binary) << relative << std::string(relative.size() * 37 % 3000, 'x');
        struct timespec when[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
        times[relative] = stamp;
        // Steps of more than an hour give every file a time of its own in whole seconds, so times
        // exchanged between files cannot pass the check.
        stamp += 3601;
    };
    add("top.txt");
    for (int a = 0; a < 5; ++a) {
        const std::string first = "a" + std::to_string(a);
        add(first + "/one.bin");
        for (int b = 0; b < 4; ++b) {
            const std::string second = first + "/b" + std::to_string(b);
            for (int f = 0; f < 3; ++f) add(second + "/f" + std::to_string(f));
            add(second + "/c/leaf.bin");
        }
    }
    fs::create_directories(d + "/deep/a4/b3/c/empty");
    // Comes to 86: top.txt, and for each of the five folders one file plus four subfolders with
    // three files and a leaf, 1 + 5 * (1 + 4 * 4). The empty folder made above is not counted.
    const int files = static_cast<int>(times.size());

    // Each job count fetches into a folder of its own, so no run finds files that an earlier one
    // brought.
    for (const char* jobs : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string into = l + "/j" + jobs;
        fs::create_directories(into);
        RunResult r = Velk({"get", "-r", "-j", jobs, "D:/deep", into});
        ASSERT_EQ(r.exit, 0) << r.Transcript();
        ASSERT_FALSE(r.outLines.empty());
        EXPECT_EQ(r.outLines.back().rfind("get -r deep: " + std::to_string(files) + " files, ", 0), 0u) << r.out;
        EXPECT_EQ(velk_cli_test::TreeContents(into + "/deep"), velk_cli_test::TreeContents(d + "/deep"));
        EXPECT_TRUE(fs::is_directory(into + "/deep/a4/b3/c/empty"));
        for (const auto& [relative, expected] : times) {
            struct stat st {};
            ASSERT_EQ(stat((into + "/deep/" + relative).c_str(), &st), 0) << relative;
            EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), expected) << relative;
        }
    }
    EXPECT_TRUE(StateFiles().empty());
}

// The two errors expected are the one naming b.txt and the closing count. The run goes on past the
// failure, which is why the exit code is the partial one and c.txt, listed after the failing name,
// still has to be there.
TEST_F(CliTransfers, FolderWithAFileThatCannotBeWritten) {
    WriteFile(disk() + "/t/a.txt", "one");
    WriteFile(disk() + "/t/b.txt", "two");
    WriteFile(disk() + "/t/c.txt", "three");
    // A folder where the file should go: that one file fails, the others
    // still arrive on the same connection.
    fs::create_directories(local_.sub("out/t/b.txt"));
    RunResult r = Velk({"get", "-r", "D:/t", local_.sub("out")});
    EXPECT_EQ(r.exit, velk_cli::kExitPartial) << r.Transcript();
    EXPECT_EQ(ReadFile(local_.sub("out/t/a.txt")), "one");
    EXPECT_EQ(ReadFile(local_.sub("out/t/c.txt")), "three");
    ASSERT_EQ(r.errLines.size(), 2u) << r.Transcript();
    EXPECT_TRUE(Has(r.errLines[0], "out/t/b.txt: cannot put the fetched file into place (Is a directory)")) << r.err;
    EXPECT_EQ(r.errLines[1], "velk: 1 file of the folder failed");
    // Not everything arrived: no summary, and the tree stays marked.
    EXPECT_FALSE(Has(r.out, "get -r t:")) << r.out;
    EXPECT_TRUE(fs::exists(local_.sub("out/t.velk-unfinished")));
    // The run reached its end, so no resume record is kept. The mark beside the tree is the only
    // trace that something is missing.
    EXPECT_TRUE(StateFiles().empty());
}

struct FolderDirection {
    const char* name;
    bool upload;
    bool changeTree;  // the tree changes between the interruption and --resume
    const char* jobs;  // -j of both runs ("": the default)
};

// How many parts a resume record keeps the tree in.
int RecordedParts(const std::string& stateFile) {
    // Counts the lines that begin with "part ". An unreadable file gives 0, which fails both
    // checks made with it: exactly 1 for -j 1, and more than 1 for -j 4.
    std::ifstream in(stateFile);
    std::string line;
    int parts = 0;
    while (std::getline(in, line))
        if (line.rfind("part ", 0) == 0) ++parts;
    return parts;
}

// GoogleTest finds this overload through the namespace of the type, so it has to stay beside the
// struct. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const FolderDirection& d, std::ostream* os) { *os << d.name; }

class CliFolderResume : public CliTransfers, public ::testing::WithParamInterface<FolderDirection> {};

// Interrupts a tree halfway over the slow relay, checks what was recorded and what has arrived,
// then repeats the command with --resume. One body serves both directions: source and target are
// plain paths on disk, and only the commands and a few checks depend on upload.
TEST_P(CliFolderResume, CtrlCThenResume) {
    // Followed by its progress lines (on standard error).
    velk_cli_test::WatchProgress() = true;
    const bool upload = GetParam().upload;
    const int kFiles = 30;
    const size_t kSize = 256 * 1024;  // 7.5 MiB in all
    std::string source = upload ? local_.sub("tree") : disk() + "/tree";
    MakeTree(source, kFiles, kSize);
    fs::create_directories(local_.sub("into"));
    fs::create_directories(disk() + "/into");
    // Where the tree arrives, and the two commands.
    std::string target = upload ? disk() + "/into/tree" : local_.sub("into/tree");
    std::vector<std::string> first = upload ? std::vector<std::string>{"put", "-r", source, "D:/into"}
                                            : std::vector<std::string>{"get", "-r", "D:/tree", local_.sub("into")};
    const std::string jobs = GetParam().jobs;
    // Index 2 lies just behind the command and -r, so the result reads put -r -j 4 followed by the
    // two paths. An empty string leaves the option out and tests the default.
    if (!jobs.empty()) first.insert(first.begin() + 2, {"-j", jobs});

    // About 2 MiB/s: the tree needs some seconds, Ctrl-C lands in the middle.
    velk_cli_test::SlowSocks5Relay relay(2 << 20);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    auto child = velk_cli_test::StartVelk(first, env);
    ASSERT_TRUE(WaitForPercent(*child, "tree", 20, 60000)) << child->Transcript();
    // Parts side by side may all be halfway at 20%: some file must be whole.
    if (jobs != "1") {
        ASSERT_TRUE(WaitForFiles(*child, 2, 60000)) << child->Transcript();
    }
    kill(child->pid(), SIGINT);
    RunResult stopped = velk_cli_test::Collect(*child, 30000);
    // 130 is the usual shell value for a process ended by Ctrl-C, 128 plus signal number 2.
    ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
    EXPECT_TRUE(Has(stopped.err, "velk: interrupted; run the same command with --resume to continue"))
        << stopped.Transcript();

    std::vector<std::string> records = StateFiles();
    ASSERT_EQ(records.size(), 1u);
    int finished = RecordedFinished(records[0]);
    if (jobs == "1") {
        // The whole tree as one task.
        EXPECT_EQ(RecordedParts(records[0]), 1);
    }
    if (jobs == "4") {
        EXPECT_GT(RecordedParts(records[0]), 1);
    }
    // Together the two bounds show that the interruption fell inside the tree: at least one file
    // was recorded as done, but not all 30. A record without the line gives -1 and fails here.
    EXPECT_GE(finished, 1);
    EXPECT_LT(finished, kFiles);
    // Taken once velk has exited and before the second run, so that the files that run leaves
    // alone can be told from those it writes again.
    auto before = Stamps(target);
    EXPECT_GE(static_cast<int>(before.size()), finished);

    if (!upload) {
        // Until the tree is whole, a mark beside it says so.
        EXPECT_TRUE(fs::exists(local_.sub("into/tree.velk-unfinished")));
    }
    // Only files that had already arrived are altered. If the second run trusted its record and
    // skipped them, the target would keep the old content and the comparison of the trees below
    // would fail.
    if (GetParam().changeTree) {
        // The same names and sizes, other content and time: the count and
        // total alone would not tell.
        for (const auto& [path, stamp] : before) {
            std::string file = source + "/" + path;
            // The size is read while the arguments are evaluated, before WriteFile replaces the
            // file, so the new content has exactly the old length.
            WriteFile(file, PatternBytes(static_cast<size_t>(fs::file_size(file)), 77));
            // UTIME_OMIT leaves the access time as it is. The modification time is set 5 seconds
            // past that of the arrived copy, so the change shows even if everything happens within
            // one second.
            struct timespec times[2] = {{0, UTIME_OMIT}, {stamp.second / 1000000000 + 5, 0}};
            utimensat(AT_FDCWD, file.c_str(), times, 0);
        }
    }

    // Straight to the server this time; the record is keyed by server,
    // user and paths, not by the route.
    std::vector<std::string> resume = first;
    // Goes in at index 2 as well, ahead of -j if there is one. The rest of the command stays as it
    // was, since the paths are part of what the record is found by.
    resume.insert(resume.begin() + 2, "--resume");
    RunResult done = Velk(resume);
    ASSERT_EQ(done.exit, 0) << done.Transcript();
    EXPECT_EQ(velk_cli_test::TreeContents(target), velk_cli_test::TreeContents(source));
    EXPECT_TRUE(StateFiles().empty());
    if (GetParam().changeTree) {
        EXPECT_TRUE(Has(done.err, "the folder changed since the transfer stopped; starting from the beginning"))
            << done.Transcript();
        // The remaining checks are about continuing: progress that starts above zero and bytes
        // already there. A changed tree starts over, so they do not apply to it.
        return;
    }
    // Nothing but its progress on standard error.
    for (const std::string& line : done.errLines) EXPECT_GE(PercentOf(line, "tree"), 0) << done.err;
    if (upload) {
        // The entries recorded as finished were not moved again.
        EXPECT_GE(Unchanged(before, Stamps(target)), finished);
    } else {
        // A fetched tree takes the server's modification times at its end,
        // so the local times say nothing here; each file has its source's.
        for (const auto& [path, stamp] : Stamps(target)) {
            struct stat local {}, remote {};
            ASSERT_EQ(stat((target + "/" + path).c_str(), &local), 0);
            ASSERT_EQ(stat((source + "/" + path).c_str(), &remote), 0);
            EXPECT_EQ(local.st_mtim.tv_sec, remote.st_mtim.tv_sec) << path;
        }
        EXPECT_FALSE(fs::exists(local_.sub("into/tree.velk-unfinished")));
    }
    // The progress starts where it stopped, and the summary says so.
    ASSERT_FALSE(done.outLines.empty());
    ASSERT_FALSE(done.errLines.empty());
    // The first percentage shown has to be above zero already. Without that, a run that quietly
    // sent everything again could still pass the comparison of the trees.
    EXPECT_GT(PercentOf(done.errLines.front(), "tree"), 0) << done.err;
    EXPECT_TRUE(Has(done.outLines.back(), "were already there")) << done.out;
    // The summary counts the whole tree of 30, not just the files that this second run moved.
    EXPECT_TRUE(Has(done.outLines.back(), std::to_string(kFiles) + " files")) << done.out;
    EXPECT_TRUE(StateFiles().empty());
    if (upload) {
        EXPECT_FALSE(HiddenFilesBelow(target));
    }
}

// The last argument turns the parameter into the test's name. GoogleTest accepts only letters,
// digits and underscores there and needs the names to be unique, hence upload_j4_changed and the
// like.
INSTANTIATE_TEST_SUITE_P(Directions, CliFolderResume,
                         ::testing::Values(FolderDirection{"upload", true, false, ""},
                                           FolderDirection{"download", false, false, ""},
                                           FolderDirection{"upload_changed", true, true, ""},
                                           FolderDirection{"download_changed", false, true, ""},
                                           FolderDirection{"upload_j1", true, false, "1"},
                                           FolderDirection{"download_j1", false, false, "1"},
                                           FolderDirection{"upload_j4", true, false, "4"},
                                           FolderDirection{"download_j4", false, false, "4"},
                                           FolderDirection{"upload_j4_changed", true, true, "4"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTransfers, SingleDownloadContinuesAfterCtrlC) {
    // Followed by its progress lines (on standard error).
    velk_cli_test::WatchProgress() = true;
    // 12 blocks are about 8.2 MiB, roughly four seconds through the 2 MiB/s relay, so at 30% there
    // is ample time left for the signal to land before the file is complete.
    WriteFile(disk() + "/big.bin", PatternBytes(12 * kBlock, 7));
    velk_cli_test::SlowSocks5Relay relay(2 << 20);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    auto child = velk_cli_test::StartVelk({"get", "D:/big.bin", local_.path()}, env);
    ASSERT_TRUE(WaitForPercent(*child, "big.bin", 30, 60000)) << child->Transcript();
    kill(child->pid(), SIGINT);
    RunResult stopped = velk_cli_test::Collect(*child, 30000);
    ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
    EXPECT_TRUE(Has(stopped.err, "run the same command again to continue")) << stopped.err;
    // The part and its trailer stay for the next attempt, under a name that
    // says so; nothing sits under the final name.
    ASSERT_TRUE(fs::exists(local_.sub(".velk-part.big.bin")));
    EXPECT_FALSE(fs::exists(local_.sub("big.bin")));

    // A single file needs no --resume: the same command finds the part that was left and goes on
    // from it. --progress asks for the lines that the checks below read.
    RunResult again = Velk({"--progress", "get", "D:/big.bin", local_.path()});
    ASSERT_EQ(again.exit, 0) << again.Transcript();
    EXPECT_EQ(ReadFile(local_.sub("big.bin")), ReadFile(disk() + "/big.bin"));
    // First where it resumes, then a display that starts there.
    ASSERT_GE(again.errLines.size(), 2u) << again.Transcript();
    EXPECT_EQ(again.errLines.front().rfind("big.bin: resuming at ", 0), 0u) << again.Transcript();
    EXPECT_GT(PercentOf(again.errLines[1], "big.bin"), 0) << again.Transcript();
    ASSERT_FALSE(again.outLines.empty()) << again.Transcript();
    EXPECT_TRUE(Has(again.outLines.back(), "were already there")) << again.out;
    EXPECT_FALSE(fs::exists(local_.sub(".velk-part.big.bin")));
}

// The two file names are the ends of the same transfer, whichever way it goes, so a single
// comparison after the run serves uploads and downloads alike.
struct RetryCase {
    const char* name;
    std::vector<std::string> args;  // "{L}" is the local folder
    std::string remoteFile;         // relative to the disk
    std::string localFile;          // relative to the local folder
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class CliRetries : public CliTransfers, public ::testing::WithParamInterface<RetryCase> {
protected:
    std::vector<std::string> Args() const {
        std::vector<std::string> args;
        for (std::string a : GetParam().args) {
            // The local folder is created anew for each test and is not known when the parameters
            // are listed, so they carry a placeholder of three characters that is replaced here.
            if (size_t at = a.find("{L}"); at != std::string::npos) a.replace(at, 3, local_.path());
            args.push_back(a);
        }
        return args;
    }
    // Puts the source in place for both directions, so any parameter can run after it. The length,
    // 10 blocks and 123 bytes, is not a whole number of blocks, so the last piece is a short one.
    void Prepare() {
        std::string data = PatternBytes(10 * kBlock + 123, 9);
        WriteFile(local_.sub("up/big.bin"), data);
        WriteFile(disk() + "/down/big.bin", data);
        fs::create_directories(disk() + "/into");
        fs::create_directories(local_.sub("into"));
    }
};

TEST_P(CliRetries, ACutConnectionIsTriedAgainAndNothingIsLost) {
    Prepare();
    velk_cli_test::SlowSocks5Relay relay(8 << 20);
    // The cut comes after 2150400 of the file's 7168123 bytes, about 30%: far enough in that there
    // is something to keep, and well before the end.
    relay.CutAfter(3 * kBlock);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    std::vector<std::string> args = {"--retries", "3", "--retry-wait", "0.2", "--progress"};
    std::vector<std::string> command = Args();
    // The options go right behind the command word, ahead of whatever -r and -j the parameter
    // brings.
    command.insert(command.begin() + 1, args.begin(), args.end());
    RunResult r = RunVelk(command, env);
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    // Shows that the connection really was cut. Otherwise a run that met no failure would say
    // nothing about trying again.
    EXPECT_TRUE(relay.cut());
    EXPECT_TRUE(Has(r.err, "; trying again in 0.2 s (1 of 3)")) << r.Transcript();
    EXPECT_EQ(ReadFile(local_.sub(GetParam().localFile)), ReadFile(disk() + "/" + GetParam().remoteFile));
    // Across the tries the shown progress never went back.
    ASSERT_GE(r.errLines.size(), 2u);
    // Starts below any real percentage, so the first line always passes. Lines without a
    // percentage, such as the notice of a new try, give -1 and are skipped.
    int last = -1;
    for (const std::string& line : r.errLines) {
        int p = PercentOf(line, "");
        if (p >= 0) {
            EXPECT_GE(p, last) << r.err;
            last = p;
        }
    }
    // Also fails if no progress line was seen at all, since last would still be -1.
    EXPECT_EQ(last, 100) << r.err;
}

// The same cut without --retries has to end the run with the network exit code, the cause on the
// first line and a hint on how to continue. The hint is matched by one word only, so the check
// holds for files, trees and sync alike.
TEST_P(CliRetries, WithoutRetriesTheFailureIsReported) {
    Prepare();
    velk_cli_test::SlowSocks5Relay relay(8 << 20);
    relay.CutAfter(3 * kBlock);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    RunResult r = RunVelk(Args(), env);
    EXPECT_EQ(r.exit, velk_cli::kExitNetwork) << r.Transcript();
    ASSERT_FALSE(r.errLines.empty()) << r.Transcript();
    EXPECT_EQ(r.errLines[0].rfind("velk: ", 0), 0u) << r.err;
    EXPECT_TRUE(Has(r.errLines[0], " (error ") && EndsWith(r.errLines[0], ")")) << r.err;
    EXPECT_TRUE(Has(r.err, "continue")) << r.err;
    // The cause, once: no summary, no count of files that went.
    EXPECT_FALSE(Has(r.out, " in ") && Has(r.out, " files, ")) << r.out;
}

// put -r and get -r name the folder that receives the tree, while sync names the tree's own
// target. That is why the sync cases say D:/into/up and {L}/into/down, yet the files end up in the
// same places.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CliRetries,
    ::testing::Values(
        RetryCase{"put", {"put", "{L}/up/big.bin", "D:/into/"}, "into/big.bin", "up/big.bin"},
        RetryCase{"get", {"get", "D:/down/big.bin", "{L}/into"}, "down/big.bin", "into/big.bin"},
        RetryCase{"put_tree_j1", {"put", "-r", "-j", "1", "{L}/up", "D:/into"}, "into/up/big.bin", "up/big.bin"},
        RetryCase{"put_tree_j4", {"put", "-r", "-j", "4", "{L}/up", "D:/into"}, "into/up/big.bin", "up/big.bin"},
        RetryCase{"get_tree_j1", {"get", "-r", "-j", "1", "D:/down", "{L}/into"}, "down/big.bin",
                  "into/down/big.bin"},
        RetryCase{"get_tree_j4", {"get", "-r", "-j", "4", "D:/down", "{L}/into"}, "down/big.bin",
                  "into/down/big.bin"},
        RetryCase{"sync_up", {"sync", "{L}/up", "D:/into/up"}, "into/up/big.bin", "up/big.bin"},
        RetryCase{"sync_down", {"sync", "D:/down", "{L}/into/down"}, "down/big.bin", "into/down/big.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTransfers, ProgressBarInATerminal) {
    WriteFile(local_.sub("bar.bin"), PatternBytes(8 * kBlock, 11));
    // At about 3 MiB/s the 5.47 MiB take nearly two seconds, long enough for the bar to be drawn
    // several times.
    velk_cli_test::SlowSocks5Relay relay(3 << 20);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    RunResult r = velk_cli_test::RunVelkInTerminal({"put", local_.sub("bar.bin"), "D:/"}, env, 100);
    ASSERT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(ReadFile(disk() + "/bar.bin"), ReadFile(local_.sub("bar.bin")));

    // Redraws: "\r", the line, "\x1b[K"; then a line end and the summary.
    size_t end = r.out.find("\r\n");
    // A terminal turns a line end into "\r\n", while a redraw begins with a bare "\r", so the
    // first such pair marks the end of the bar and the start of the summary.
    ASSERT_NE(end, std::string::npos) << r.out;
    std::string bar = r.out.substr(0, end);
    std::string summary = r.out.substr(end + 2);
    EXPECT_EQ(summary.rfind("put bar.bin: 5.47 MiB in ", 0), 0u) << summary;
    std::vector<int> percents;
    for (size_t at = bar.find('\r'); at != std::string::npos; at = bar.find('\r', at + 1)) {
        size_t next = bar.find('\r', at + 1);
        // A draw reaches from behind one "\r" to the next, and the last one to the end of the
        // text.
        std::string draw = bar.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        // The erase sequence is three characters long. This check has to be fatal, since the
        // subtractions below would wrap on a shorter draw.
        ASSERT_GE(draw.size(), 3u);
        EXPECT_EQ(draw.substr(draw.size() - 3), "\x1b[K") << draw;
        EXPECT_LE(draw.size() - 3, 99u) << draw;  // narrower than the terminal: no wrap
        ASSERT_EQ(draw.rfind("bar.bin ", 0), 0u) << draw;
        // The 8 skips "bar.bin ", which the check above has just confirmed, so the search cannot
        // find anything in the name.
        int percent = PercentAt(draw, 8);
        ASSERT_GE(percent, 0) << draw;
        size_t bracket = draw.find("% [");
        size_t close = draw.find("]  ", bracket);
        ASSERT_NE(bracket, std::string::npos) << draw;
        ASSERT_NE(close, std::string::npos) << draw;
        // From three characters on, past "% [", the first character that is neither '#' nor '.'
        // has to be the closing bracket, so nothing else can stand inside the bar.
        EXPECT_EQ(draw.find_first_not_of("#.", bracket + 3), close) << draw;
        EXPECT_TRUE(Has(draw.substr(close), " / 5.47 MiB  ")) << draw;
        percents.push_back(percent);
    }
    // With a single draw the loop below would compare nothing and prove nothing.
    ASSERT_GE(percents.size(), 3u) << bar;
    for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]) << bar;
    EXPECT_EQ(percents.back(), 100);
    EXPECT_NE(bar.find(" left"), std::string::npos) << bar;
}


// What a tree upload cannot send is named, each once, and counted truly;
// everything else arrives, once, whatever -j.
class CliTreeUploadRefusals : public CliTransfers, public ::testing::WithParamInterface<const char*> {};

// Five files and a link: two files can be sent, and three have names that cannot. The refusals
// have to be counted by file, not by connection, so the numbers are the same for -j 1 and -j 8.
TEST_P(CliTreeUploadRefusals, EveryRefusalIsNamedAndTheRestArrivesOnce) {
    const std::string tree = local_.sub("t");
    WriteFile(tree + "/plain.txt", "plain");
    WriteFile(tree + "/sub/deep/er/ok.txt", "deep");
    WriteFile(tree + "/tab\tname.txt", "tab");
    WriteFile(tree + "/new\nline.txt", "newline");
    WriteFile(tree + "/bad\xff\xfe.txt", "bad");
    // A link to a folder of the tree: the folder goes as itself, the link not.
    fs::create_directory_symlink("sub/../sub", tree + "/selfdir");
    RunResult r = Velk({"put", "-r", "-j", GetParam(), tree, "D:/"});
    EXPECT_EQ(r.exit, velk_cli::kExitPartial) << r.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/t/plain.txt"), "plain");
    EXPECT_EQ(ReadFile(disk() + "/t/sub/deep/er/ok.txt"), "deep");
    EXPECT_FALSE(fs::exists(disk() + "/t/selfdir")) << r.Transcript();
    int named = 0;
    for (const std::string& line : r.errLines)
        if (Has(line, ": the name cannot be sent (")) ++named;
    // Exactly three, so a name reported by more than one connection fails here as surely as one
    // that is passed over.
    EXPECT_EQ(named, 3) << r.Transcript();
    // The message shows a space where the name has a tab, and the bytes that are not UTF-8 as
    // \xFF\xFE, so an odd name can neither break the line nor reach the terminal raw.
    EXPECT_TRUE(Has(r.err, "t/tab name.txt: the name cannot be sent (a control character)")) << r.err;
    EXPECT_TRUE(Has(r.err, "t/bad\\xFF\\xFE.txt: the name cannot be sent (not valid UTF-8)")) << r.err;
    EXPECT_FALSE(Has(r.err, "connect failed")) << r.err;
    ASSERT_FALSE(r.errLines.empty());
    EXPECT_EQ(r.errLines.back(), "velk: 3 files of the folder failed") << r.err;
    EXPECT_FALSE(Has(r.out, "put -r t:")) << r.out;
}

// Unlike a refused name, a link that is left out is no failure: the exit code stays 0 and the
// summary is still printed, with the link named in it and not counted among the 2 files.
TEST_P(CliTreeUploadRefusals, ALinkToAFolderInsideIsLeftOutAndTheFolderSent) {
    const std::string tree = local_.sub("t");
    WriteFile(tree + "/sub/a.txt", "a");
    WriteFile(tree + "/sub/b.txt", "b");
    fs::create_directory_symlink("sub", tree + "/link");
    RunResult r = Velk({"put", "-r", "-j", GetParam(), tree, "D:/"});
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/t/sub/a.txt"), "a");
    EXPECT_EQ(ReadFile(disk() + "/t/sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(disk() + "/t/link"));
    ASSERT_FALSE(r.outLines.empty());
    EXPECT_TRUE(Has(r.outLines.back(), "put -r t: 2 files, ")) << r.out;
    EXPECT_TRUE(Has(r.outLines.back(), "left out 1: link (a link to a folder inside the tree)")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Jobs, CliTreeUploadRefusals, ::testing::Values("1", "8"),
                         [](const auto& info) { return std::string("j") + info.param; });

// A source file rewritten in place while it is read is sent again, so that
// the server holds the new version, never a mix.
struct ChangedCase {
    const char* name;
    std::vector<std::string> args;  // "{L}" is the local folder
    std::string stored;             // where it arrives, relative to the disk
};

void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

class CliChangedWhileRead : public CliTransfers, public ::testing::WithParamInterface<ChangedCase> {};

// The file is overwritten while velk is about a tenth of the way through it. The new content has
// the same length, so the size alone cannot give the change away.
TEST_P(CliChangedWhileRead, TheNewVersionIsSentAgain) {
    // Followed by its progress lines (on standard error).
    velk_cli_test::WatchProgress() = true;
    const std::string file = local_.sub("up/big.bin");
    WriteFile(file, PatternBytes(12 * kBlock, 3));
    fs::create_directories(disk() + "/into");
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (size_t at = a.find("{L}"); at != std::string::npos) a.replace(at, 3, local_.path());
        args.push_back(a);
    }
    velk_cli_test::SlowSocks5Relay relay(2 << 20);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    auto child = velk_cli_test::StartVelk(args, env);
    ASSERT_TRUE(WaitForPercent(*child, "", 10, 60000)) << child->Transcript();
    const std::string changed = PatternBytes(12 * kBlock, 4);
    {
        // In place: the same file, other bytes.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    }
    // The limit is generous because the file may cross the slow relay twice, about 16.4 MiB at 2
    // MiB/s.
    RunResult r = velk_cli_test::Collect(*child, 120000);
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_TRUE(Has(r.err, "big.bin: changed while being read; sending it again")) << r.Transcript();
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary
    // data.
    EXPECT_TRUE(ReadFile(disk() + "/" + GetParam().stored) == changed) << r.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliChangedWhileRead,
    ::testing::Values(ChangedCase{"put", {"put", "{L}/up/big.bin", "D:/into/"}, "into/big.bin"},
                      ChangedCase{"put_tree_j1", {"put", "-r", "-j", "1", "{L}/up", "D:/into"}, "into/up/big.bin"},
                      ChangedCase{"put_tree_j8", {"put", "-r", "-j", "8", "{L}/up", "D:/into"}, "into/up/big.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that goes away in the middle of a tree: said as a broken
// connection, with the way to continue, at any -j.
TEST_F(CliTransfers, AServerKilledMidTreeIsABrokenConnection) {
    // Followed by its progress lines (on standard error).
    velk_cli_test::WatchProgress() = true;
    // Twelve files of four blocks are about 33 MiB, some 16 seconds at the relay's rate, so at 10%
    // the server is killed with nearly all of the tree still to go.
    MakeTree(local_.sub("tree"), 12, 4 * kBlock);
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        // The server of the previous round was killed, so each round needs a new one, and it has
        // to be in place before Env() is called.
        server_ = std::make_unique<velk_test::ServerProcess>();
        velk_cli_test::SlowSocks5Relay relay(2 << 20);
        std::vector<std::string> env = Env();
        velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
        auto child = velk_cli_test::StartVelk({"put", "-r", "-j", jobs, local_.sub("tree"), "D:/"}, env);
        ASSERT_TRUE(WaitForPercent(*child, "tree", 10, 60000)) << child->Transcript();
        // SIGKILL cannot be caught, so the server has no chance to take leave properly and velk
        // only sees the connection break.
        kill(server_->process().pid(), SIGKILL);
        RunResult r = velk_cli_test::Collect(*child, 60000);
        EXPECT_EQ(r.exit, velk_cli::kExitNetwork) << r.Transcript();
        EXPECT_FALSE(Has(r.err, "is that port a velk server")) << r.Transcript();
        EXPECT_TRUE(Has(r.err, " (error ")) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "run the same command with --resume to continue")) << r.Transcript();
        EXPECT_FALSE(Has(r.out, "put -r tree:")) << r.Transcript();
    }
}

// Standard output that takes less than the file (a reader that went away,
// a full disk) fails the download, and no summary claims success.
TEST_F(CliTransfers, AClosedOrFullStandardOutputFailsTheDownload) {
    // 40 blocks are about 27 MiB, far more than a pipe buffers, so velk is still writing when head
    // has gone.
    WriteFile(disk() + "/big.bin", PatternBytes(40 * kBlock, 5));
    const std::string velk = velk_cli_test::CliBinary();
    struct Case {
        const char* name;
        std::string script;
    };
    // PIPESTATUS[0] is the exit code of velk; a plain pipeline would return that of head, which
    // succeeds. It exists in bash but not in every sh. Writes to /dev/full fail as on a disk with
    // no space left.
    const std::vector<Case> cases = {
        {"closed", "\"$0\" get D:/big.bin - | head -c 10 > /dev/null; exit ${PIPESTATUS[0]}"},
        {"full", "exec \"$0\" get D:/big.bin - > /dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velk_test::ChildOptions options;
        options.environment = Env();
        // The first argument after the script becomes $0 inside it, so the path of velk needs no
        // quoting in the script text.
        velk_test::ChildProcess child("/bin/bash", {"-c", c.script, velk}, options);
        RunResult r = velk_cli_test::Collect(child, 60000);
        EXPECT_EQ(r.exit, 1) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "velk: standard output: ")) << r.Transcript();
        // Looked for on standard error, because standard output carries the file itself here.
        EXPECT_FALSE(Has(r.err, "get big.bin:")) << r.Transcript();
    }
}

// Ctrl-C while a download replaces an older complete copy: the old copy
// stays whole under its name until the new one is.
class CliOldCopyKept : public CliTransfers, public ::testing::WithParamInterface<std::vector<std::string>> {};

// The older copy has other content and a quarter of the new length, so any early write to it would
// show. Only big.bin is compared: small.txt may well have been replaced in full before the signal.
TEST_P(CliOldCopyKept, CtrlCLeavesTheOlderCopyWhole) {
    // Followed by its progress lines (on standard error).
    velk_cli_test::WatchProgress() = true;
    const std::string old = PatternBytes(3 * kBlock, 1);
    WriteFile(local_.sub("into/tree/big.bin"), old);
    WriteFile(local_.sub("into/tree/small.txt"), "old small");
    WriteFile(disk() + "/tree/big.bin", PatternBytes(12 * kBlock, 2));
    WriteFile(disk() + "/tree/small.txt", "new small");
    std::vector<std::string> args;
    for (std::string a : GetParam()) {
        if (size_t at = a.find("{L}"); at != std::string::npos) a.replace(at, 3, local_.path());
        args.push_back(a);
    }
    velk_cli_test::SlowSocks5Relay relay(2 << 20);
    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    auto child = velk_cli_test::StartVelk(args, env);
    ASSERT_TRUE(WaitForPercent(*child, "", 20, 60000)) << child->Transcript();
    kill(child->pid(), SIGINT);
    RunResult stopped = velk_cli_test::Collect(*child, 30000);
    ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
    EXPECT_TRUE(ReadFile(local_.sub("into/tree/big.bin")) == old) << stopped.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliOldCopyKept,
    ::testing::Values(std::vector<std::string>{"get", "D:/tree/big.bin", "{L}/into/tree"},
                      std::vector<std::string>{"get", "-r", "-j", "1", "D:/tree", "{L}/into"},
                      std::vector<std::string>{"get", "-r", "-j", "8", "D:/tree", "{L}/into"}),
    [](const auto& info) {
        // In both tree cases index 3 holds the value of -j, which makes get_tree_j1 and
        // get_tree_j8. The first case has no -j and gets its name by its position, so it has to
        // stay first.
        return info.index == 0 ? std::string("get") : "get_tree_j" + info.param[3];
    });

// --max-delete bounds a run; an empty source never empties the target
// unless --max-delete allows that many.
TEST_F(CliTransfers, SyncDeleteIsBounded) {
    // The target starts with three entries, keep.txt, x.txt and y.txt. A source with keep.txt
    // leaves 2 to remove, and an empty one leaves 3. Past the bound nothing at all goes, instead
    // of as many as the bound allows.
    struct Case {
        const char* name;
        int sourceFiles;
        std::vector<std::string> extra;
        int exit;
        const char* says;
        bool removed;
    } cases[] = {
        {"within the bound", 1, {"--max-delete", "2"}, 0, "removed 2", true},
        {"past the bound", 1, {"--max-delete", "1"}, 1, "more than --max-delete 1 allows; nothing was removed", false},
        {"empty source", 0, {}, 1, "is empty: --delete would remove everything at the target (3 entries)", false},
        {"empty source allowed", 0, {"--max-delete", "3"}, 0, "removed 3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the index of the case, which gives src-0 to
        // src-3. It works only because c is a reference into the array and not a copy.
        const std::string src = local_.sub(std::string("src-") + std::to_string(&c - cases));
        fs::create_directories(src);
        if (c.sourceFiles > 0) WriteFile(src + "/keep.txt", "keep");
        // Cases that succeed remove files, so the target is built anew for each one.
        fs::remove_all(disk() + "/m");
        WriteFile(disk() + "/m/keep.txt", "keep");
        WriteFile(disk() + "/m/x.txt", "x");
        WriteFile(disk() + "/m/y.txt", "y");
        std::vector<std::string> args = {"sync", "--delete"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {src, "D:/m"});
        RunResult r = Velk(args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        // Both streams are searched together, so one table can hold the summary of a run that
        // removed files and the error of one that refused.
        EXPECT_TRUE(Has(r.out + r.err, c.says)) << r.Transcript();
        EXPECT_EQ(!fs::exists(disk() + "/m/x.txt"), c.removed) << r.Transcript();
        EXPECT_EQ(!fs::exists(disk() + "/m/y.txt"), c.removed) << r.Transcript();
    }
}

// A file that fails in a sync is named, the run exits 1, and --delete
// removes nothing after it.
TEST_F(CliTransfers, SyncNamesAFailedFileAndRemovesNothing) {
    const std::string src = local_.sub("src");
    WriteFile(src + "/a.txt", "a");
    WriteFile(src + "/tab\tname.txt", "t");
    WriteFile(disk() + "/mirror/old.txt", "old");
    // Both rounds share the source and the target, so in the second a.txt is already on the
    // server. The tab in the other name makes that file fail in either round.
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        RunResult r = Velk({"sync", "--delete", "-j", jobs, src, "D:/mirror"});
        EXPECT_EQ(r.exit, velk_cli::kExitPartial) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "src/tab name.txt: the name cannot be sent (a control character)")) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "velk: 1 file of the folder failed")) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "nothing was removed")) << r.Transcript();
        EXPECT_EQ(ReadFile(disk() + "/mirror/a.txt"), "a");
        // The source has no old.txt, so a run without a failure would remove it under --delete.
        // That it is still there shows that the failed file held the removal back.
        EXPECT_TRUE(fs::exists(disk() + "/mirror/old.txt"));
    }
}

// Fetching, the target's own odd names are no failure: sync neither sends
// them nor takes them for gone.
TEST_F(CliTransfers, SyncDownLeavesTheTargetsOddNamesAlone) {
    WriteFile(disk() + "/tree/a.txt", "a");
    const std::string dst = local_.sub("dst");
    // The server has no such file, so by name alone it would be one for --delete to remove. It has
    // to survive with its content, and the run still has to exit 0.
    WriteFile(dst + "/tab\tname.txt", "mine");
    RunResult r = Velk({"sync", "--delete", "D:/tree", dst});
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_EQ(ReadFile(dst + "/a.txt"), "a");
    EXPECT_EQ(ReadFile(dst + "/tab\tname.txt"), "mine");
    EXPECT_TRUE(Has(r.out, "sync: fetched 1 file")) << r.Transcript();
}

}  // namespace
