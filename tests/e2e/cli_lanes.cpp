// Trees over several lanes against the real server: a server whose
// connection limit is below -j takes what it allows, and every file still
// arrives on the lanes it took; a tree cut for a long link resumes by the
// cut it was recorded with, over a short one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;

// folders x files small files, in folders of their own.
void MakeTree(const std::string& root, int folders, int files) {
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < files; ++i)
            WriteFile(root + "/d" + std::to_string(f) + "/f" + std::to_string(i) + ".txt",
                      "folder " + std::to_string(f) + " file " + std::to_string(i) + std::string(f * 97 + i, 'x'));
}

TEST(CliLanes, LanesPastTheServersAddressLimitAreGivenUpAndEveryFileArrives) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    velk_test::ServerOptions options;
    options.extraArguments = {"--max-connections-per-address", "3"};
    velk_test::ServerProcess server(options);
    velk_test::TempDir state, local;
    const std::vector<std::string> env = ServerEnvironment(server, state.path());
    MakeTree(local.sub("tree"), 12, 5);
    const std::string limit = "the server allows 3 connections from this address";

    RunResult up = RunVelk({"put", "-r", "-j", "8", local.sub("tree"), "D:/"}, env);
    ASSERT_EQ(up.exit, 0) << up.Transcript();
    EXPECT_TRUE(Has(up.err, limit + "; going on with the lanes it took")) << up.err;
    EXPECT_TRUE(Has(up.out, "put -r tree: 60 files, ")) << up.out;
    EXPECT_EQ(TreeContents(server.disk('D') + "/tree"), TreeContents(local.sub("tree")));

    std::filesystem::create_directories(local.sub("back"));
    RunResult down = RunVelk({"get", "-r", "-j", "8", "D:/tree", local.sub("back")}, env);
    ASSERT_EQ(down.exit, 0) << down.Transcript();
    EXPECT_TRUE(Has(down.out, "get -r tree: 60 files, ")) << down.out;
    EXPECT_EQ(TreeContents(local.sub("back/tree")), TreeContents(local.sub("tree")));
}

// The parts a resume record lists.
int RecordedParts(const std::string& folder) {
    int parts = 0;
    if (!std::filesystem::is_directory(folder)) return -1;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("part ", 0) == 0) ++parts;
    }
    return parts;
}

// Waits (bounded) until a progress line (on standard error, with
// --progress) counts at least files finished ("tree: ... 3/40 files").
bool WaitForFiles(velk_test::ChildProcess& child, int files, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : child.ErrorLines()) {
            const size_t slash = line.rfind('/');
            const size_t start = slash == std::string::npos ? slash : line.rfind(' ', slash);
            if (start == std::string::npos || line.size() < 6 || line.compare(line.size() - 6, 6, " files") != 0)
                continue;
            if (std::atoi(line.substr(start + 1, slash - start - 1).c_str()) >= files) return true;
        }
        if (!child.Running()) return false;
        child.WaitForLine("\x01", 50);
    }
    return false;
}

// Runs move over a long link (2 ms a chunk each way unless told, 512 KiB/s),
// stops it with Ctrl-C once two files are done, reads how many parts its
// record holds, and resumes it over the short link.
void StopOnALongLinkThenResume(const std::vector<std::string>& move, const std::vector<std::string>& env,
                               const std::string& records, int& parts, RunResult& resumed,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(2)) {
    SlowSocks5Relay relay(512 << 10);
    relay.DelayEachChunk(delay);
    std::vector<std::string> slow = env;
    SetEnv(slow, "VELK_PROXY", relay.url());
    std::vector<std::string> watched = move;
    watched.insert(watched.begin(), "--progress");
    auto child = StartVelk(watched, slow);
    ASSERT_TRUE(WaitForFiles(*child, 2, 60000)) << child->Transcript();
    kill(child->pid(), SIGINT);
    RunResult stopped = Collect(*child, 30000);
    ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
    parts = RecordedParts(records);

    std::vector<std::string> again = move;
    again.insert(again.begin() + 2, "--resume");
    resumed = RunVelk(again, env);
    ASSERT_EQ(resumed.exit, 0) << resumed.Transcript();
}

