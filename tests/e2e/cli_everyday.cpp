// velk's everyday habits against the real server on loopback: several
// sources and remote patterns, streams on standard input and output, moves
// between folders, named servers of the configuration file, sync through
// a changed tree, dry runs, and failures said in the user's words.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"
#include "fixtures/FreePort.h"
#include "fixtures/Unprivileged.h"

namespace {

using namespace velk_cli_test;

// Joins the arguments with a space after each, for use in SCOPED_TRACE, so a failed check inside a
// case loop shows which command line it belongs to. An empty list gives an empty label.
std::string Label(const std::vector<std::string>& args) {
    std::string label;
    for (const std::string& a : args) label += a + " ";
    return label;
}

// The suite shares one server process, while gtest builds a new fixture object, and so a new
// local_, for each test. SetUp refills the server's disk before each test, so tests may delete and
// move its files freely. A test that needs other disks, or that kills its server, starts a server
// of its own.
class CliEveryday : public ::testing::Test {
protected:
    // Returns without a server when the binaries are absent; server_ then stays null, which SetUp
    // turns into a failure. Deleting that null pointer in TearDownTestSuite does nothing.
    static void SetUpTestSuite() {
        if (!velk_cli_test::HaveBinaries()) return;
        server_ = new velk_test::ServerProcess();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Runs before each test. The null check must come first, since disk() and Env() dereference
    // server_; a fatal failure here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "velk and velk-server must be part of this build";
        // Removes what is in the disk's folder and keeps the folder itself, because the running
        // server goes on serving that path.
        for (const auto& entry : fs::directory_iterator(disk())) fs::remove_all(entry.path());
        // The names are picked to tell patterns apart: a.txt and d1.txt differ in length before
        // the dot, b.log and c.log share an extension, and sub is a folder. A change here shifts
        // the expectations of the tests below.
        WriteFile(disk() + "/docs/a.txt", "alpha\n");
        WriteFile(disk() + "/docs/b.log", "bravo log\n");
        WriteFile(disk() + "/docs/c.log", "charlie log\n");
        WriteFile(disk() + "/docs/d1.txt", "d1\n");
        fs::create_directories(disk() + "/docs/sub");
        fs::create_directories(disk() + "/other");
    }
    // The host folder behind the server's disk D:, so D:/docs/a.txt on a command line is disk() +
    // "/docs/a.txt" here. Tests use it to prepare files and to check results without going through
    // velk.
    static std::string disk() { return server_->disk('D'); }
    // Built afresh at each call, so a test can take a copy and change a variable in it without
    // touching other runs.
    std::vector<std::string> Env() const { return velk_cli_test::ServerEnvironment(*server_, local_.path()); }
    // Runs velk against the shared server and waits for its result. Tests that need a changed
    // environment or another server call RunVelk directly.
    RunResult Velk(const std::vector<std::string>& args, const std::string& input = "") const {
        return RunVelk(args, Env(), input);
    }

    // Static because the suite hooks that create and delete it are static; a test may change the
    // files on its disk but must leave the process running for the next test.
    static velk_test::ServerProcess* server_;
    velk_test::TempDir local_;
};

velk_test::ServerProcess* CliEveryday::server_ = nullptr;

TEST_F(CliEveryday, RemotePatterns) {
    // One command line with its expected exit code and the texts that its output must and must not
    // contain.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> outHas;
        std::vector<std::string> outLacks;
        // Null when the case makes no claim about standard error.
        const char* errHas;
    };
    // The lacking names carry as much weight as the found ones: "?" stands for exactly one
    // character, so ?.txt takes a.txt and leaves d1.txt, and [!a]*.txt does the reverse. The s*
    // case expects the folder sub itself in the list. A pattern without a match is an error with
    // exit 1, for ls as well as for del and get.
    const Case cases[] = {
        {{"ls", "D:/docs/*.log"}, 0, {"b.log", "c.log"}, {"a.txt", "sub"}, nullptr},
        {{"ls", "D:/docs/?.txt"}, 0, {"a.txt"}, {"d1.txt", "b.log"}, nullptr},
        {{"ls", "D:/docs/[ab]*"}, 0, {"a.txt", "b.log"}, {"c.log"}, nullptr},
        {{"ls", "D:/docs/[!a]*.txt"}, 0, {"d1.txt"}, {"a.txt"}, nullptr},
        {{"ls", "D:/docs/s*"}, 0, {"folder", "sub"}, {"a.txt"}, nullptr},
        {{"ls", "D:/docs/*.zip"}, 1, {}, {}, "nothing matches"},
        {{"del", "D:/docs/*.zip"}, 1, {}, {}, "no file matches"},
        {{"get", "D:/docs/*.zip"}, 1, {}, {}, "no file matches"},
    };
    // The checks are EXPECT, so a failing case does not keep the later ones from running.
    for (const Case& c : cases) {
        SCOPED_TRACE(Label(c.args));
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        for (const std::string& part : c.outHas) EXPECT_TRUE(Has(r.out, part)) << r.Transcript();
        for (const std::string& part : c.outLacks) EXPECT_FALSE(Has(r.out, part)) << r.Transcript();
        if (c.errHas) {
            EXPECT_TRUE(Has(r.err, c.errHas)) << r.Transcript();
        }
    }
    // Nothing was deleted by the patterns that matched nothing.
    EXPECT_TRUE(fs::exists(disk() + "/docs/b.log"));
}

