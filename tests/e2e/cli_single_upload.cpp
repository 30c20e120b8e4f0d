// velk put of a file that the server takes with its announcement, against
// the real server: a cut or a Ctrl-C in the middle of its bytes leaves no
// piece under the file's name, and the same command again stores it whole,
// without claiming a resume it did not make.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli_harness.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "protocol/DataProtocol.h"

namespace {

namespace fs = std::filesystem;
using velk_cli_test::Has;
using velk_cli_test::RunResult;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::WriteFile;

// Each stop comes within the file's bytes: a cut of the connection, or a
// Ctrl-C (what the relay already took may still arrive). The file is never
// anything but whole under its name.
TEST(CliSingleUpload, AStopInTheBytesLeavesNoPieceAndTheSameCommandSendsItWhole) {
    ASSERT_TRUE(velk_cli_test::HaveBinaries()) << "velk and velk-server must be part of this build";
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl-C" : "a cut");
        velk_test::ServerProcess server;
        velk_test::TempDir state, local;
        const std::string disk = server.disk('D');
        const std::string bytes = PatternBytes(static_cast<size_t>(VELK::kEagerBytes), 8);
        WriteFile(local.sub("f.bin"), bytes);
        std::vector<std::string> env = velk_cli_test::ServerEnvironment(server, state.path());
        {
            // A quarter of the file a second: the stop comes within its bytes.
            velk_cli_test::SlowSocks5Relay relay(256 * 1024);
            if (!interrupt) relay.CutAfter(300 * 1024);
            std::vector<std::string> slow = env;
            velk_cli_test::SetEnv(slow, "VELK_PROXY", relay.url());
            auto child = velk_cli_test::StartVelk({"--progress", "put", local.sub("f.bin"), "D:/f.bin"}, slow);
            if (interrupt) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (relay.relayed() < 300 * 1024 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_GE(relay.relayed(), 300 * 1024) << child->Transcript();
                kill(child->pid(), SIGINT);
            }
            RunResult stopped = velk_cli_test::Collect(*child, 60000);
            if (interrupt) {
                ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
            } else {
                ASSERT_TRUE(relay.cut()) << "the connection was not cut";
                ASSERT_NE(stopped.exit, 0) << stopped.Transcript();
                EXPECT_TRUE(Has(stopped.err, "run the same command again")) << stopped.err;
            }
        }
        if (fs::exists(disk + "/f.bin")) {
            EXPECT_TRUE(ReadFile(disk + "/f.bin") == bytes) << "a piece under its name";
        }

        RunResult again = velk_cli_test::RunVelk({"--progress", "put", local.sub("f.bin"), "D:/f.bin"}, env);
        ASSERT_EQ(again.exit, 0) << again.Transcript();
        EXPECT_TRUE(ReadFile(disk + "/f.bin") == bytes);
        EXPECT_FALSE(Has(again.err, "resuming at")) << again.err;
        for (const auto& e : fs::directory_iterator(disk))
            EXPECT_NE(e.path().filename().string().rfind(".velk-", 0), 0u) << e.path();
    }
}

}  // namespace
