// Destinations that do not exist yet, against the real server on loopback:
// every command makes the folder it writes into (with the folders on its
// way), a file in the way stays an error, a folder that cannot be made is
// named; and a dry run walks, checks and refuses as the real run does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fixtures/Unprivileged.h"

namespace {

using namespace velk_cli_test;

std::string Label(const std::vector<std::string>& args) {
    std::string label;
    for (const std::string& a : args) label += a + " ";
    return label;
}

class CliDestinations : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveBinaries()) return;
        disks_ = new velk_test::TempDir();
        // E: is the user's to read only: a folder there cannot be made.
        velk_test::ServerOptions options;
        options.disks = {{'D', disks_->sub("D")}, {'E', disks_->sub("E")}};
        for (const auto& disk : options.disks) fs::create_directories(disk.second);
        options.rights = "D:rw,E:ro";
        server_ = new velk_test::ServerProcess(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete disks_;
        disks_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "velk and velk-server must be part of this build";
        for (char letter : {'D', 'E'})
            for (const auto& entry : fs::directory_iterator(server_->disk(letter))) fs::remove_all(entry.path());
        WriteFile(local_.sub("a.bin"), "alpha");
        WriteFile(local_.sub("b.bin"), "bravo");
        WriteFile(local_.sub("tree/x.txt"), "x");
        WriteFile(local_.sub("tree/sub/y.txt"), "y");
        WriteFile(local_.sub("lplain"), "a file in the way");
        WriteFile(disk() + "/src/a.bin", "alpha");
        WriteFile(disk() + "/src/b.bin", "bravo");
        WriteFile(disk() + "/src/tree/x.txt", "x");
        WriteFile(disk() + "/src/tree/sub/y.txt", "y");
        WriteFile(disk() + "/plain", "a file in the way");
    }
    static std::string disk() { return server_->disk('D'); }
    std::vector<std::string> Env() const { return ServerEnvironment(*server_, state_.path()); }

    // "L/x" is x in the local folder, "D/x" x on disk D:.
    std::string Expand(const std::string& text) const {
        if (text.rfind("L/", 0) == 0) return local_.sub(text.substr(2));
        if (text.rfind("D/", 0) == 0) return disk() + "/" + text.substr(2);
        return text;
    }
    std::vector<std::string> Expand(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        for (const std::string& a : args) out.push_back(Expand(a));
        return out;
    }

    // A folder as the user names it ("D:\\a\\b", "L/a/b"), on this machine.
    std::string FolderOf(const std::string& named) const {
        if (named.rfind("L/", 0) == 0) return Expand(named);
        std::string rest = named.substr(3);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return server_->disk(named[0]) + "/" + rest;
    }

    static inline velk_test::TempDir* disks_ = nullptr;
    static inline velk_test::ServerProcess* server_ = nullptr;
    velk_test::TempDir local_;
    velk_test::TempDir state_;
};

struct DestinationCase {
    const char* what;
    std::vector<std::string> command;  // the command and its options
    std::vector<std::string> paths;    // then its paths
    std::string input;                 // standard input
    int exit;
    std::vector<std::string> made;     // the folders made, as named ("L/..." local)
    std::vector<std::string> arrived;  // files there afterwards
    std::string error;                 // in the error output
    bool dryRun = true;                // the command has -n
    bool dryRunKnows = true;           // the dry run can see the failure
};