// A name that exists exactly is that name, before it is read as a
// pattern; "[[]" names a "[" when the plain name does not exist.
TEST_F(CliEveryday, ExactNamesBeforePatterns) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;  // in D:\x before the command
        int exit;
        std::vector<std::string> gone;   // of D:\x afterwards
        std::vector<std::string> kept;
        std::vector<std::string> outHas;
        std::vector<std::string> outLacks;
    };
    // With both files present, [x].txt deletes the file of that very name and leaves x.txt. With
    // x.txt alone, the same argument is read as a pattern, where [x] matches the letter x, and
    // deletes x.txt. In [[]x].txt the set [[] matches one "[" and the rest is literal, so it hits
    // [x].txt. The a* and f? cases hold "*" and "?" to the same rule.
    const Case cases[] = {
        {{"del", "D:/x/[x].txt"}, {"x.txt", "[x].txt"}, 0, {"[x].txt"}, {"x.txt"}, {}, {}},
        {{"del", "D:/x/[x].txt"}, {"x.txt"}, 0, {"x.txt"}, {}, {}, {}},
        {{"del", "D:/x/[[]x].txt"}, {"x.txt", "[x].txt"}, 0, {"[x].txt"}, {"x.txt"}, {}, {}},
        {{"del", "D:/x/a*"}, {"a*", "ab"}, 0, {"a*"}, {"ab"}, {}, {}},
        {{"ls", "D:/x/[x].txt"}, {"x.txt", "[x].txt"}, 0, {}, {"x.txt", "[x].txt"}, {"[x].txt"}, {" x.txt"}},
        {{"cp", "D:/x/[x].txt", "D:/other/"}, {"x.txt", "[x].txt"}, 0, {}, {"x.txt", "[x].txt"}, {}, {}},
        {{"mv", "D:/x/f?", "D:/other/"}, {"f?", "f1"}, 0, {"f?"}, {"f1"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Label(c.args));
        // Each case starts from its own names alone; a leftover x.txt would turn the case where
        // only the pattern can match into something else. The folder x is not made again here, so
        // WriteFile has to create it.
        fs::remove_all(disk() + "/x");
        fs::remove_all(disk() + "/other");
        fs::create_directories(disk() + "/other");
        for (const std::string& name : c.names) WriteFile(disk() + "/x/" + name, "content of " + name);
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(disk() + "/x/" + name)) << name;
        for (const std::string& name : c.kept) EXPECT_TRUE(fs::exists(disk() + "/x/" + name)) << name;
        for (const std::string& part : c.outHas) EXPECT_TRUE(Has(r.out, part)) << r.Transcript();
        for (const std::string& part : c.outLacks) EXPECT_FALSE(Has(r.out, part)) << r.Transcript();
    }
    // The copy took the exact name only.
    EXPECT_FALSE(fs::exists(disk() + "/other/x.txt"));
}

// The four commands form a chain: get leaves the server's files in place, cp fills other, mv then
// empties docs of its logs, and del clears the copies that cp made. The exit codes are asserted
// because a later step means nothing once an earlier one has failed.
TEST_F(CliEveryday, PatternsMoveFetchCopyAndDelete) {
    RunResult get = Velk({"get", "-q", "D:/docs/*.log", local_.path()});
    ASSERT_EQ(get.exit, 0) << get.Transcript();
    EXPECT_EQ(ReadFile(local_.sub("b.log")), "bravo log\n");
    EXPECT_EQ(ReadFile(local_.sub("c.log")), "charlie log\n");
    EXPECT_FALSE(fs::exists(local_.sub("a.txt")));

    RunResult cp = Velk({"cp", "-v", "D:/docs/*.log", "D:/other/"});
    ASSERT_EQ(cp.exit, 0) << cp.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/other/b.log"), "bravo log\n");
    EXPECT_EQ(cp.outLines.size(), 2u) << cp.Transcript();  // -v: a line per file

    // The target has no trailing slash, yet it is an existing folder, so the files go into it
    // under their own names, as in sub/c.log.
    RunResult mv = Velk({"mv", "D:/docs/*.log", "D:/docs/sub"});
    ASSERT_EQ(mv.exit, 0) << mv.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/docs/sub/c.log"), "charlie log\n");
    EXPECT_FALSE(fs::exists(disk() + "/docs/c.log"));

    RunResult del = Velk({"del", "-v", "D:/other/*.log"});
    ASSERT_EQ(del.exit, 0) << del.Transcript();
    EXPECT_FALSE(fs::exists(disk() + "/other/b.log"));
    // Server paths are reported with a drive and backslashes, although the command line used
    // forward slashes.
    EXPECT_TRUE(Has(del.out, "deleted D:\\other\\b.log")) << del.Transcript();
}

