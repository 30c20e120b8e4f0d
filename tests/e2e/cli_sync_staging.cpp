// sync down --delete into a folder that holds the staging files of an
// earlier, unfinished download, against the real server on loopback: the
// staging file of a file the server has is the download's (it is resumed or
// replaced, then renamed), never a removal that fails; one of a file the
// server no longer has is removed like any other leftover.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;

TEST(CliSyncStaging, DeleteLeavesAStagedDownloadToTheDownload) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    WatchProgress() = false;
    velk_test::ServerProcess server;
    velk_test::TempDir state, local;
    const std::string data = velk_test::PatternBytes(300000, 3);
    velk_test::WriteFile(server.disk('D') + "/t/a.bin", data);
    velk_test::WriteFile(server.disk('D') + "/t/sub/b.bin", data + "b");
    const std::string target = local.sub("t");
    velk_test::WriteFile(target + "/.velk-part.a.bin", "");
    velk_test::WriteFile(target + "/sub/.velk-part.b.bin", "");
    velk_test::WriteFile(target + "/.velk-part.gone.bin", "x");
    const std::vector<std::string> env = ServerEnvironment(server, state.path());
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "real run");
        std::vector<std::string> args = {"sync", "-v", "--delete", "D:/t", target};
        if (dryRun) args.insert(args.begin() + 1, "-n");
        RunResult r = RunVelk(args, env);
        EXPECT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_FALSE(Has(r.err, "cannot remove")) << r.Transcript();
        EXPECT_FALSE(Has(r.out, ".velk-part.a.bin")) << r.Transcript();
        EXPECT_FALSE(Has(r.out, ".velk-part.b.bin")) << r.Transcript();
        EXPECT_TRUE(Has(r.out, ".velk-part.gone.bin")) << r.Transcript();
    }
    EXPECT_EQ(velk_test::ReadFile(target + "/a.bin"), data);
    EXPECT_EQ(velk_test::ReadFile(target + "/sub/b.bin"), data + "b");
    for (const char* gone : {"/.velk-part.a.bin", "/sub/.velk-part.b.bin", "/.velk-part.gone.bin"})
        EXPECT_FALSE(fs::exists(target + gone)) << gone;
}

}  // namespace