// Every command that writes somewhere, into a missing remote folder, a
// missing local one, nested missing levels, and past a file in the way.
const DestinationCase kDestinations[] = {
    {"put into a missing remote folder", {"put"}, {"L/a.bin", "D:/new/"}, "", 0, {"D:\\new"}, {"D/new/a.bin"}, ""},
    {"put several", {"put"}, {"L/a.bin", "L/b.bin", "D:/new"}, "", 0, {"D:\\new"}, {"D/new/a.bin", "D/new/b.bin"}, ""},
    {"put under a new name", {"put"}, {"L/a.bin", "D:/new/c.bin"}, "", 0, {"D:\\new"}, {"D/new/c.bin"}, ""},
    {"put standard input", {"put"}, {"-", "D:/new/s.bin"}, "stream", 0, {"D:\\new"}, {"D/new/s.bin"}, ""},
    {"put -r", {"put", "-r"}, {"L/tree", "D:/new"}, "", 0, {"D:\\new"}, {"D/new/tree/x.txt", "D/new/tree/sub/y.txt"}, ""},
    {"sync up", {"sync"}, {"L/tree", "D:/new"}, "", 0, {"D:\\new"}, {"D/new/x.txt", "D/new/sub/y.txt"}, ""},
    {"cp", {"cp"}, {"D:/src/a.bin", "D:/new/"}, "", 0, {"D:\\new"}, {"D/new/a.bin"}, "", false},
    {"cp, nested", {"cp"}, {"D:/src/a.bin", "D:/n1/n2/c.bin"}, "", 0, {"D:\\n1", "D:\\n1\\n2"}, {"D/n1/n2/c.bin"}, "", false},
    {"mv", {"mv"}, {"D:/src/a.bin", "D:/new/"}, "", 0, {"D:\\new"}, {"D/new/a.bin"}, "", false},
    {"cpdir", {"cpdir"}, {"D:/src/tree", "D:/new/tree"}, "", 0, {"D:\\new"}, {"D/new/tree/x.txt"}, "", false},

    {"put, nested", {"put"}, {"L/a.bin", "D:/n1/n2/n3/"}, "", 0, {"D:\\n1", "D:\\n1\\n2", "D:\\n1\\n2\\n3"},
     {"D/n1/n2/n3/a.bin"}, ""},
    {"put -r, nested", {"put", "-r"}, {"L/tree", "D:/n1/n2"}, "", 0, {"D:\\n1", "D:\\n1\\n2"}, {"D/n1/n2/tree/x.txt"}, ""},
    {"sync up, nested", {"sync"}, {"L/tree", "D:/n1/n2"}, "", 0, {"D:\\n1", "D:\\n1\\n2"}, {"D/n1/n2/sub/y.txt"}, ""},
    {"get, nested", {"get"}, {"D:/src/a.bin", "L/n1/n2/"}, "", 0, {"L/n1", "L/n1/n2"}, {"L/n1/n2/a.bin"}, ""},
    {"get -r, nested", {"get", "-r"}, {"D:/src/tree", "L/n1/n2"}, "", 0, {"L/n1", "L/n1/n2"}, {"L/n1/n2/tree/sub/y.txt"}, ""},
    {"sync down, nested", {"sync"}, {"D:/src/tree", "L/n1/n2"}, "", 0, {"L/n1", "L/n1/n2"}, {"L/n1/n2/sub/y.txt"}, ""},

    {"get into a missing local folder", {"get"}, {"D:/src/a.bin", "L/new/"}, "", 0, {"L/new"}, {"L/new/a.bin"}, ""},
    {"get under a new name", {"get"}, {"D:/src/a.bin", "L/new/c.bin"}, "", 0, {"L/new"}, {"L/new/c.bin"}, ""},
    {"get several", {"get"}, {"D:/src/a.bin", "D:/src/b.bin", "L/new"}, "", 0, {"L/new"}, {"L/new/a.bin", "L/new/b.bin"}, ""},
    {"get -r", {"get", "-r"}, {"D:/src/tree", "L/new"}, "", 0, {"L/new"}, {"L/new/tree/x.txt"}, ""},
    {"sync down", {"sync"}, {"D:/src/tree", "L/new"}, "", 0, {"L/new"}, {"L/new/x.txt"}, ""},

    {"put past a remote file", {"put"}, {"L/a.bin", "D:/plain/x/"}, "", 1, {}, {}, "D:\\plain: not a folder (a file of that name is there)"},
    {"put -r past a remote file", {"put", "-r"}, {"L/tree", "D:/plain/x"}, "", 1, {}, {}, "D:\\plain: not a folder"},
    {"sync up past a remote file", {"sync"}, {"L/tree", "D:/plain/x"}, "", 1, {}, {}, "D:\\plain: not a folder"},
    {"sync up onto a remote file", {"sync"}, {"L/tree", "D:/plain"}, "", 1, {}, {}, "D:\\plain: not a folder"},
    {"cp past a remote file", {"cp"}, {"D:/src/a.bin", "D:/plain/x/"}, "", 1, {}, {}, "D:\\plain: not a folder", false},
    {"get past a local file", {"get"}, {"D:/src/a.bin", "L/lplain/x/"}, "", 1, {}, {}, "lplain: not a folder (a file of that name is there)"},
    {"get several onto a local file", {"get"}, {"D:/src/a.bin", "D:/src/b.bin", "L/lplain"}, "", 1, {}, {}, "lplain: not a folder"},
    {"get -r onto a local file", {"get", "-r"}, {"D:/src/tree", "L/lplain"}, "", 1, {}, {}, "lplain: not a folder"},
    {"sync down onto a local file", {"sync"}, {"D:/src/tree", "L/lplain"}, "", 1, {}, {}, "lplain: not a folder"},
    {"get of a missing file makes no folder", {"get"}, {"D:/src/nope.bin", "L/new/"}, "", 1, {}, {}, "D:\\src\\nope.bin: no such file or folder"},

    {"put onto a read-only disk", {"put"}, {"L/a.bin", "E:/new/"}, "", 1, {}, {}, "E:\\new: cannot make the folder", true, false},
    {"put -r onto a read-only disk", {"put", "-r"}, {"L/tree", "E:/new/deeper"}, "", 1, {}, {}, "E:\\new: cannot make the folder", true, false},
    {"sync onto a read-only disk", {"sync"}, {"L/tree", "E:/new"}, "", 1, {}, {}, "E:\\new: cannot make the folder", true, false},
};

