// The include and exclude rules of put -r, get -r and sync against the real
// server on loopback: hidden entries never move, whatever parts the tree is
// cut into; sync --delete leaves them where they are; a dry run shows the
// filtered plan; a filter file that cannot be read stops the command before
// anything moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;

// Every file below root, relative to it, '/' between names.
std::set<std::string> FilesBelow(const std::string& root) {
    std::set<std::string> files;
    // Iterating over a path that does not exist throws, so a target that was never made counts as
    // an empty set and the test fails with a readable difference. Folders are not listed: a test
    // that cares about an empty one has to ask fs::exists.
    if (!fs::is_directory(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).string());
    return files;
}

// The names, one a line; a tree that went wrong shows its start.
std::string Show(const std::set<std::string>& files) {
    std::string out;
    size_t shown = 0;
    // The count runs on past 40, so the last line gives the true total: 41 names print 40 lines
    // and "... 41 files in all". Two sets compared through Show are therefore compared name by
    // name only up to 40; expected trees should stay below that.
    for (const std::string& f : files)
        if (++shown <= 40) out += f + "\n";
    if (shown > 40) out += "... " + std::to_string(shown) + " files in all\n";
    return out;
}

// A tree whose hidden entries sit at the top, inside a folder that would
// otherwise go as one folder part, and as whole folders.
void MakeTree(const std::string& root) {
    // Ten files with ten different base names; the dry run test relies on that to tell them apart
    // without their folders. kRules hides five of them: a.log and docs/y.log by "*.log", both
    // files below cache by "cache/", and build/out.o by "/build".
    for (const char* f : {"a.txt", "a.log", "keep.log", "docs/x.txt", "docs/y.log", "cache/big.bin",
                          "cache/inner/z.txt", "build/out.o", "src/build/keep.o", "deep/er/est/n.txt"})
        WriteFile(root + "/" + f, std::string("content of ") + f);
}

// What kRules leaves of MakeTree. src/build/keep.o is here because the leading slash ties "/build"
// to the top of the tree, and keep.log because its include stands ahead of "*.log". A change to
// MakeTree or kRules needs a change here and in the "5 files" summaries of the dry run.
const std::set<std::string> kFiltered = {"a.txt", "keep.log", "docs/x.txt", "src/build/keep.o", "deep/er/est/n.txt"};

// Read through --exclude-from, where a plain line is an exclude and "+ " turns one line into an
// include. The two comment styles and the empty line are there to be skipped.
const char* const kRules =
    "# the logs, but one\n"
    "; and what is built\n"
    "+ keep.log\n"
    "\n"
    "*.log\n"
    "cache/\n"
    "/build\n";

// GoogleTest builds a new fixture for each test, so every test has its own server, disk and
// folders, and names such as "tree" or "into" can be used again.
class CliFilters : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test reaches server_
        // while it is still null.
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        server_ = std::make_unique<velk_test::ServerProcess>();
        WriteFile(local_.sub("rules"), kRules);
        WriteFile(local_.sub("text-only"), "*/\n*.txt\n");
    }
    // The local folder behind the server's D:, which lets a test prepare and inspect the remote
    // side without going through velk.
    std::string disk() const { return server_->disk('D'); }
    std::vector<std::string> Env() const { return ServerEnvironment(*server_, state_.path()); }
    RunResult Velk(const std::vector<std::string>& args) const { return RunVelk(args, Env()); }

    struct RuleSet {
        const char* name;
        std::vector<std::string> args;
        std::set<std::string> kept;
    };
    // The first two sets state the same rules, once as options and once as a file, and must leave
    // the same files. The third turns the choice round and keeps cache/inner/z.txt, so a check
    // that cache is absent holds only for sets whose kept equals kFiltered.
    std::vector<RuleSet> RuleSets() const {
        return {
            {"options", {"--include", "keep.log", "--exclude", "*.log", "--exclude", "cache/", "--exclude", "/build"},
             kFiltered},
            {"a file with comments", {"--exclude-from", local_.sub("rules")}, kFiltered},
            {"only one kind", {"--include-from", local_.sub("text-only"), "--exclude", "*"},
             {"a.txt", "docs/x.txt", "cache/inner/z.txt", "deep/er/est/n.txt"}},
        };
    }

    std::unique_ptr<velk_test::ServerProcess> server_;
    // Serves as HOME and XDG_STATE_HOME of each velk run, so the runs of one test share their
    // saved state but none with another test.
    velk_test::TempDir state_;
    velk_test::TempDir local_;
};