// Four folders of two folders of five files: at -j 2 a short link cuts it
// into the eight small folders (a part is a quarter of a lane's share), a
// long link into the four large ones (a lane's share each).
TEST(CliLanes, ATreeCutForALongLinkResumesByItsRecordedCutOverAShortOne) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "put -r" : "get -r");
        velk_test::ServerProcess server;
        velk_test::TempDir state, local;
        const std::vector<std::string> env = ServerEnvironment(server, state.path());
        const std::string tree = upload ? local.sub("tree") : server.disk('D') + "/tree";
        for (const char* top : {"a", "b", "c", "d"})
            for (const char* inner : {"x", "y"})
                for (int i = 0; i < 5; ++i)
                    WriteFile(tree + "/" + top + "/" + inner + "/f" + std::to_string(i),
                              std::string(64 * 1024, static_cast<char>('a' + i)) + top + inner);
        fs::create_directories(local.sub("into"));
        const std::string arrived = upload ? server.disk('D') + "/tree" : local.sub("into/tree");
        const std::string verb = upload ? "put" : "get";

        // Some seconds for the 2.5 MiB over the long link, so that the stop
        // lands in the middle.
        const std::vector<std::string> move =
            upload ? std::vector<std::string>{"put", "-r", "-j", "2", tree, "D:/"}
                   : std::vector<std::string>{"get", "-r", "-j", "2", "D:/tree", local.sub("into")};
        int parts = 0;
        RunResult resumed;
        StopOnALongLinkThenResume(move, env, state.sub("velk"), parts, resumed);
        if (HasFatalFailure()) return;
        EXPECT_EQ(parts, 4);
        EXPECT_TRUE(Has(resumed.out, verb + " -r tree: 40 files, ")) << resumed.out;
        EXPECT_TRUE(Has(resumed.out, "were already there")) << resumed.out;
        EXPECT_EQ(TreeContents(arrived), TreeContents(tree));

        // A fresh run over the short link cuts it small.
        const std::vector<std::string> fresh =
            upload ? std::vector<std::string>{"put", "-r", "-j", "2", tree, "D:/again"}
                   : std::vector<std::string>{"get", "-r", "-j", "2", "D:/tree", local.sub("again")};
        if (!upload) fs::create_directories(local.sub("again"));
        RunResult short_ = RunVelk(fresh, env);
        ASSERT_EQ(short_.exit, 0) << short_.Transcript();
        EXPECT_EQ(TreeContents(upload ? server.disk('D') + "/again/tree" : local.sub("again/tree")),
                  TreeContents(tree));
    }
}

// Over a long link at the default -j a small tree goes as one part, either
// way: its one stream costs less than the lanes' set-up (an upload's only
// from a round trip of 20 ms: 12 ms a chunk each way).
TEST(CliLanes, ASmallTreeMovedOverALongLinkGoesAsOneStream) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "put -r" : "get -r");
        velk_test::ServerProcess server;
        velk_test::TempDir state, local;
        const std::vector<std::string> env = ServerEnvironment(server, state.path());
        const std::string tree = upload ? local.sub("tree") : server.disk('D') + "/tree";
        for (const char* top : {"a", "b", "c", "d"})
            for (int i = 0; i < 10; ++i)
                WriteFile(tree + "/" + top + "/f" + std::to_string(i),
                          std::string(64 * 1024, static_cast<char>('a' + i)));
        fs::create_directories(local.sub("into"));
        const std::string arrived = upload ? server.disk('D') + "/tree" : local.sub("into/tree");
        const std::vector<std::string> move =
            upload ? std::vector<std::string>{"put", "-r", tree, "D:/"}
                   : std::vector<std::string>{"get", "-r", "D:/tree", local.sub("into")};

        // An upload goes as one stream only from a round trip of 20 ms.
        const std::chrono::milliseconds delay(upload ? 12 : 2);
        int parts = 0;
        RunResult resumed;
        StopOnALongLinkThenResume(move, env, state.sub("velk"), parts, resumed, delay);
        if (HasFatalFailure()) return;
        // The default -j, yet the whole tree as one part.
        EXPECT_EQ(parts, 1);
        EXPECT_TRUE(Has(resumed.out, std::string(upload ? "put" : "get") + " -r tree: 40 files, ")) << resumed.out;
        EXPECT_EQ(TreeContents(arrived), TreeContents(tree));
    }
}

// Over a long link a default get -r of a tree with too many files for one
// stream goes over two lanes to each command connection, so that a part
// starts while the one before it on that connection still moves: two
// tasks of one client object at once. Every file arrives, and the server's
// limit of 16 connections from one address is never met.
TEST(CliLanes, LanesThatShareTheirCommandConnectionsFetchEveryFile) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    velk_test::ServerProcess server;
    velk_test::TempDir state, local;
    const std::vector<std::string> env = ServerEnvironment(server, state.path());
    // 40 folder parts, 4,000 files: one stream would pay from a 40 ms round trip.
    MakeTree(server.disk('D') + "/tree", 40, 100);
    SlowSocks5Relay relay(int64_t{256} << 20);
    relay.DelayEachChunk(std::chrono::milliseconds(2));
    std::vector<std::string> slow = env;
    SetEnv(slow, "VELK_PROXY", relay.url());
    fs::create_directories(local.sub("into"));
    RunResult got = RunVelk({"get", "-r", "D:/tree", local.sub("into")}, slow);
    ASSERT_EQ(got.exit, 0) << got.Transcript();
    EXPECT_FALSE(Has(got.err, "connections from this address")) << got.err;
    EXPECT_EQ(TreeContents(local.sub("into/tree")), TreeContents(server.disk('D') + "/tree"));
}

}  // namespace