TEST_F(CliDestinations, MissingFoldersAreMadeOnTheWay) {
    for (const DestinationCase& c : kDestinations) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const std::string& top : {std::string("D/new"), std::string("D/n1"), std::string("L/new"), std::string("L/n1")})
            fs::remove_all(Expand(top));
        auto args = [&](bool dry) {
            std::vector<std::string> all = {"-v"};
            all.insert(all.end(), c.command.begin(), c.command.end());
            if (dry) all.push_back("-n");
            for (const std::string& p : c.paths) all.push_back(Expand(p));
            return all;
        };
        auto named = [&](const std::string& folder) {
            return folder.rfind("L/", 0) == 0 ? Expand(folder) : folder;
        };
        if (c.dryRun) {
            RunResult dry = RunVelk(args(true), Env(), c.input);
            SCOPED_TRACE(Label(args(true)) + "\n" + dry.Transcript());
            EXPECT_EQ(dry.exit, c.dryRunKnows ? c.exit : 0);
            for (const std::string& folder : c.made) {
                EXPECT_TRUE(Has(dry.out, "would make folder " + named(folder) + "\n"));
                EXPECT_FALSE(fs::exists(FolderOf(folder))) << folder;
            }
            if (c.dryRunKnows && !c.error.empty()) {
                EXPECT_TRUE(Has(dry.err, c.error));
            }
            for (const std::string& file : c.arrived) EXPECT_FALSE(fs::exists(Expand(file))) << file;
        }
        RunResult real = RunVelk(args(false), Env(), c.input);
        SCOPED_TRACE(Label(args(false)) + "\n" + real.Transcript());
        EXPECT_EQ(real.exit, c.exit);
        for (const std::string& folder : c.made) EXPECT_TRUE(Has(real.out, "made folder " + named(folder) + "\n"));
        for (const std::string& file : c.arrived) EXPECT_TRUE(fs::is_regular_file(Expand(file))) << file;
        if (!c.error.empty()) {
            EXPECT_TRUE(Has(real.err, c.error));
        }
        if (c.exit != 0) {
            // A failure is no success: no summary, nothing said to be made.
            for (const std::string& top : {std::string("D:\\new"), std::string("E:\\new"), std::string("L/new")})
                EXPECT_FALSE(fs::exists(FolderOf(top))) << top;
            EXPECT_FALSE(Has(real.out, "made folder"));
            EXPECT_FALSE(Has(real.out, " in ")) << "a summary";
            EXPECT_FALSE(Has(real.out, "sync: "));
        }
    }
    // Nothing went past the files in the way.
    EXPECT_TRUE(fs::is_regular_file(disk() + "/plain"));
    EXPECT_TRUE(fs::is_regular_file(local_.sub("lplain")));
}