TEST_F(CliFilters, PutTreeSendsOnlyWhatTheRulesLeave) {
    MakeTree(local_.sub("tree"));
    int n = 0;
    for (const RuleSet& rules : RuleSets())
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string(rules.name) + ", -j " + jobs);
            // Three rule sets with two job counts make six runs, up0 to up5. Each has a target of
            // its own, so files left by one run cannot hide what the next one failed to send.
            const std::string to = "up" + std::to_string(n++);
            std::vector<std::string> args = {"put", "-r", "-j", jobs};
            args.insert(args.end(), rules.args.begin(), rules.args.end());
            args.insert(args.end(), {local_.sub("tree"), "D:/" + to});
            fs::create_directories(disk() + "/" + to);
            RunResult r = Velk(args);
            ASSERT_EQ(r.exit, 0) << r.Transcript();
            EXPECT_EQ(Show(FilesBelow(disk() + "/" + to + "/tree")), Show(rules.kept)) << r.Transcript();
            // The comparison above sees files only and would pass with an empty cache or build
            // folder at the target; these checks catch a hidden folder that was still created.
            if (rules.kept == kFiltered) {
                EXPECT_FALSE(fs::exists(disk() + "/" + to + "/tree/cache"));
                EXPECT_FALSE(fs::exists(disk() + "/" + to + "/tree/build"));
            }
        }
}

TEST_F(CliFilters, GetTreeFetchesOnlyWhatTheRulesLeave) {
    // Written straight to the server's disk, so a fault in put cannot disturb the test of get.
    MakeTree(disk() + "/src/tree");
    int n = 0;
    for (const RuleSet& rules : RuleSets())
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string(rules.name) + ", -j " + jobs);
            const std::string to = local_.sub("get" + std::to_string(n++));
            fs::create_directories(to);
            std::vector<std::string> args = {"get", "-r", "-j", jobs};
            args.insert(args.end(), rules.args.begin(), rules.args.end());
            args.insert(args.end(), {"D:/src/tree", to});
            RunResult r = Velk(args);
            ASSERT_EQ(r.exit, 0) << r.Transcript();
            EXPECT_EQ(Show(FilesBelow(to + "/tree")), Show(rules.kept)) << r.Transcript();
            if (rules.kept == kFiltered) {
                EXPECT_FALSE(fs::exists(to + "/tree/cache"));
                EXPECT_FALSE(fs::exists(to + "/tree/build"));
            }
        }
}

TEST_F(CliFilters, ADryRunShowsTheFilteredPlan) {
    MakeTree(local_.sub("tree"));
    MakeTree(disk() + "/src/tree");
    fs::create_directories(local_.sub("into"));
    // put and sync up can share D:/dry because neither may create it. The sync target names the
    // copy itself (into/t), while get places the tree under its own name (into/tree), hence the
    // two separate checks below.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* verb;
        const char* summary;
    } cases[] = {
        {"put -r", {"put", "-r", "-n", "--exclude-from", local_.sub("rules"), local_.sub("tree"), "D:/dry"},
         "would send ", "dry run: 5 files"},
        {"get -r", {"get", "-r", "-n", "--exclude-from", local_.sub("rules"), "D:/src/tree", local_.sub("into")},
         "would fetch ", "dry run: 5 files"},
        {"sync up", {"sync", "-n", "--exclude-from", local_.sub("rules"), local_.sub("tree"), "D:/dry"},
         "would send ", "dry run: would send 5 files"},
        {"sync down", {"sync", "-n", "--exclude-from", local_.sub("rules"), "D:/src/tree", local_.sub("into/t")},
         "would fetch ", "dry run: would fetch 5 files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Velk(c.args);
        ASSERT_EQ(r.exit, 0) << r.Transcript();
        std::set<std::string> named;
        for (const std::string& line : r.outLines) {
            if (line.rfind(c.verb, 0) != 0) continue;
            // Only the part before " to " is searched, so the target path cannot supply a match; a
            // line without " to " is searched whole, since substr with npos takes everything. The
            // separator in front makes the match start at a whole name, '/' for local paths and
            // '\' for remote ones.
            for (const char* f : {"a.txt", "a.log", "keep.log", "x.txt", "y.log", "big.bin", "z.txt", "out.o",
                                  "keep.o", "n.txt"})
                if (Has(line.substr(0, line.find(" to ")), std::string("/") + f) ||
                    Has(line.substr(0, line.find(" to ")), std::string("\\") + f))
                    named.insert(f);
        }
        EXPECT_EQ(Show(named), Show({"a.txt", "keep.log", "x.txt", "keep.o", "n.txt"})) << r.Transcript();
        EXPECT_TRUE(Has(r.out, c.summary)) << r.Transcript();
        EXPECT_FALSE(fs::exists(disk() + "/dry"));
        EXPECT_FALSE(fs::exists(local_.sub("into/tree")));
        EXPECT_FALSE(fs::exists(local_.sub("into/t")));
    }
}

