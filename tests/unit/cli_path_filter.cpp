// The include and exclude rules of the tree commands, as rsync reads them:
// a table of rules x entries, and the filter files with their comments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filters/PathFilter.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"
#include "fixtures/Unprivileged.h"

namespace {

using velk_cli::PathFilter;
using velk_cli::WildMatch;

// Checks path rules at three levels: one pattern against one text, an ordered rule list against
// single paths, and rule lists against rsync itself. Rules enter a PathFilter through Add or
// AddFile, and Hides then answers for one path at a time, from that path and a folder flag. A
// caller that walks a tree must therefore skip what lies below a hidden folder by itself, as the
// walk in the last test does. The tables are checked with EXPECT, so a wrong row does not keep the
// later rows from running.
struct WildCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(CliPathFilter, WildcardsStopAtSlashesUnlessDoubled) {
    const WildCase cases[] = {
        {"*.log", "a.log", true},
        {"*.log", "a/b.log", false},
        {"**.log", "a/b.log", true},
        {"a/**", "a/b/c", true},
        {"a/**/c", "a/b/x/c", true},
        {"a/**/c", "a/c", false},  // "**" between slashes needs a folder
        {"a*", "a", true},
        {"a*", "ab/c", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a?b", "a/b", false},
        {"??", "\xC3\xA9x", true},  // '?' takes a whole UTF-8 character
        {"[ab].c", "a.c", true},
        {"[ab].c", "c.c", false},
        {"[!ab].c", "c.c", true},
        {"[^ab].c", "a.c", false},
        {"[a-c]x", "bx", true},
        {"[[:digit:]]*", "7up", true},
        {"[[:digit:]]*", "up7", false},
        {"[]]", "]", true},
        {"a[/]b", "a/b", false},  // no class holds '/'
        {"[ab", "[ab", true},     // an unclosed '[' is itself
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // bounded backtracking
        {"**/*/**/*/**x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w", false},
    };
    for (const WildCase& c : cases)
        EXPECT_EQ(WildMatch(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// The path is relative to the top of the tree, with no slash at either end. Whether it is a folder
// is told apart from the text, because a rule such as "cache/" gives different answers for a
// folder and a file of the same name.
struct Entry {
    const char* path;
    bool folder;
    bool hidden;
};

// Each entry is judged by its own path and not by its parents: under "- *.log" the entry "x.log/a"
// is expected to stay, although a walk would have dropped the folder x.log before reaching it.
struct RuleCase {
    const char* name;
    std::vector<std::string> rules;  // "+ pattern" or "- pattern", in order
    std::vector<Entry> entries;
};

TEST(CliPathFilter, FirstMatchingRuleDecides) {
    const RuleCase cases[] = {
        {"a name alone matches at any depth",
         {"- *.log"},
         {{"a.log", false, true}, {"x/y/a.log", false, true}, {"a.txt", false, false}, {"x.log/a", false, false}}},
        {"a leading slash anchors to the top",
         {"- /build"},
         {{"build", true, true}, {"build", false, true}, {"src/build", true, false}}},
        {"a trailing slash matches folders only",
         {"- cache/"},
         {{"cache", true, true}, {"a/cache", true, true}, {"cache", false, false}}},
        {"a slash inside matches the end of the path",
         {"- doc/*.html"},
         {{"doc/a.html", false, true}, {"x/doc/a.html", false, true}, {"doc/sub/a.html", false, false},
          {"xdoc/a.html", false, false}}},
        {"anchored with a slash inside",
         {"- /doc/*.html"},
         {{"doc/a.html", false, true}, {"x/doc/a.html", false, false}}},
        {"** crosses folders",
         {"- /src/**/*.o"},
         {{"src/a/b/c.o", false, true}, {"src/c.o", false, false}, {"lib/src/a/c.o", false, false}}},
        {"a leading **/ also matches at the top, unless anchored",
         {"- **/c", "- /**/d"},
         {{"c", true, true}, {"a/c", false, true}, {"a/b/c", true, true}, {"d", true, false}, {"a/d", true, true}}},
        {"** alone in a name matches the whole path",
         {"- **tmp"},
         {{"a/b/tmp", false, true}, {"a/btmp", false, true}, {"tmp/a", false, false}}},
        {"classes and ?",
         {"- [0-9]?.dat"},
         {{"1a.dat", false, true}, {"a1.dat", false, false}, {"x/22.dat", false, true}}},
        {"include before exclude keeps what it names",
         {"+ keep.log", "- *.log"},
         {{"keep.log", false, false}, {"a/keep.log", false, false}, {"other.log", false, true}}},
        {"exclude before include: the exclude wins",
         {"- *.log", "+ keep.log"},
         {{"keep.log", false, true}}},
        {"only one kind of file, every folder walked",
         {"+ */", "+ *.c", "- *"},
         {{"src", true, false}, {"src/a.c", false, false}, {"src/a.h", false, true}, {"README", false, true}}},
        {"no rule matches: the entry goes",
         {"- *.o"},
         {{"a.c", false, false}, {"dir", true, false}}},
        {"dir/*** names the folder and all it holds",
         {"+ /keep/***", "- *"},
         {{"keep", true, false}, {"keep/a/b.txt", false, false}, {"other", true, true}, {"keep", false, true}}},
        {"**/dir/*** at any depth, the top too",
         {"- **/tmp/***"},
         {{"tmp", true, true}, {"a/tmp", true, true}, {"a/tmp/x", false, true}, {"tmpx", true, false}}},
        {"names that begin with a dot are names like any other",
         {"- .*"},
         {{".git", true, true}, {"a/.env", false, true}, {"a.b", false, false}}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        PathFilter filter;
        // The sign picks the kind and substr(2) drops the sign and its blank, so "- /build"
        // becomes an Exclude of "/build" with its anchor kept. A rule string must hold at least
        // those two characters, or substr throws.
        for (const std::string& r : c.rules)
            filter.Add(r[0] == '+' ? PathFilter::Kind::Include : PathFilter::Kind::Exclude, r.substr(2));
        for (const Entry& e : c.entries)
            EXPECT_EQ(filter.Hides(e.path, e.folder), e.hidden) << e.path << (e.folder ? "/" : "");
    }
}

// A sign inside the pattern outweighs the kind passed to Add: the first rule ends up an include
// and the second an exclude, each the reverse of its argument.
TEST(CliPathFilter, PlusAndMinusPrefixesChooseTheKind) {
    PathFilter filter;
    filter.Add(PathFilter::Kind::Exclude, "+ *.c");
    filter.Add(PathFilter::Kind::Include, "- *.o");
    // This last rule hides what is left, which shows that the first one was read as an include:
    // had "+ *.c" been taken as literal pattern text, a.c would have fallen through to here and
    // been hidden.
    filter.Add(PathFilter::Kind::Exclude, "*");
    EXPECT_FALSE(filter.Hides("a.c", false));
    EXPECT_TRUE(filter.Hides("a.o", false));
    EXPECT_TRUE(filter.Hides("a.h", false));
}

// A lone "/" has no name to compare once its slash is read as a marker, so like the empty pattern
// it must leave the list empty and hide nothing.
TEST(CliPathFilter, EmptyPatternsAreNoRules) {
    PathFilter filter;
    filter.Add(PathFilter::Kind::Exclude, "");
    filter.Add(PathFilter::Kind::Exclude, "/");
    EXPECT_TRUE(filter.empty());
    EXPECT_FALSE(filter.Hides("a", false));
}

// The match recurses at each star: a pattern longer than any path is
// refused rather than run deep.
TEST(CliPathFilter, APatternLongerThanAnyPathIsRefused) {
    // Grows by two bytes a turn until it is past the limit: with the 4096 bytes named in the
    // reason below, it stops at 4098.
    std::string stars;
    while (stars.size() <= PathFilter::kMaxPattern) stars += "a*";
    PathFilter filter;
    EXPECT_FALSE(filter.Add(PathFilter::Kind::Exclude, stars));
    EXPECT_TRUE(filter.empty());
    // The limit itself is still allowed, so a pattern cut to exactly kMaxPattern bytes goes in.
    EXPECT_TRUE(filter.Add(PathFilter::Kind::Exclude, stars.substr(0, PathFilter::kMaxPattern)));
    // Each "a*" needs an a of its own and the text has 200 of them, far fewer than the pattern
    // asks for. The answer is no, and it has to come without trying every split.
    EXPECT_FALSE(filter.Hides(std::string(200, 'a') + "b", false));

    velk_test::TempDir dir;
    std::ofstream(dir.sub("rules")) << "# fine\n*.log\n" << stars << "\n";
    std::string reason;
    PathFilter fromFile;
    EXPECT_FALSE(fromFile.AddFile(PathFilter::Kind::Exclude, dir.sub("rules"), reason));
    EXPECT_EQ(reason, "line 3 is longer than any path (4096 bytes)");
}

TEST(CliPathFilter, AFilterFileSkipsCommentsAndBlankLines) {
    velk_test::TempDir dir;
    const std::string path = dir.sub("rules");
    // The file is read as a list of excludes, yet "+ keep.log" turns into an include and wins
    // because it stands before "*.log". The "\r" after "*~" must be dropped, or a.txt~ would not
    // match. A '#' starts a comment even with no blank after it.
    std::ofstream(path) << "# editor leftovers\n; and logs\n\n   \n*~\r\n+ keep.log\n*.log\n#not a rule\n";
    PathFilter filter;
    std::string reason;
    ASSERT_TRUE(filter.AddFile(PathFilter::Kind::Exclude, path, reason)) << reason;
    // The two paths spelled like comment lines would come out hidden if those lines had been taken
    // as patterns.
    struct {
        const char* path;
        bool hidden;
    } cases[] = {{"a.txt~", true}, {"keep.log", false}, {"x.log", true}, {"#not a rule", false}, {"; and logs", false},
                 {"a.txt", false}};
    for (const auto& c : cases) EXPECT_EQ(filter.Hides(c.path, false), c.hidden) << c.path;
}

TEST(CliPathFilter, AFileThatCannotBeReadSaysWhy) {
    velk_test::TempDir dir;
    // The reasons are the system's own texts for ENOENT and EISDIR. On Linux a folder can be
    // opened for reading and fails at the read, so a check of the open alone would miss the second
    // case.
    struct {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"missing", dir.sub("none"), "No such file or directory"},
        {"a folder", dir.path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathFilter filter;
        std::string reason;
        EXPECT_FALSE(filter.AddFile(PathFilter::Kind::Exclude, c.path, reason));
        EXPECT_EQ(reason, c.reason);
    }
    // Access checks apply to another user than root.
    const std::string locked = dir.sub("locked");
    std::ofstream(locked) << "*.log\n";
    chmod(locked.c_str(), 0);
    // Others must be able to pass through the folder. Otherwise the refusal could come from the
    // folder instead of the file, with the same "Permission denied", and the file's mode would go
    // untested.
    chmod(dir.path().c_str(), 0755);
    // Both checks are folded into one number, 0 when AddFile failed for the expected reason and 1
    // otherwise. AddFile stands left of && so that reason is filled before it is compared.
    int outcome = velk_test::RunUnprivileged([&locked] {
        PathFilter filter;
        std::string reason;
        return !filter.AddFile(PathFilter::Kind::Exclude, locked, reason) && reason == "Permission denied" ? 0 : 1;
    });
    EXPECT_EQ(outcome, 0) << "a file of mode 0000 read by nobody";
}

// /dev/zero gives bytes without end and without a line break, so a reader that waits for the end
// of a line or of the file would never return. AddFile has to give up by itself.
TEST(CliPathFilter, AnEndlessFileIsRefused) {
    PathFilter filter;
    std::string reason;
    EXPECT_FALSE(filter.AddFile(PathFilter::Kind::Exclude, "/dev/zero", reason));
    EXPECT_NE(reason.find("no list of patterns"), std::string::npos) << reason;
}

// The rules are rsync's: where rsync is installed, its dry run of a tree
// keeps the same entries as a walk that asks the filter.
TEST(CliPathFilter, KeepsWhatRsyncKeeps) {
    namespace fs = std::filesystem;
    velk_test::TempDir dir;
    const std::string src = dir.sub("src");
    // The names a, b and c come back as folders at several depths, and a/c is a file, so that
    // anchored, unanchored and folder-only rules give different answers on this one tree.
    for (const char* f : {"a/b/c/f.txt", "a/b/g.log", "a/b/c/k.c", "a/c", "b/a/h.o", "c/x.d/i", ".h/a/j", "a.txt",
                          "b.log", "[x]", "Q1.dat", "x/c/m"})
        velk_test::WriteFile(src + "/" + f, f);
    // With "+ a/", "+ a/b/", "+ a/b/g.log", "- *" only a/, a/b/ and a/b/g.log remain: the top b
    // matches no include and goes with all below it. With "+ *.log", "- a/" the file a/b/g.log is
    // lost although a rule includes it, because a is not entered.
    const std::vector<std::vector<std::string>> ruleLists = {
        {"*.log"}, {"a/"}, {"/a"}, {"a"}, {"b/a"}, {"/b/a"}, {"**/a"}, {"a/**"}, {"/a/**/f.txt"}, {"a/**/c"},
        {"*/b"}, {"**"}, {"[ab]"}, {"[!a]*"}, {"?"}, {"??.dat"}, {"[[:upper:]]*"}, {"c/***"}, {"/c/***"},
        {".*"}, {"\\[x]"}, {"x.d/"}, {"**.txt"}, {"*/*/"}, {"a/b/"}, {"**/b/"}, {"/*/"}, {"a*/b"}, {"**c"},
        {"*.[ch]"}, {"/a/b/c/*.c"}, {"**/c/***"}, {"**/c"}, {"/**/c/"}, {"c/**"},
        {"+ */", "+ *.txt", "- *"}, {"+ a/", "+ a/b/", "+ a/b/g.log", "- *"}, {"+ *.log", "- a/"},
        {"- a/", "+ *.log"}, {"+ /a/***", "- *"}, {"+ **/c/", "- c"}, {"+ f.txt", "- *.txt"},
        {"+ **/c/***", "- *"}, {"+ /x/c/***", "- *"},
    };
    for (const std::vector<std::string>& rules : ruleLists) {
        std::string shown;
        for (const std::string& r : rules) shown += " " + r;
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"-rn", "--out-format=%n"};
        for (const std::string& r : rules) args.push_back("--exclude=" + r);
        // The slash at the end makes rsync copy what is in the folder, so the names it prints
        // start below src, as those of the walk do. The target does not exist and a dry run does
        // not create it, so every kept entry counts as one to send.
        args.push_back(src + "/");
        args.push_back(dir.sub("dst") + "/");
        std::unique_ptr<velk_test::ChildProcess> rsync;
        try {
            rsync = std::make_unique<velk_test::ChildProcess>("rsync", args);
        } catch (const std::runtime_error& e) {
            // FAIL returns from the test, so without rsync the comparison is reported as failed
            // and not passed over.
            FAIL() << "rsync cannot be run here (" << e.what() << "); ./dev.sh installs it";
        }
        ASSERT_EQ(rsync->WaitForExit(30000), 0) << rsync->Transcript();
        rsync->WaitForLine("\x01", 5000);  // the output's end
        std::vector<std::string> kept;
        for (const std::string& line : rsync->OutputLines())
            if (line != "./") kept.push_back(line);

        PathFilter filter;
        for (const std::string& r : rules) filter.Add(PathFilter::Kind::Exclude, r);
        std::vector<std::string> walked;
        // A std::function, because the lambda calls itself by name.
        std::function<void(const std::string&)> walk = [&](const std::string& relative) {
            for (const auto& e : fs::directory_iterator(relative.empty() ? src : src + "/" + relative)) {
                const std::string name = e.path().filename().string();
                const std::string child = relative.empty() ? name : relative + "/" + name;
                const bool folder = e.is_directory();
                // Leaves out the folder's contents along with the folder, since Hides would not
                // hide them by their own paths.
                if (filter.Hides(child, folder)) continue;
                walked.push_back(child + (folder ? "/" : ""));
                if (folder) walk(child);
            }
        };
        walk("");
        // Neither the iterator's order nor rsync's matters here, so both lists are put in byte
        // order before they are compared.
        std::sort(kept.begin(), kept.end());
        std::sort(walked.begin(), walked.end());
        EXPECT_EQ(walked, kept);
    }
}

}  // namespace
