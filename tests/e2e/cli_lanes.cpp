// Trees over several lanes against the real server: a server whose
// connection limit is below -j takes what it allows, and every file still
// arrives on the lanes it took.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

}  // namespace