// What is hidden at the target stays through --delete, and so does every
// folder that holds it; the rest the source lacks goes.
TEST_F(CliFilters, SyncDeleteLeavesWhatTheFilterHides) {
    const std::string src = local_.sub("src");
    for (const char* f : {"a.txt", "a.log", "docs/x.txt", "docs/y.log"}) WriteFile(src + "/" + f, f);
    // gone mixes a file to delete with a hidden one, so the folder has to stay; olddir holds
    // nothing hidden and goes as a whole; away loses z.txt but stays for the cache folder inside
    // it.
    for (const char* f : {"old.txt", "server.log", "gone/x.txt", "gone/only.log", "olddir/z.txt", "docs/there.log",
                          "cache/x.bin", "away/cache/y.bin", "away/z.txt"})
        WriteFile(disk() + "/m/" + f, f);

    // Has to come before the real runs, which delete the very entries this plan must name.
    RunResult dry = Velk({"sync", "--delete", "-n", "--exclude", "*.log", "--exclude", "cache/", src, "D:/m"});
    ASSERT_EQ(dry.exit, 0) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would delete D:\\m\\old.txt")) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would delete D:\\m\\gone\\x.txt")) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would remove folder D:\\m\\olddir")) << dry.Transcript();
    // Covers both directions at once: a.log must not be offered for sending, nor server.log for
    // deletion.
    EXPECT_FALSE(Has(dry.out, ".log")) << dry.Transcript();
    EXPECT_FALSE(Has(dry.out, "remove folder D:\\m\\gone")) << dry.Transcript();
    EXPECT_FALSE(Has(dry.out, "cache")) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would delete D:\\m\\away\\z.txt")) << dry.Transcript();

    // The second pass starts from what the first one left, so it also shows that a repeated sync
    // changes nothing.
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        RunResult r = Velk({"sync", "--delete", "-j", jobs, "--exclude", "*.log", "--exclude", "cache/", src, "D:/m"});
        ASSERT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_EQ(Show(FilesBelow(disk() + "/m")), Show({"a.txt", "docs/x.txt", "docs/there.log", "server.log",
                                                        "gone/only.log", "cache/x.bin", "away/cache/y.bin"}))
            << r.Transcript();
    }

    // The other way: the local target's hidden files stay.
    for (const char* f : {"a.txt", "a.log", "docs/x.txt", "docs/y.log"}) WriteFile(disk() + "/t/" + f, f);
    const std::string dst = local_.sub("dst");
    for (const char* f : {"stale.txt", "local.log", "keepdir/mine.log", "keepdir/gone.txt", "olddir/z.txt",
                          "away/cache/y.bin"})
        WriteFile(dst + "/" + f, f);
    RunResult down = Velk({"sync", "--delete", "--exclude", "*.log", "--exclude", "cache/", "D:/t", dst});
    ASSERT_EQ(down.exit, 0) << down.Transcript();
    EXPECT_EQ(Show(FilesBelow(dst)), Show({"a.txt", "docs/x.txt", "local.log", "keepdir/mine.log", "away/cache/y.bin"}))
        << down.Transcript();
}

// A hidden folder is not walked: a link out of the tree inside it refuses
// nothing, and a folder that cannot be read fails nothing.
TEST_F(CliFilters, AHiddenFolderIsNotWalked) {
    const std::string tree = local_.sub("tree");
    WriteFile(tree + "/a.txt", "a");
    fs::create_directories(tree + "/private");
    fs::create_directory_symlink("/etc", tree + "/private/etc");
    fs::create_directories(disk() + "/up");
    // The control run: without a filter the link to /etc makes put fail. Only that gives the
    // success of the filtered run below its meaning.
    RunResult refused = Velk({"put", "-r", tree, "D:/up"});
    EXPECT_EQ(refused.exit, 1) << refused.Transcript();
    RunResult r = Velk({"put", "-r", "--exclude", "/private/", tree, "D:/up"});
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_FALSE(Has(r.err, "leads outside")) << r.Transcript();
    EXPECT_EQ(Show(FilesBelow(disk() + "/up/tree")), Show({"a.txt"})) << r.Transcript();
}

