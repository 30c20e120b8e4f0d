// velk's walk of a remote tree: with the server's tree listing, and against
// a server that refuses it (an older one), which is listed folder by folder
// to the same plan.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "e2e/server_client.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/TempDir.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;

// Passes every request to the real server, but answers the tree listing
// as a server without it does; counts what was asked.
struct OlderServer {
    explicit OlderServer(const velk_test::ServerProcess& real)
        : peer({[this, &real](velk_test::PeerConnection& c) {
              server_test::Wire wire(real.host(), real.port());
              // The login goes along; its answer comes with the first request's.
              ASSERT_TRUE(wire.SendFrame(c.ReadFrame()));
              for (;;) {
                  std::wstring request;
                  try {
                      request = c.ReadFrame(20000);
                  } catch (const velk_test::PeerError&) {
                      return;  // velk is done
                  }
                  if (request.find(L"cmdType=\"24\"") != std::wstring::npos) {
                      ++treeListings;
                      c.WriteFrame(L"ERROR,unknown command type 24");
                      continue;
                  }
                  if (request.find(L"cmdType=\"2\"") != std::wstring::npos) ++folderListings;
                  ASSERT_TRUE(wire.SendFrame(request));
                  c.WriteFrame(wire.ReceiveFrame(20).value_or(L"ERROR,the server did not answer"));
              }
          }}) {}
    std::atomic<int> treeListings{0};
    std::atomic<int> folderListings{0};
    velk_test::ScriptedPeer peer;
};

class CliTreeWalk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        server_ = std::make_unique<velk_test::ServerProcess>();
        const std::string top = server_->disk() + "/tree";
        for (const char* file : {"a.txt", "b & c.txt", "x/one", "x/y/two", "x/y/z/three", "x0/four", ".hidden"})
            velk_test::WriteFile(top + "/" + file, std::string(file));
        fs::create_directories(top + "/x/empty");
        fs::create_directories(top + "/w");
    }
    RunResult DryRun(uint16_t port) {
        std::vector<std::string> env = ServerEnvironment(*server_, local_.path());
        SetEnv(env, "VELK_PORT", std::to_string(port));
        return RunVelk({"get", "-r", "--dry-run", "D:/tree", local_.sub("down")}, env);
    }
    velk_test::TempDir local_;
    std::unique_ptr<velk_test::ServerProcess> server_;
};

TEST_F(CliTreeWalk, AServerWithoutTheTreeListingGivesTheSamePlan) {
    const RunResult direct = DryRun(server_->port());
    ASSERT_EQ(direct.exit, 0) << direct.Transcript();
    for (const char* file : {"a.txt", "b & c.txt", "x\\one", "x\\y\\two", "x\\y\\z\\three", "x0\\four", ".hidden"})
        EXPECT_NE(direct.out.find(std::string("would fetch D:\\tree\\") + file + " ("), std::string::npos)
            << file << "\n" << direct.out;

    OlderServer older(*server_);
    // The scripted peer serves one connection after another, so velk gets
    // one CPU: its folder-by-folder walk then stays on its own connection.
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const RunResult walked = DryRun(older.peer.port());
    ::sched_setaffinity(0, sizeof all, &all);
    ASSERT_EQ(walked.exit, 0) << walked.Transcript();
    EXPECT_EQ(walked.out, direct.out);
    EXPECT_TRUE(older.peer.Wait());
    EXPECT_EQ(older.treeListings.load(), 1);
    // Every folder listed once: the top, w, x, x/empty, x/y, x/y/z, x0.
    EXPECT_EQ(older.folderListings.load(), 7);
}

TEST_F(CliTreeWalk, AFolderThatIsNotThereIsNamedEitherWay) {
    OlderServer older(*server_);
    for (const uint16_t port : {server_->port(), older.peer.port()}) {
        std::vector<std::string> env = ServerEnvironment(*server_, local_.path());
        SetEnv(env, "VELK_PORT", std::to_string(port));
        const RunResult r = RunVelk({"get", "-r", "--dry-run", "D:/nothing", local_.sub("down")}, env);
        EXPECT_NE(r.exit, 0) << r.Transcript();
        EXPECT_NE(r.err.find("nothing"), std::string::npos) << r.Transcript();
    }
}

}  // namespace