// A local folder that cannot be made is named with the system's reason.
TEST_F(CliDestinations, ALocalFolderThatCannotBeMadeIsNamed) {
    const std::string locked = local_.sub("locked");
    fs::create_directories(locked);
    fs::permissions(local_.path(), fs::perms::all);
    fs::permissions(state_.path(), fs::perms::all);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    const std::vector<std::string> env = Env();
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"get", "D:/src/a.bin", locked + "/new/deeper/"}},
        {{"get", "-r", "D:/src/tree", locked + "/new/deeper"}},
        {{"sync", "D:/src/tree", locked + "/new/deeper"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Label(c.args));
        // Root makes folders anywhere: the run is made as nobody.
        const int rc = velk_test::RunUnprivileged([&] {
            RunResult r = RunVelk(c.args, env);
            const bool ok = r.exit == 1 && Has(r.err, locked + "/new: cannot make the folder (Permission denied)") &&
                            !Has(r.out, " in ") && !Has(r.out, "sync: ");
            if (!ok) fprintf(stderr, "%s\n", r.Transcript().c_str());
            return ok ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(fs::exists(locked + "/new"));
    }
    fs::permissions(locked, fs::perms::owner_all);
}

// The lines a run said on standard error, its counts of failed files, and
// its exit status: what a dry run must say and end with as the real run.
struct Outcome {
    int exit = -1;
    std::vector<std::string> refusals;  // every line but the count
    int failed = 0;                     // the count's number
};

Outcome OutcomeOf(const RunResult& r) {
    Outcome o;
    o.exit = r.exit;
    for (const std::string& line : r.errLines) {
        size_t at = line.find(" of the folder ");
        if (at == std::string::npos) {
            o.refusals.push_back(line);
            continue;
        }
        size_t digits = line.find_first_of("0123456789");
        if (digits != std::string::npos) o.failed = std::stoi(line.substr(digits));
    }
    return o;
}

// Empty when the dry run said and ended as the real run; else what differs.
std::string CompareDryRun(const std::vector<std::string>& command, const std::vector<std::string>& paths,
                          const std::vector<std::string>& env) {
    std::vector<std::string> dryArgs = command, realArgs = command;
    dryArgs.push_back("-n");
    dryArgs.insert(dryArgs.end(), paths.begin(), paths.end());
    realArgs.insert(realArgs.end(), paths.begin(), paths.end());
    RunResult dry = RunVelk(dryArgs, env);
    RunResult real = RunVelk(realArgs, env);
    const Outcome d = OutcomeOf(dry), r = OutcomeOf(real);
    std::string problems;
    if (d.exit != r.exit) problems += "exit statuses differ\n";
    if (d.refusals != r.refusals) problems += "refusals differ\n";
    if (d.failed != r.failed) problems += "counts differ\n";
    if (r.exit == 0) problems += "the real run did not fail\n";
    if (Has(dry.out, "dry run: ") || Has(dry.out, "sync: ")) problems += "the dry run printed a summary\n";
    if (!problems.empty())
        problems += "--- dry run " + Label(dryArgs) + "\n" + dry.Transcript() + "\n--- real run\n" + real.Transcript();
    return problems;
}

TEST_F(CliDestinations, ADryRunRefusesWhatTheRealRunRefuses) {
    // What a link to a system folder leads to: many entries, links among
    // them; the refusal names the one link and walks none of it.
    const std::string outside = local_.sub("outside");
    WriteFile(local_.sub("far/z.txt"), "far");
    for (int i = 0; i < 40; ++i) {
        WriteFile(outside + "/f" + std::to_string(i), "outside");
        fs::create_directory_symlink(local_.sub("far"), outside + "/l" + std::to_string(i));
    }
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::vector<std::string> paths;
        bool unprivileged;  // the unreadable file: read by root
        size_t errorLines;  // 0: not checked
        std::string errorHas = "";
    };
    const Case cases[] = {
        {"put -r, a link outside", {"put", "-r"}, {"L/link", "D:/in"}, false, 2, " leads outside the folder"},
        {"sync up, a link outside", {"sync"}, {"L/link", "D:/in"}, false, 2, " leads outside the folder"},
        {"get -r, a link outside the target", {"get", "-r"}, {"D:/src/tree", "L/target"}, false, 2,
         " leads outside the folder"},
        {"sync down, a link outside the target", {"sync"}, {"D:/src/tree", "L/target/tree"}, false, 2,
         " leads outside the folder"},
        {"put -r, a bad name", {"put", "-r"}, {"L/badname", "D:/in"}, false, 0},
        {"sync up, a bad name", {"sync"}, {"L/badname", "D:/in"}, false, 0},
        {"put -r, an unreadable file", {"put", "-r"}, {"L/unreadable", "D:/in"}, true, 0},
        // A server's name that would lead out of the local folder.
        {"get -r, a remote name no folder can hold", {"get", "-r"}, {"D:/odd/tree", "L/fetched"}, false, 1,
         "D:\\odd\\tree\\sub: the server lists an entry named \"..\\escaped\", which no folder can hold"},
        {"sync down, a remote name no folder can hold", {"sync"}, {"D:/odd/tree", "L/fetched"}, false, 1,
         "the server lists an entry named \"..\\escaped\""},
        {"sync up, an unreadable file", {"sync"}, {"L/unreadable", "D:/in"}, true, 0},
    };
    WriteFile(local_.sub("link/a.txt"), "a");
    fs::create_directory_symlink(outside, local_.sub("link/etc"));
    WriteFile(local_.sub("target/tree/x.txt"), "old");
    fs::create_directory_symlink(outside, local_.sub("target/tree/sub"));
    WriteFile(local_.sub("badname/a.txt"), "a");
    WriteFile(local_.sub("badname/tab\tname.txt"), "b");
    WriteFile(local_.sub("unreadable/a.txt"), "a");
    WriteFile(local_.sub("unreadable/secret.txt"), "s");
    fs::permissions(local_.sub("unreadable/secret.txt"), fs::perms::none);
    // A name velk-server lists as it is on its disk, and which a fetch
    // would take for "../escaped" below the local folder.
    WriteFile(disk() + "/odd/tree/a.txt", "a");
    WriteFile(disk() + "/odd/tree/sub/..\\escaped", "out");
    // The records go where nobody may write them too.
    fs::create_directories(state_.sub("velk"));
    for (const std::string& folder : {local_.path(), state_.path(), state_.sub("velk")})
        fs::permissions(folder, fs::perms::all);
    const std::vector<std::string> env = Env();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(disk() + "/in");
        const std::vector<std::string> paths = Expand(c.paths);
        if (c.unprivileged) {
            const int rc = velk_test::RunUnprivileged([&] {
                const std::string problems = CompareDryRun(c.command, paths, env);
                if (!problems.empty()) fprintf(stderr, "%s\n", problems.c_str());
                return problems.empty() ? 0 : 1;
            });
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(CompareDryRun(c.command, paths, env), "");
        }
        if (c.errorLines) {
            std::vector<std::string> args = c.command;
            args.insert(args.end(), paths.begin(), paths.end());
            RunResult r = RunVelk(args, env);
            EXPECT_EQ(r.errLines.size(), c.errorLines) << r.Transcript();
            EXPECT_TRUE(Has(r.err, c.errorHas)) << r.Transcript();
            EXPECT_FALSE(fs::exists(disk() + "/in/link")) << "nothing was sent";
        }
    }
    // Nothing came through the links, and nothing went where they lead.
    EXPECT_EQ(ReadFile(local_.sub("target/tree/x.txt")), "old");
    EXPECT_FALSE(fs::exists(outside + "/y.txt"));
    EXPECT_FALSE(fs::exists(local_.sub("fetched")));
    EXPECT_FALSE(fs::exists(local_.sub("escaped")));
}