TEST_F(CliFilters, AFilterFileThatCannotBeReadStopsBeforeAnythingMoves) {
    MakeTree(local_.sub("tree"));
    MakeTree(disk() + "/src/tree");
    fs::create_directories(local_.sub("into"));
    // A path that does not exist, and a folder: Linux lets a folder be opened for reading and
    // reports the error only on the read, so the two can fail at different steps.
    for (const std::string& bad : {local_.sub("no-such-rules"), local_.path()}) {
        // untouched is where the tree would appear if the command went ahead. As nothing may be
        // created, the same targets serve both bad paths.
        struct Case {
            const char* name;
            std::vector<std::string> args;
            std::string untouched;
        } cases[] = {
            {"put -r", {"put", "-r", "--exclude-from", bad, local_.sub("tree"), "D:/"}, disk() + "/tree"},
            {"get -r", {"get", "-r", "--include-from", bad, "D:/src/tree", local_.sub("into")}, local_.sub("into/tree")},
            {"sync up", {"sync", "--exclude", "*.log", "--exclude-from", bad, local_.sub("tree"), "D:/s"}, disk() + "/s"},
            {"sync down", {"sync", "--exclude-from", bad, "D:/src/tree", local_.sub("into/s")}, local_.sub("into/s")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + bad);
            RunResult r = Velk(c.args);
            EXPECT_EQ(r.exit, 2) << r.Transcript();
            EXPECT_TRUE(Has(r.err, bad + ": cannot read the filter file (")) << r.Transcript();
            EXPECT_TRUE(Has(r.err, "nothing was moved")) << r.Transcript();
            EXPECT_FALSE(fs::exists(c.untouched)) << r.Transcript();
        }
    }
}

TEST_F(CliFilters, FiltersWithoutATreeAreAMistake) {
    // Both sources exist, so the commands cannot fail for want of a file; what is left to object
    // to is the filter without -r.
    WriteFile(local_.sub("a.txt"), "a");
    WriteFile(disk() + "/a.txt", "a");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"put", "--exclude", "*.txt", local_.sub("a.txt"), "D:/b.txt"},
          std::vector<std::string>{"get", "--exclude", "*.txt", "D:/a.txt", local_.sub("b.txt")}}) {
        RunResult r = Velk(args);
        EXPECT_EQ(r.exit, 2) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "they need -r")) << r.Transcript();
        EXPECT_FALSE(fs::exists(disk() + "/b.txt"));
        EXPECT_FALSE(fs::exists(local_.sub("b.txt")));
    }
}

// The shell takes the same options for its put -r, get -r and sync.
TEST_F(CliFilters, TheShellFilters) {
    MakeTree(local_.sub("tree"));
    MakeTree(disk() + "/src/tree");
    fs::create_directories(local_.sub("into"));
    std::vector<std::string> env = Env();
    SetEnv(env, "TERM", "dumb");
    const std::string rules = " --exclude-from " + local_.sub("rules") + " ";
    // Each step waits for a prompt that appears after the one before it matched, so a command is
    // typed only when the previous one has finished. "\r" is the Enter key.
    std::vector<TerminalInput> steps = {
        {"velk D:\\> ", "put -r -q" + rules + local_.sub("tree") + " D:/\r"},
        {"velk D:\\> ", "get -r -q" + rules + "D:/src/tree " + local_.sub("into") + "\r"},
        {"velk D:\\> ", "sync -q --exclude *.txt " + local_.sub("tree") + " D:/mirror\r"},
        {"velk D:\\> ", "exit\r"},
    };
    RunResult r = RunVelkInTerminalSteps({"shell"}, env, steps);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(Show(FilesBelow(disk() + "/tree")), Show(kFiltered)) << r.out;
    EXPECT_EQ(Show(FilesBelow(local_.sub("into/tree"))), Show(kFiltered)) << r.out;
    // "*.txt" has no slash and applies at every depth: of the ten files four end in .txt, which
    // leaves these six. sync puts them directly into mirror, without a tree folder between.
    EXPECT_EQ(Show(FilesBelow(disk() + "/mirror")),
              Show({"a.log", "keep.log", "docs/y.log", "cache/big.bin", "build/out.o", "src/build/keep.o"}))
        << r.out;
}

// A filter file is a local file, on every tree command of the shell.
TEST_F(CliFilters, TheShellCompletesAFilterFileLocally) {
    MakeTree(disk() + "/src/tree");
    fs::create_directories(local_.sub("into"));
    std::vector<std::string> env = Env();
    SetEnv(env, "TERM", "dumb");
    // lcd makes the folder with "rules" the local one, and the server's disk holds only src, so
    // Tab can complete "ru" only from the local side. If it does not, "rules " never shows, the
    // remaining steps are not typed, and the run is killed at its time limit with exit 128 + 9 =
    // 137.
    std::vector<TerminalInput> steps = {
        {"velk D:\\> ", "lcd " + local_.path() + "\r"},
        {"velk D:\\> ", "get -r -q --exclude-from ru\t"},
        {"rules ", "D:/src/tree into\r"},
        {"velk D:\\> ", "exit\r"},
    };
    RunResult r = RunVelkInTerminalSteps({"shell"}, env, steps);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(Show(FilesBelow(local_.sub("into/tree"))), Show(kFiltered)) << r.out;
}

}  // namespace
