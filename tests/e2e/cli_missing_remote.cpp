// Exit statuses a script meets for a remote name that is not there, against
// the real server on loopback: a missing file, folder or disk is 4 (not the
// generic 1) for every command that names one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"

namespace {

using namespace velk_cli_test;

TEST(CliMissingRemote, AMissingFileFolderOrDiskExitsWithFour) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    WatchProgress() = false;
    velk_test::ServerProcess server;
    velk_test::TempDir state, local;
    velk_test::WriteFile(server.disk('D') + "/here.txt", "x");
    const std::vector<std::string> env = ServerEnvironment(server, state.path());
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"mv", "D:/none.txt", "D:/other.txt"}, "D:\\none.txt: no such remote file or folder"},
        {{"mv", "D:/none/a.txt", "D:/b.txt"}, "no such file or folder"},
        {{"ls", "Q:/"}, "there is no disk Q:"},
        {{"get", "Q:/a.txt", local.path()}, "there is no disk Q:"},
        {{"get", "-r", "Q:/tree", local.path()}, "there is no disk Q:"},
        {{"del", "Q:/a.txt"}, "there is no disk Q:"},
        {{"ls", "D:/none"}, "no such file or folder"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = RunVelk(c.args, env);
        EXPECT_EQ(r.exit, velk_cli::kExitNotFound) << r.Transcript();
        EXPECT_TRUE(Has(r.err, c.says)) << r.Transcript();
    }
}

}  // namespace
