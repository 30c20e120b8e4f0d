// velk --bwlimit against the real server on loopback: the rate's texts,
// transfers both ways that take at least the time the rate implies (one
// lane and four: the limit is the process's), whole data, the user's own
// proxy behind the limit, and the relay's port, which takes nobody
// without this run's login.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fixtures/Digest.h"
#include "fixtures/FreePort.h"
#include "settings/RateText.h"

namespace {

using namespace velk_cli_test;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1048576;

void WriteRandomFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CliBwlimitRate, TextsByRclonesRules) {
    const struct {
        const char* text;
        double bytesPerSecond;
    } cases[] = {
        {"500k", 500 * 1024.0},
        {"500K", 500 * 1024.0},
        {"10M", 10 * kMiB},
        {"1.5MiB/s", 1.5 * kMiB},
        {"2048", 2 * kMiB},
        {"2048B", 2048},
        {"1g", 1024 * kMiB},
        {"3KiB", 3 * 1024.0},
        {"1T/s", kMiB * kMiB},
        {"0", 0},
        {"off", 0},
        {"OFF", 0},
        {".5M", 0.5 * kMiB},
        {"1024b/s", 1024},
    };
    for (const auto& c : cases) {
        const velk_cli::RateResult r = velk_cli::ParseRate(c.text);
        EXPECT_TRUE(r.ok) << c.text << ": " << r.error;
        EXPECT_DOUBLE_EQ(r.bytesPerSecond, c.bytesPerSecond) << c.text;
    }
}

// What a person may type wrongly, and the words that tell them why.
const struct {
    const char* text;
    const char* says;
} kBadRates[] = {
    {"", "give a rate such as 500K"},
    {"fast", "give a rate such as 500K"},
    {"-1M", "give a rate such as 500K"},
    {"1.2.3M", "unknown unit"},
    {"10MB", "units are 1024-based: write 10M or 10MiB"},
    {"5kb/s", "units are 1024-based: write 5K or 5KiB"},
    {"10X", "unknown unit"},
    {"10 M", "unknown unit"},
    {"1e6", "unknown unit"},
    {"10Mbit", "unknown unit"},
    {"0.5", "the smallest limit is 1K"},
    {"100B", "the smallest limit is 1K"},
    {"2048P", "unknown unit"},
    {"99999999999T", "too large a rate"},
};

TEST(CliBwlimitRate, BadTextsAreRefused) {
    for (const auto& c : kBadRates) {
        const velk_cli::RateResult r = velk_cli::ParseRate(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_TRUE(Has(r.error, c.says)) << c.text << ": " << r.error;
    }
}

// The refusal as a person sees it: before any connection, exit status 2.
TEST(CliBwlimitRate, CommandLineRefusesBadTexts) {
    ASSERT_TRUE(HaveBinaries());
    velk_test::TempDir state;
    std::vector<std::string> env = CleanEnvironment(state.path());
    // Nothing listens here: a refused rate must not get as far as trying.
    SetEnv(env, "VELK_SERVER", "127.0.0.1");
    SetEnv(env, "VELK_PORT", "9");
    for (const auto& c : kBadRates) {
        for (const bool afterCommand : {false, true}) {
            std::vector<std::string> args = {"--bwlimit", c.text, "ls", "D:/"};
            if (afterCommand) args = {"ls", "D:/", "--bwlimit", c.text};
            const RunResult r = RunVelk(args, env);
            EXPECT_EQ(r.exit, 2) << c.text << "\n" << r.Transcript();
            EXPECT_TRUE(Has(r.err, c.says)) << c.text << "\n" << r.Transcript();
            EXPECT_FALSE(Has(r.err, "nothing listens")) << r.Transcript();
        }
    }
}

class CliBwlimit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        server_ = std::make_unique<velk_test::ServerProcess>();
    }
    std::string disk() const { return server_->disk('D'); }
    std::vector<std::string> Env() const { return ServerEnvironment(*server_, state_.path()); }

    // Runs velk and returns how long it took, failing on a non-zero exit.
    double Timed(const std::vector<std::string>& args, int timeoutMs = 120000) {
        const auto start = Clock::now();
        const RunResult r = RunVelk(args, Env(), "", timeoutMs);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(r.exit, 0) << r.Transcript();
        return seconds;
    }

    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
    velk_test::TempDir local_;
};

