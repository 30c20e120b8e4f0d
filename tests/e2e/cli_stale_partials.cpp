// What an unfinished transfer left, continued only for the same version of
// the file, against the real server on loopback, so that a file changed at
// the same size never becomes a mix of two versions: get -r and sync into a
// folder that holds a partial download (in place with its resume trailer,
// or staged beside an older copy) resume it only while it is younger than
// the remote file's last change; put -r resumes the server's partial only
// for the same local tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "protocol/ResumeTrailer.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;

void SetModified(const std::string& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What the library leaves of a download cut after held bytes of content.
std::string PartialOf(const std::string& content, size_t held) {
    std::string partial = content.substr(0, held) + std::string(content.size() - held, '\0');
    unsigned char trailer[VELK::kTrailerSize];
    EXPECT_TRUE(VELK::EncodeTrailer(static_cast<int64_t>(content.size()), static_cast<int64_t>(held), trailer));
    return partial + std::string(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

TEST(CliStalePartials, APartialOfAnOlderVersionStartsFromZero) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    WatchProgress() = false;
    const size_t size = 3 * 716800 + 5;
    const std::string before = velk_test::PatternBytes(size, 1), now = velk_test::PatternBytes(size, 2);
    const time_t hourAgo = std::time(nullptr) - 3600, dayAgo = hourAgo - 86400;
    struct Case {
        const char* name;
        const char* command;
        bool staged;        // beside an older local copy, else in place
        bool remoteNewer;   // the server's file changed after the partial was written
    };
    const Case cases[] = {
        {"in place, server changed since", "get", false, true},
        {"staged, server changed since", "get", true, true},
        {"in place, server unchanged", "get", false, false},
        {"staged, server unchanged", "get", true, false},
        {"sync, in place, server changed since", "sync", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velk_test::ServerProcess server;
        velk_test::TempDir state, local;
        const std::string remote = server.disk('D') + "/t/f.bin";
        // Unchanged: the partial holds the first bytes of what the server has.
        velk_test::WriteFile(remote, c.remoteNewer ? now : before);
        const std::string target = local.sub("t");
        const std::string partialPath = target + (c.staged ? "/.velk-part.f.bin" : "/f.bin");
        if (c.staged) velk_test::WriteFile(target + "/f.bin", "an older copy");
        velk_test::WriteFile(partialPath, PartialOf(before, 716800));
        SetModified(partialPath, c.remoteNewer ? dayAgo : hourAgo);
        SetModified(remote, c.remoteNewer ? hourAgo : dayAgo);

        // get -r goes into the folder named, sync onto it.
        const bool get = std::string(c.command) == "get";
        std::vector<std::string> args = get ? std::vector<std::string>{"get", "-r", "D:/t", local.path()}
                                            : std::vector<std::string>{"sync", "D:/t", target};
        RunResult r = RunVelk(args, ServerEnvironment(server, state.path()));
        EXPECT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_EQ(velk_test::ReadFile(target + "/f.bin") == (c.remoteNewer ? now : before), true)
            << "the file is not the server's";
        EXPECT_EQ(Has(r.err, "the unfinished download there is of another remote file"), c.remoteNewer)
            << r.Transcript();
        EXPECT_FALSE(fs::exists(target + "/.velk-part.f.bin"));
    }
}

TEST(CliStalePartials, TheServersPartialOfAChangedLocalFileIsNotContinued) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    WatchProgress() = false;
    const size_t size = 24 * 716800;
    struct Case {
        const char* name;
        bool sync;    // else put -r
        bool change;  // the big file changes at the same size after the cut
    };
    for (const Case& c : {Case{"put -r, changed at the same size", false, true}, Case{"put -r, unchanged", false, false},
                          Case{"sync, changed at the same size", true, true}}) {
        SCOPED_TRACE(c.name);
        const bool change = c.change;
        velk_test::ServerProcess server;
        velk_test::TempDir state, local;
        const std::string source = local.sub("t");
        const std::string first = velk_test::PatternBytes(size, 5), second = velk_test::PatternBytes(size, 6);
        velk_test::WriteFile(source + "/big.bin", first);
        velk_test::WriteFile(source + "/small.txt", "small\n");
        std::vector<std::string> env = ServerEnvironment(server, state.path());
        const std::vector<std::string> put = c.sync ? std::vector<std::string>{"sync", source, "D:/t"}
                                                    : std::vector<std::string>{"put", "-r", source, "D:/"};

        // Cut once the server holds a part of the big file.
        {
            SlowSocks5Relay relay(2 << 20);
            std::vector<std::string> slow = env;
            SetEnv(slow, "VELK_PROXY", relay.url());
            auto child = StartVelk(put, slow);
            const std::string partial = server.disk('D') + "/t/.velk-partial.big.bin";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::error_code error;
            while (std::chrono::steady_clock::now() < end &&
                   !(fs::exists(partial, error) && relay.relayed() > static_cast<int64_t>(size / 4)))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(child->pid(), SIGINT);
            RunResult stopped = Collect(*child, 30000);
            ASSERT_EQ(stopped.exit, 130) << stopped.Transcript();
            ASSERT_TRUE(fs::exists(partial)) << "the server holds no part";
        }
        if (change) {
            velk_test::WriteFile(source + "/big.bin", second);
            SetModified(source + "/big.bin", std::time(nullptr) + 5);
        }
        RunResult r = RunVelk(put, env);
        ASSERT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_TRUE(velk_test::ReadFile(server.disk('D') + "/t/big.bin") == (change ? second : first))
            << "the server's file is not the local one";
        // What the server held was taken up only for the same tree: the
        // repeat sends the big file from 0 or from where it stopped.
        const std::string log = server.Transcript();
        const size_t cut = log.find("interrupted; holding ");
        ASSERT_NE(cut, std::string::npos) << log;
        const size_t sent = log.find("received D:\\t\\big.bin", cut);
        ASSERT_NE(sent, std::string::npos) << log;
        const std::string line = log.substr(sent, log.find('\n', sent) - sent);
        EXPECT_EQ(Has(line, "from 0)"), change) << line;
    }
}

}  // namespace