// Two of the four names can be deleted. missing.txt does not exist and sub is a folder, which del
// leaves in place, so two error lines are expected, and the exit code is the one for the missing
// name. d1.txt stands last to show that the run went on past both failures.
TEST_F(CliEveryday, DeleteGoesOnAfterAFailure) {
    RunResult r = Velk({"del", "D:/docs/a.txt", "D:/docs/missing.txt", "D:/docs/sub", "D:/docs/d1.txt"});
    EXPECT_EQ(r.exit, velk_cli::kExitNotFound) << r.Transcript();
    // Each failure said, and the names after it deleted all the same.
    EXPECT_EQ(r.errLines.size(), 2u) << r.Transcript();
    EXPECT_TRUE(Has(r.err, "missing.txt")) << r.Transcript();
    EXPECT_FALSE(fs::exists(disk() + "/docs/a.txt"));
    EXPECT_FALSE(fs::exists(disk() + "/docs/d1.txt"));
    EXPECT_TRUE(fs::is_directory(disk() + "/docs/sub"));
}

TEST_F(CliEveryday, SeveralSourcesUp) {
    WriteFile(local_.sub("one.txt"), "one");
    WriteFile(local_.sub("two.txt"), "two two");
    // With several sources the target is a folder, here written without a trailing slash; the next
    // put writes it with one, and both must work.
    RunResult r = Velk({"put", "-q", local_.sub("one.txt"), local_.sub("two.txt"), "D:/other"});
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/other/one.txt"), "one");
    EXPECT_EQ(ReadFile(disk() + "/other/two.txt"), "two two");

    // A missing source is said as such; the others still go.
    WriteFile(local_.sub("three.txt"), "3");
    RunResult partly = Velk({"put", "-q", local_.sub("nofile.txt"), local_.sub("three.txt"), "D:/other/"});
    // One failed source is enough for exit 1, even though three.txt arrived.
    EXPECT_EQ(partly.exit, 1) << partly.Transcript();
    EXPECT_TRUE(Has(partly.err, "nofile.txt: no such local file")) << partly.Transcript();
    // A missing local file must not be reported as trouble with the connection.
    EXPECT_FALSE(Has(partly.err, "connect failed")) << partly.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/other/three.txt"), "3");
}