// The least time that bytes may take at rate: what the rate implies, less
// the bucket's burst and a tenth for the clocks. No upper bound: a loaded
// machine may be slower, never faster.
double LeastSeconds(double bytes, double rate) { return (bytes / rate - 0.1) * 0.9; }

TEST_F(CliBwlimit, TransfersKeepToTheRateForTheWholeProcess) {
    const size_t size = 2 * 1024 * 1024;
    const double rate = kMiB;
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"put", {"put", "{local}/one.bin", "D:/up/one.bin"}},
        {"get", {"get", "D:/src/one.bin", "{local}/got/one.bin"}},
        {"put -r -j 4", {"put", "-r", "-j", "4", "{local}/tree", "D:/up/"}},
        {"get -r -j 4", {"get", "-r", "-j", "4", "D:/src/tree", "{local}/got/"}},
        {"sync -j 4", {"sync", "-j", "4", "{local}/tree", "D:/synced"}},
    };
    WriteRandomFile(local_.path() + "/one.bin", size, 1);
    WriteRandomFile(disk() + "/src/one.bin", size, 2);
    for (int i = 0; i < 8; ++i) {
        WriteRandomFile(local_.path() + "/tree/f" + std::to_string(i), size / 8, 10 + i);
        WriteRandomFile(disk() + "/src/tree/f" + std::to_string(i), size / 8, 20 + i);
    }
    fs::create_directories(disk() + "/up");
    fs::create_directories(disk() + "/synced");
    fs::create_directories(local_.path() + "/got");
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--bwlimit", "1M"};
        for (std::string word : c.args) {
            if (word.rfind("{local}", 0) == 0) word = local_.path() + word.substr(7);
            args.push_back(word);
        }
        const double seconds = Timed(args);
        EXPECT_GE(seconds, LeastSeconds(size, rate)) << c.name << " went faster than 1 MiB/s";
    }
    EXPECT_EQ(velk_test::FileSha256(disk() + "/up/one.bin"),
              velk_test::FileSha256(local_.path() + "/one.bin"));
    EXPECT_EQ(velk_test::FileSha256(local_.path() + "/got/one.bin"),
              velk_test::FileSha256(disk() + "/src/one.bin"));
    for (int i = 0; i < 8; ++i) {
        const std::string name = "/f" + std::to_string(i);
        EXPECT_EQ(velk_test::FileSha256(disk() + "/up/tree" + name),
                  velk_test::FileSha256(local_.path() + "/tree" + name));
        EXPECT_EQ(velk_test::FileSha256(disk() + "/synced" + name),
                  velk_test::FileSha256(local_.path() + "/tree" + name));
        EXPECT_EQ(velk_test::FileSha256(local_.path() + "/got/tree" + name),
                  velk_test::FileSha256(disk() + "/src/tree" + name));
    }
}

// Behind the limit, the user's proxy still carries every connection.
TEST_F(CliBwlimit, TheUsersProxyStaysBehindTheLimit) {
    const size_t size = 2 * 1024 * 1024;
    SlowSocks5Relay proxy(1 << 30);
    WriteRandomFile(local_.path() + "/one.bin", size, 3);
    const double seconds =
        Timed({"--bwlimit", "1M", "--proxy", proxy.url(), "put", local_.path() + "/one.bin", "D:/one.bin"});
    EXPECT_GE(seconds, LeastSeconds(size, kMiB));
    EXPECT_GE(proxy.connections(), 2);
    EXPECT_GE(proxy.relayed(), static_cast<int64_t>(size));
    EXPECT_EQ(velk_test::FileSha256(disk() + "/one.bin"), velk_test::FileSha256(local_.path() + "/one.bin"));
}

// The TCP ports that process pid listens on (from /proc).
std::set<int> ListeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(folder, error)) {
        std::error_code e2;
        const std::string target = fs::read_symlink(fd.path(), e2).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (state == "0A" && inodes.count(inode))
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

// What the relay answers to a SOCKS5 greeting of these bytes (and, when
// it chooses the login, to this login): the answer's bytes.
std::string AskRelay(int port, const std::string& greeting, const std::string& login) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting.size())) {
        char buffer[2];
        if (recv(fd, buffer, 2, MSG_WAITALL) == 2) answer.assign(buffer, 2);
        if (answer == std::string("\x05\x02", 2) && !login.empty() &&
            send(fd, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size()) &&
            recv(fd, buffer, 2, MSG_WAITALL) == 2)
            answer.append(buffer, 2);
    }
    close(fd);
    return answer;
}