// The dry run's counts are the real run's, file for file.
TEST_F(CliDestinations, ADryRunCountsWhatTheRealRunSends) {
    WriteFile(local_.sub("mixed/a.txt"), "a");
    WriteFile(local_.sub("mixed/sub/b.txt"), "bb");
    WriteFile(local_.sub("mixed/tab\tname.txt"), "c");
    const std::vector<std::string> env = Env();
    RunResult dry = RunVelk({"put", "-r", "-n", local_.sub("mixed"), "D:/in"}, env);
    EXPECT_EQ(dry.exit, 23) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would send " + local_.sub("mixed/a.txt") + " (1 B) to D:\\in\\mixed\\a.txt\n"))
        << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would send " + local_.sub("mixed/sub/b.txt") + " (2 B) to D:\\in\\mixed\\sub\\b.txt\n"))
        << dry.Transcript();
    EXPECT_TRUE(Has(dry.err, "velk: dry run: 1 file of the folder would fail; nothing was sent")) << dry.Transcript();
    EXPECT_FALSE(fs::exists(disk() + "/in"));
    RunResult real = RunVelk({"put", "-r", local_.sub("mixed"), "D:/in"}, env);
    EXPECT_EQ(real.exit, 23) << real.Transcript();
    EXPECT_TRUE(Has(real.err, "velk: 1 file of the folder failed")) << real.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/in/mixed/sub/b.txt"), "bb");
}

}  // namespace