TEST_F(CliEveryday, UnreadableLocalFile) {
    WriteFile(local_.sub("secret.txt"), "s");
    fs::permissions(local_.sub("secret.txt"), fs::perms::none);
    // Opens the folder to all users, so that the run as nobody can get into it. Otherwise the
    // folder, and not the file's own mode, could be what denies access.
    fs::permissions(local_.path(), fs::perms::all);
    std::vector<std::string> env = Env();
    std::string file = local_.sub("secret.txt");
    // Root reads every file: the check runs as nobody.
    int rc = velk_test::RunUnprivileged([&] {
        // The callback passes its verdict back as 0 or 1 and prints the transcript itself; the one
        // gtest check stands outside, on the returned code.
        RunResult r = RunVelk({"put", file, "D:/other/"}, env);
        bool ok = r.exit == 1 && Has(r.err, "cannot read the local file (Permission denied)");
        if (!ok) fprintf(stderr, "%s\n", r.Transcript().c_str());
        return ok ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(CliEveryday, StreamsThroughStandardInputAndOutput) {
    std::string bytes;
    // 300000 letters running from a to z and round again (index 26 is "a" once more). They hold no
    // line break, so the output comes back from the harness as one line.
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    std::string tmp = local_.sub("tmp");
    fs::create_directories(tmp);
    std::vector<std::string> env = Env();
    // Points velk's temporary files at an empty folder of the test's own, so that a forgotten one
    // shows up in the is_empty check below.
    velk_cli_test::SetEnv(env, "TMPDIR", tmp);
    RunResult put = RunVelk({"put", "-", "D:/other/stream.bin"}, env, bytes);
    ASSERT_EQ(put.exit, 0) << put.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/other/stream.bin"), bytes);
    // The summary is a message: standard output stays clean.
    EXPECT_EQ(put.out, "") << put.Transcript();

    RunResult get = RunVelk({"get", "D:/other/stream.bin", "-"}, env);
    ASSERT_EQ(get.exit, 0) << get.Transcript();
    EXPECT_EQ(get.out, bytes + "\n");  // the harness joins lines with "\n"
    EXPECT_TRUE(Has(get.err, "stream.bin")) << get.Transcript();
    EXPECT_FALSE(fs::exists(local_.sub("-")));

    // A failed get must leave standard output empty, or a program reading from the pipe would take
    // an error text for file content.
    RunResult missing = RunVelk({"get", "D:/other/none.bin", "-"}, env);
    EXPECT_EQ(missing.exit, velk_cli::kExitNotFound) << missing.Transcript();
    EXPECT_EQ(missing.out, "");
    // The spool is gone in every case.
    EXPECT_TRUE(fs::is_empty(tmp)) << "left in " << tmp;

    // A stream has no name of its own to use inside a folder, so a folder as target is a usage
    // error, exit 2.
    RunResult folder = RunVelk({"put", "-", "D:/other/"}, env, "x");
    EXPECT_EQ(folder.exit, 2) << folder.Transcript();
}

// The cases run in order on one disk with no reset between them. a.txt goes to other, from there
// to docs/sub/renamed.txt, and then sub moves as a whole, so the file ends up at
// other/sub/renamed.txt. Reordering the cases breaks them.
TEST_F(CliEveryday, MovesBetweenFolders) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        // Path below the disk that must not exist after the command; an empty string skips the
        // check. The same holds for the field there.
        std::string gone;
        std::string there;
    };
    const Case cases[] = {
        {{"mv", "D:/docs/a.txt", "D:/other/"}, 0, "/docs/a.txt", "/other/a.txt"},
        {{"mv", "D:/other/a.txt", "D:/docs/sub/renamed.txt"}, 0, "/other/a.txt", "/docs/sub/renamed.txt"},
        {{"mv", "D:/docs/sub", "D:/other"}, 0, "/docs/sub", "/other/sub/renamed.txt"},
        // Never replaces an entry.
        {{"mv", "D:/docs/b.log", "D:/docs/c.log"}, 1, "", "/docs/b.log"},
        {{"mv", "D:/docs/missing", "D:/other/"}, 4, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Label(c.args));
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        if (!c.gone.empty()) {
            EXPECT_FALSE(fs::exists(disk() + c.gone));
        }
        if (!c.there.empty()) {
            EXPECT_TRUE(fs::exists(disk() + c.there));
        }
    }
    // The refused move of b.log onto c.log must also have left the content of c.log alone.
    EXPECT_EQ(ReadFile(disk() + "/docs/c.log"), "charlie log\n");
    // velk-server moved it in one step: no copy-then-delete note.
    RunResult r = Velk({"mv", "D:/docs/d1.txt", "D:/other/"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_FALSE(Has(r.err, "copying")) << r.Transcript();
}

// Uses its own server with two writable disks, D: and E:, and F: given as read-only.
TEST_F(CliEveryday, MoveToAnotherDiskFallsBackToCopyThenDelete) {
    // The folders are declared before the server, so they are destroyed after it and exist as long
    // as it runs.
    velk_test::TempDir second, readOnly;
    velk_test::ServerOptions options;
    velk_test::TempDir first;
    options.disks = {{'D', first.path()}, {'E', second.path()}};
    options.extraArguments = {"--disk", "F:ro=" + readOnly.path()};
    velk_test::ServerProcess server(options);
    const std::vector<std::string> env = velk_cli_test::ServerEnvironment(server, local_.path());
    WriteFile(first.path() + "/f.txt", "move me");
    RunResult r = RunVelk({"mv", "D:/f.txt", "E:/"}, env);
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    // The user is told of the fallback, because a copy followed by a delete is not the single step
    // that a move within one disk is.
    EXPECT_TRUE(Has(r.err, "copying it, then deleting the original")) << r.Transcript();
    EXPECT_EQ(ReadFile(second.path() + "/f.txt"), "move me");
    EXPECT_FALSE(fs::exists(first.path() + "/f.txt"));
    // The target's name with .velk-moving added is the working name of a copy under way; a
    // finished move must not leave it behind.
    EXPECT_FALSE(fs::exists(second.path() + "/f.txt.velk-moving"));

    // A copy refused before it began leaves nothing, and says no more.
    WriteFile(first.path() + "/g/h.txt", "stay");
    // F: is read-only, so the copy of the folder g cannot even start; the original must stay
    // whole, and no partial copy may be announced.
    RunResult refused = RunVelk({"mv", "D:/g", "F:/"}, env);
    EXPECT_EQ(refused.exit, 1) << refused.Transcript();
    EXPECT_FALSE(Has(refused.err, "partial copy")) << refused.Transcript();
    EXPECT_EQ(ReadFile(first.path() + "/g/h.txt"), "stay");
    EXPECT_TRUE(fs::is_empty(readOnly.path()));
}

// A copy to another disk that fails half-way (a file the server cannot
// read) deletes nothing, says where its partial copy is, and the same mv
// run again starts over instead of moving into the leftover.
TEST_F(CliEveryday, AMoveToAnotherDiskThatFailsHalfWayNamesWhatItLeft) {
    // The server runs as nobody, so that an unreadable file stays unreadable.
    int rc = velk_test::RunUnprivileged([] {
        // All folders are made inside the callback, so they belong to the user the server runs as.
        // The state folder takes the place of the fixture's local_.
        velk_test::TempDir first, second, state;
        velk_test::ServerOptions options;
        options.disks = {{'D', first.path()}, {'E', second.path()}};
        velk_test::ServerProcess server(options);
        WriteFile(first.path() + "/mvt/a.txt", "a");
        WriteFile(first.path() + "/mvt/sub/b.txt", "b");
        WriteFile(first.path() + "/mvt/z.txt", "z");
        // One unreadable file among readable ones makes the copy of the tree fail after the source
        // folder itself was found and accepted.
        fs::permissions(first.path() + "/mvt/z.txt", fs::perms::none);
        const std::vector<std::string> env = velk_cli_test::ServerEnvironment(server, state.path());
        std::string failures;
        // Gathers failed checks as text instead of using EXPECT, since the outcome leaves the
        // callback as a return code. All checks still run, and the texts are printed together at
        // the end.
        auto expect = [&failures](bool ok, const std::string& what, const RunResult& r) {
            if (!ok) failures += what + "\n" + r.Transcript() + "\n";
        };
        RunResult failed = RunVelk({"mv", "D:/mvt", "E:/mvt"}, env);
        expect(failed.exit == 1, "exit 1", failed);
        expect(Has(failed.err, "a partial copy is left at E:\\mvt.velk-moving"), "the leftover named", failed);
        expect(fs::exists(first.path() + "/mvt/z.txt") && fs::exists(first.path() + "/mvt/sub/b.txt"),
               "the original untouched", failed);
        // The partial tree sits under the working name, so E:/mvt stays free, and its existence
        // can be taken to mean a complete move.
        expect(!fs::exists(second.path() + "/mvt"), "nothing under the target's name", failed);

        // Takes away the cause of the failure, so that the repeated command can read z.txt and
        // finish.
        fs::permissions(first.path() + "/mvt/z.txt", fs::perms::owner_read | fs::perms::owner_write);
        RunResult again = RunVelk({"mv", "D:/mvt", "E:/mvt"}, env);
        expect(again.exit == 0, "the repeat moves it", again);
        expect(Has(again.err, "removed E:\\mvt.velk-moving"), "the leftover removed", again);
        expect(ReadFile(second.path() + "/mvt/z.txt") == "z" && ReadFile(second.path() + "/mvt/sub/b.txt") == "b",
               "the whole tree at the target", again);
        // Had the first run left its part at E:/mvt, the repeat would have found a folder there
        // and moved the tree into it, giving mvt/mvt.
        expect(!fs::exists(second.path() + "/mvt/mvt") && !fs::exists(second.path() + "/mvt.velk-moving"),
               "no nested tree, no leftover", again);
        expect(!fs::exists(first.path() + "/mvt"), "the original gone", again);
        if (!failures.empty()) fprintf(stderr, "%s", failures.c_str());
        return failures.empty() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// A server killed while a file streams to velk is said as a server that
// went away, not as a port that is no velk server.
TEST_F(CliEveryday, AServerKilledMidTransferIsSaidAsGone) {
    // A server of this test's own, because it gets killed; the shared one must live on for the
    // other tests.
    velk_test::ServerProcess server;
    const std::string big = server.disk('D') + "/big.bin";
    WriteFile(big, "");
    // Grows the empty file to 256 MiB without writing its content, which keeps the setup quick and
    // still makes the transfer long enough to interrupt.
    fs::resize_file(big, uintmax_t{256} << 20);
    const std::string into = local_.sub("in");
    fs::create_directories(into);
    // StartVelk hands back the running process, where RunVelk would wait for its end; the test
    // needs its pid for the signals below.
    auto velk = velk_cli_test::StartVelk({"get", "-q", "D:/big.bin", into},
                                         velk_cli_test::ServerEnvironment(server, local_.path()));
    // Held still once its first bytes are written, so that the kill lands
    // in the middle of the stream whatever the machine's speed.
    bool started = false;
    // Polls until a file with content appears. With a sleep of at least 1 ms a round, it gives up
    // after 20 seconds or more.
    for (int i = 0; i < 20000 && !started; ++i) {
        // velk's own short-lived files come and go while the folder is read.
        std::error_code gone;
        for (const auto& entry : fs::directory_iterator(into, gone)) {
            // A file can vanish between the listing and the size query. The error code then takes
            // the place of an exception, and file_size returns the largest uintmax_t, which would
            // pass for a started transfer if "gone" were not tested as well.
            const uintmax_t size = entry.is_regular_file(gone) ? entry.file_size(gone) : 0;
            if (!gone && size > 0) started = true;
        }
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started);
    // The order matters: velk is stopped first so it cannot finish, then the server is killed and
    // its exit awaited, and only then does velk run on, to find its connection dead in mid-file.
    kill(velk->pid(), SIGSTOP);
    kill(server.process().pid(), SIGKILL);
    server.process().WaitForExit(10000);
    kill(velk->pid(), SIGCONT);
    RunResult r = velk_cli_test::Collect(*velk, 60000);
    EXPECT_EQ(r.exit, velk_cli::kExitNetwork) << r.Transcript();
    EXPECT_TRUE(Has(r.err, "did the server stop?")) << r.Transcript();
    EXPECT_FALSE(Has(r.err, "is that port a velk server")) << r.Transcript();
}

TEST_F(CliEveryday, NamedServers) {
    std::string config = local_.sub("config/velk/config");
    WriteFile(local_.sub("pw"), server_->password() + "\n");
    // [test] points at the shared server with its password in a file; [broken] points at port 1,
    // where a connection is expected to be refused.
    WriteFile(config, "# test servers\n[test]\nserver = " + server_->host() + "\nport = " +
                          std::to_string(server_->port()) + "\nuser = " + server_->user() +
                          "\npassword_file = " + local_.sub("pw") + "\n\n[broken]\nserver = 127.0.0.1\nport = 1\n");
    // Does not start from Env(), which already tells velk its server: here the address has to come
    // from the configuration file or the command line.
    std::vector<std::string> env = velk_cli_test::CleanEnvironment(local_.path());
    // velk looks for its file at velk/config below this folder, which is why the file was written
    // to config/velk/config.
    velk_cli_test::SetEnv(env, "XDG_CONFIG_HOME", local_.sub("config"));
    // A null outHas or errHas means that stream is not checked in that case.
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* outHas;
        const char* errHas;
    };
    // A server can be named with -r or as a prefix of the path, as in test:D:/docs. An unknown
    // name is a usage error, exit 2, while a known server that does not answer is a network
    // failure. In the last case just the host comes from [broken]; port, user and password file
    // are overridden, so the listing succeeds.
    const Case cases[] = {
        {{"-r", "test", "ls", "D:/docs"}, 0, "a.txt", nullptr},
        {{"ls", "test:D:/docs"}, 0, "a.txt", nullptr},
        {{"get", "-q", "test:D:/docs/a.txt", local_.sub("fetched.txt")}, 0, nullptr, nullptr},
        {{"-r", "nosuch", "ls", "D:/"}, 2, nullptr, "no server named \"nosuch\""},
        {{"-r", "broken", "ls", "D:/"}, velk_cli::kExitNetwork, nullptr, "nothing listens on 127.0.0.1:1"},
        // The command line wins over the named server.
        {{"-r", "broken", "-p", std::to_string(server_->port()), "-u", server_->user(), "--password-file",
          local_.sub("pw"), "ls", "D:/docs"},
         0, "a.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Label(c.args));
        RunResult r = RunVelk(c.args, env);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        if (c.outHas) {
            EXPECT_TRUE(Has(r.out, c.outHas)) << r.Transcript();
        }
        if (c.errHas) {
            EXPECT_TRUE(Has(r.err, c.errHas)) << r.Transcript();
        }
    }
    // Written by the third case above, whose own entry checks no more than the exit code.
    EXPECT_EQ(ReadFile(local_.sub("fetched.txt")), "alpha\n");

    // Replaces the whole file. The unknown key stands on its second line, hence the "config:2" in
    // the expected message.
    WriteFile(config, "[test]\ncolour = blue\n");
    RunResult bad = RunVelk({"-r", "test", "ls", "D:/"}, env);
    EXPECT_EQ(bad.exit, 2);
    EXPECT_TRUE(Has(bad.err, "config:2: unknown key \"colour\"")) << bad.Transcript();
}

// The tree below root as relative path to content.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : velk_cli_test::TreeContents(root)) files[path] = content;
    return files;
}

TEST_F(CliEveryday, SyncUpThroughAChangedTree) {
    std::string src = local_.sub("src");
    WriteFile(src + "/one.txt", "one");
    WriteFile(src + "/sub/two.txt", "two");
    WriteFile(src + "/sub/deep/three.txt", "three");
    // The target folder does not exist yet. The content of src goes straight into it, not into
    // mirror/src, which comparing the two trees shows.
    RunResult first = Velk({"sync", src, "D:/mirror"});
    ASSERT_EQ(first.exit, 0) << first.Transcript();
    EXPECT_TRUE(Has(first.out, "sent 3 files")) << first.Transcript();
    EXPECT_EQ(Tree(disk() + "/mirror"), Tree(src));

    // Unchanged: nothing moves.
    RunResult again = Velk({"sync", "-v", src, "D:/mirror"});
    ASSERT_EQ(again.exit, 0) << again.Transcript();
    EXPECT_TRUE(Has(again.out, "sent 0 files (0 B), 3 unchanged")) << again.Transcript();
    // With -v a sent file would get a line of its own starting with "send "; the summary says
    // "sent", so it does not trip this check.
    EXPECT_FALSE(Has(again.out, "send ")) << again.Transcript();

    // Changed, added and removed entries.
    WriteFile(src + "/one.txt", "one, longer now");
    WriteFile(src + "/sub/new.txt", "new");
    fs::remove_all(src + "/sub/deep");
    // The dry run comes first, while all the changes are still pending; the same command without
    // --dry-run follows and has to do what was announced.
    RunResult dry = Velk({"sync", "--delete", "--dry-run", src, "D:/mirror"});
    ASSERT_EQ(dry.exit, 0) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would send")) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would remove folder D:\\mirror\\sub\\deep")) << dry.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/mirror/one.txt"), "one");  // nothing done

    RunResult changed = Velk({"sync", "--delete", src, "D:/mirror"});
    ASSERT_EQ(changed.exit, 0) << changed.Transcript();
    // The two are one.txt, which changed, and sub/new.txt, which is new; sub/two.txt is the one
    // unchanged file, and sub/deep was removed.
    EXPECT_TRUE(Has(changed.out, "sent 2 files")) << changed.Transcript();
    EXPECT_TRUE(Has(changed.out, "1 unchanged")) << changed.Transcript();
    EXPECT_EQ(Tree(disk() + "/mirror"), Tree(src));
    EXPECT_FALSE(fs::exists(disk() + "/mirror/sub/deep"));

    // A file changed on the server is sent again, though the local one is not.
    WriteFile(disk() + "/mirror/sub/two.txt", "changed there");
    // Sync works one way: the source wins, even though the server's copy was written later.
    RunResult repair = Velk({"sync", src, "D:/mirror"});
    ASSERT_EQ(repair.exit, 0) << repair.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/mirror/sub/two.txt"), "two");
}

TEST_F(CliEveryday, SyncDownThroughAChangedTree) {
    WriteFile(disk() + "/tree/a.txt", "a");
    WriteFile(disk() + "/tree/x/b.txt", "bb");
    std::string dst = local_.sub("dst");
    RunResult first = Velk({"sync", "D:/tree", dst});
    ASSERT_EQ(first.exit, 0) << first.Transcript();
    EXPECT_EQ(Tree(dst), Tree(disk() + "/tree"));
    RunResult again = Velk({"sync", "D:/tree", dst});
    EXPECT_TRUE(Has(again.out, "fetched 0 files (0 B), 2 unchanged")) << again.Transcript();

    WriteFile(disk() + "/tree/a.txt", "a changed, longer");
    fs::remove_all(disk() + "/tree/x");
    // A file that the server does not have. Together with x/b.txt, whose source was just removed,
    // it is what --delete has to clear away for the trees to match again.
    WriteFile(local_.sub("dst/local-only.txt"), "mine");
    RunResult changed = Velk({"sync", "--delete", "-v", "D:/tree", dst});
    ASSERT_EQ(changed.exit, 0) << changed.Transcript();
    EXPECT_EQ(Tree(dst), Tree(disk() + "/tree"));
    EXPECT_TRUE(Has(changed.out, "delete " + dst + "/local-only.txt")) << changed.Transcript();

    // Both paths are local, so there is no server side to sync with: a usage error.
    RunResult usage = Velk({"sync", dst, local_.sub("other")});
    EXPECT_EQ(usage.exit, 2);
}

TEST_F(CliEveryday, DryRunOfTreeTransfers) {
    WriteFile(local_.sub("up/f.txt"), "f");
    RunResult put = Velk({"put", "-r", "--dry-run", local_.sub("up"), "D:/other"});
    ASSERT_EQ(put.exit, 0) << put.Transcript();
    EXPECT_TRUE(Has(put.out, "would send")) << put.Transcript();
    EXPECT_TRUE(Has(put.out, "D:\\other\\up\\f.txt")) << put.Transcript();
    EXPECT_FALSE(fs::exists(disk() + "/other/up"));

    RunResult get = Velk({"get", "-r", "--dry-run", "D:/docs", local_.sub("down")});
    ASSERT_EQ(get.exit, 0) << get.Transcript();
    EXPECT_TRUE(Has(get.out, "would fetch D:\\docs\\a.txt")) << get.Transcript();
    // The local target folder must not be made by a dry run either.
    EXPECT_FALSE(fs::exists(local_.sub("down")));
}

// A loopback port that takes connections and answers as some other
// server would (one line, then it closes).
class OtherServer {
public:
    // Binds and listens before the thread starts, so port() is valid and clients can connect as
    // soon as the constructor returns, even if the thread has not reached accept yet.
    OtherServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still 0, which lets the system choose a free one; getsockname below
        // reads back which it was.
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread uses this object's members, so the object must stay where it is until the
        // destructor has joined the thread.
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                // A failing accept is the way out of the loop when the destructor shuts the socket
                // down.
                if (c < 0) return;
                (void)!write(c, "HTTP/1.1 400 Bad Request\r\n\r\n", 28);
                // Closed without reading what the client sent, so velk sees a foreign answer and
                // then the end of the connection.
                close(c);
            }
        });
    }
    ~OtherServer() {
        // Set first, so a thread busy with a client leaves the loop afterwards. The shutdown then
        // wakes a thread waiting in accept, which on Linux a close alone would not do. The join
        // must come before the members go, as destroying a thread that is still joinable ends the
        // program.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(CliEveryday, FailuresInTheUsersWords) {
    OtherServer other;
    // Stands for an address where nobody listens, both as the server's port and as the proxy's; it
    // has to stay unused until the cases have run.
    int freePort = velk_test::PickFreePort();
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string errHas;
    };
    // A name under .invalid is reserved never to resolve, so the first case needs no network; it
    // exits with 1, while a refused or broken connection gives kExitNetwork. Mistyped commands and
    // a bare velk are usage errors, exit 2, but rm is recognised, answered with a hint at del, and
    // exits with 1. The bare velk has an empty trace label.
    const Case cases[] = {
        {{"-s", "no-such-host.invalid", "ls", "D:/"}, 1, "cannot find the server no-such-host.invalid"},
        // A port that broke the connection: said as such, a network failure.
        {{"-p", std::to_string(other.port()), "ls", "D:/"}, velk_cli::kExitNetwork, "is that port a velk server?"},
        {{"-p", std::to_string(freePort), "ls", "D:/"}, velk_cli::kExitNetwork,
         "nothing listens on 127.0.0.1:" + std::to_string(freePort)},
        {{"--proxy", "socks5://127.0.0.1:" + std::to_string(freePort), "ls", "D:/"}, velk_cli::kExitNetwork,
         "the proxy socks5://127.0.0.1:" + std::to_string(freePort) + " refused the connection"},
        {{"rm", "D:/docs/a.txt"}, 1, "delete files with velk del"},
        {{"lss", "D:/"}, 2, "\"lss\" is not a velk command; did you mean \"ls\"?"},
        {{"help", "nosuch"}, 2, "not a velk command"},
        {{}, 2, "velk help lists the commands"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Label(c.args));
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        EXPECT_TRUE(Has(r.err, c.errHas)) << r.Transcript();
        // Checked after each case and not just the ones about commands or deletion: neither of
        // these two wordings may show up beside the expected message.
        EXPECT_FALSE(Has(r.err, "A subcommand is required")) << r.Transcript();
        EXPECT_FALSE(Has(r.err, "delFile")) << r.Transcript();
    }
    // Help that was asked for goes to standard output with exit 0, unlike the hints above, which
    // are errors on standard error.
    RunResult help = Velk({"help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_TRUE(Has(help.out, "sync")) << help.Transcript();
    EXPECT_TRUE(Has(help.out, "shell")) << help.Transcript();
    RunResult helpPut = Velk({"help", "put"});
    EXPECT_TRUE(Has(helpPut.out, "--dry-run")) << helpPut.Transcript();
}

}  // namespace