// Another local user who finds the relay's port gets no connection
// through it: no login is refused, and so is a guessed one.
TEST_F(CliBwlimit, TheRelayTakesNobodyWithoutThisRunsLogin) {
    WriteRandomFile(local_.path() + "/one.bin", 6 * 1024 * 1024, 4);
    auto velk = StartVelk({"--bwlimit", "256K", "put", local_.path() + "/one.bin", "D:/one.bin"}, Env());
    std::set<int> ports;
    for (int i = 0; i < 500 && ports.empty(); ++i) {
        ports = ListeningPorts(velk->pid());
        if (ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ports.size(), 1u) << "the relay's port was not seen";
    const int port = *ports.begin();
    EXPECT_EQ(AskRelay(port, std::string("\x05\x01\x00", 3), ""), std::string("\x05\xff", 2));
    const std::string guess = std::string("\x01\x04") + "velk" + std::string("\x06") + "secret";
    EXPECT_EQ(AskRelay(port, std::string("\x05\x01\x02", 3), guess), std::string("\x05\x02\x01\x01", 4));
    // A peer that says nothing is let go, bounded, while the transfer runs.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 12000), 1) << "a silent peer was held on to";
    char byte;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
    close(silent);
    EXPECT_EQ(velk->WaitForExit(0), std::nullopt) << "the transfer should still run";
    velk->Stop(2000);
}

// The relay ends with the command: in the shell, it lives as long as the
// session, and the port is gone when velk is.
TEST_F(CliBwlimit, AShellSessionKeepsTheLimitFromLineToLine) {
    const size_t size = 1024 * 1024;
    WriteRandomFile(local_.path() + "/a.bin", size, 5);
    WriteRandomFile(local_.path() + "/b.bin", size, 6);
    const auto start = Clock::now();
    const RunResult r = RunVelk(
        {"--bwlimit", "1M", "shell"}, Env(),
        "put " + local_.path() + "/a.bin D:/a.bin\nput " + local_.path() + "/b.bin D:/b.bin\n", 120000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.exit, 0) << r.Transcript();
    EXPECT_GE(seconds, LeastSeconds(2.0 * size, kMiB));
    EXPECT_EQ(velk_test::FileSha256(disk() + "/b.bin"), velk_test::FileSha256(local_.path() + "/b.bin"));
}

}  // namespace

namespace {

// A failure of velk's own relay is named as such, never as the server's.
TEST(CliBwlimitFailures, TheRelaysFailuresAreNamed) {
    ASSERT_TRUE(HaveBinaries());
    velk_test::TempDir state;
    std::vector<std::string> env = CleanEnvironment(state.path());
    SetEnv(env, "VELK_SERVER", "127.0.0.1");
    SetEnv(env, "VELK_USER", "someone");
    SetEnv(env, "VELK_PASSWORD", "secret");
    const int closed = velk_test::PickFreePort();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"no server behind the relay",
         {"-p", std::to_string(closed), "--bwlimit", "1M", "ls", "D:/"},
         "the proxy (velk's own --bwlimit relay) could not reach the server 127.0.0.1:"},
        {"no SOCKS5 proxy behind the relay",
         {"--proxy", "socks5://127.0.0.1:" + std::to_string(closed), "--bwlimit", "1M", "ls", "D:/"},
         "velk's --bwlimit relay could not reach the proxy socks5://127.0.0.1:"},
        {"no HTTP proxy behind the relay, its password unsaid",
         {"--proxy", "http://me:pa55word@127.0.0.1:" + std::to_string(closed), "--bwlimit", "1M", "ls",
          "D:/"},
         "velk's --bwlimit relay could not reach the proxy http://me@127.0.0.1:"},
    };
    for (const auto& c : cases) {
        const RunResult r = RunVelk(c.args, env);
        EXPECT_EQ(r.exit, 5) << c.name << "\n" << r.Transcript();
        EXPECT_TRUE(Has(r.err, c.says)) << c.name << "\n" << r.Transcript();
        EXPECT_FALSE(Has(r.err, "pa55word")) << r.Transcript();
    }
}

}  // namespace
