// velk-server's admission of connections against crowds from a few or many
// addresses, through the real program: connections that never log in (or
// log in as one user) reopened as fast as they close, an address under a
// login delay, idle and trickling scrapes of /metrics, and silent
// connections at a granted data port from the client's own host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "server_client.h"

namespace {

namespace Type = VELK::CommandType;
using Clock = std::chrono::steady_clock;
using server_test::Commands;
using server_test::Data;
using server_test::IsError;
using server_test::Wire;
using velk_test::ChildProcess;
using velk_test::Narrow;
using velk_test::ServerOptions;
using velk_test::ServerProcess;

constexpr int kPerAddress = 16;  // the server's default per address

ServerOptions WithArguments(std::vector<std::string> arguments) {
    ServerOptions options;
    options.extraArguments = std::move(arguments);
    return options;
}

// Room for this many more sockets in this process; false when the hard
// limit has none and cannot be raised (that takes CAP_SYS_RESOURCE).
bool RoomForSockets(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t want = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur >= want) return true;
    // With CAP_SYS_RESOURCE the hard limit rises too; without, only up to it.
    if (limit.rlim_max < want) limit.rlim_max = want;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A connection from source that does not wait for the handshake: a full
// backlog does not hold the test up. -1 when no socket could be made.
int ConnectWithoutWaiting(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// kPerAddress connections from each of its addresses, every one reopened
// as soon as the server closes it, until the object goes. Each connection
// sends firstFrame (nothing when empty) and then stays silent.
class Crowd {
public:
    Crowd(uint16_t port, int addresses, std::wstring firstFrame) {
        std::string bytes;
        if (!firstFrame.empty()) {
            std::string header, payload;
            VELK::EncodeFrame(firstFrame, header, payload);
            bytes = header + payload;
        }
        for (int a = 0; a < addresses; ++a)
            threads_.emplace_back([this, port, bytes, source = "127.0.0." + std::to_string(2 + a)] {
                Hold(port, source, bytes);
            });
    }
    ~Crowd() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    void Hold(uint16_t port, const std::string& source, const std::string& bytes) {
        std::vector<int> fds(kPerAddress, -1);
        while (!stop_.load()) {
            for (int& fd : fds) {
                if (fd < 0) {
                    fd = ConnectWithoutWaiting(source, port);
                    // Sent once the handshake is done (the buffer holds it).
                    if (fd >= 0 && !bytes.empty()) {
                        pollfd entry{fd, POLLOUT, 0};
                        if (::poll(&entry, 1, 1000) > 0)
                            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
            }
            std::vector<pollfd> entries;
            for (const int fd : fds) entries.push_back({fd, POLLIN, 0});
            ::poll(entries.data(), entries.size(), 50);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0 || entries[i].revents == 0) continue;
                char sink[512];
                const ssize_t n = ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The metrics URL the server logs at start.
std::string MetricsUrl(ServerProcess& server) {
    if (!server.process().WaitForErrorText("metrics on http://127.0.0.1:", 10000)) return "";
    for (const std::string& line : server.process().ErrorLines()) {
        const size_t at = line.find("http://127.0.0.1:");
        if (at != std::string::npos) return line.substr(at);
    }
    return "";
}

// One value of the metrics at url (curl), -1 when it cannot be read.
double MetricValue(const std::string& url, const std::string& name) {
    ChildProcess curl("curl", {"-sS", "--max-time", "10", url});
    if (curl.WaitForExit(20000).value_or(-1) != 0) return -1;
    for (const std::string& line : curl.OutputLines()) {
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return -1;
}

// The answer to one listdisk on a fresh connection from 127.0.0.1, or
// "<no answer>" when the server closed it.
std::wstring HonestListing(const ServerProcess& server) {
    try {
        Commands honest(server.host(), server.port(), server.wuser(), server.wpassword());
        return honest.Ask(Type::kListDisk);
    } catch (const std::runtime_error&) {
        return L"<no answer>";
    }
}

TEST(Admission, CrowdsFromFewOrManyAddressesCannotKeepAnHonestClientOut) {
    struct Case {
        const char* name;
        int addresses;       // 127.0.0.2 onwards, kPerAddress connections each
        int maxConnections;  // what the crowd alone would fill
        bool logIn;          // as one user of its own, else never
    };
    const Case cases[] = {
        {"4 addresses that never log in", 4, 4 * kPerAddress, false},
        {"64 addresses that never log in", 64, 64 * kPerAddress, false},
        {"4 addresses logged in as one user", 4, 4 * kPerAddress, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!RoomForSockets(c.addresses * kPerAddress + 64))
            GTEST_SKIP() << "the hard descriptor limit has no room for the crowd and cannot be raised here";
        ServerOptions options = WithArguments(
            {"--max-connections", std::to_string(c.maxConnections), "--metrics", "127.0.0.1:0"});
        ServerProcess server(options);
        const std::string url = MetricsUrl(server);
        ASSERT_FALSE(url.empty()) << server.Transcript();
        velk_test::AddServerUser(server.usersFile(), "mallory", "mallory-password");
        const std::wstring first =
            c.logIn ? server_test::LoginText(L"mallory", L"mallory-password") : L"";
        Crowd crowd(server.port(), c.addresses, first);
        // The crowd alone holds every slot before the honest client tries.
        bool full = false;
        for (int i = 0; i < 300 && !full; ++i) {
            full = MetricValue(url, "velk_connections_open") >= c.maxConnections;
            if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(full) << "the crowd never held every slot";
        // Those that never log in are counted as such, never beyond their share.
        const double notLoggedIn = MetricValue(url, "velk_connections_not_logged_in");
        EXPECT_LE(notLoggedIn, c.maxConnections);
        if (!c.logIn) {
            EXPECT_GT(notLoggedIn, 0);
        }
        int served = 0;
        std::wstring last;
        for (int i = 0; i < 10; ++i) {
            last = HonestListing(server);
            served += !IsError(last) && last != L"<no answer>" ? 1 : 0;
        }
        EXPECT_EQ(served, 10) << Narrow(last);
        EXPECT_TRUE(server.process().Running());
    }
}

TEST(Admission, AnAddressUnderALoginDelayIsRefusedAtAccept) {
    ServerProcess server;
    const std::string guesser = "127.0.0.2";
    const std::wstring refusedAtAccept = L"ERROR,login refused: too many failed logins";
    // Unknown names, one after another: each failure adds to the address's
    // own delay, and the last leaves it 1.6 s. Attempts made while the
    // delay runs are turned away unchecked and tried again.
    int failures = 0;
    for (int tries = 0; tries < 400 && failures < 13; ++tries) {
        Commands guess(server.host(), server.port(), L"nobody" + std::to_wstring(failures),
                       L"guess", guesser);
        const std::wstring answer = guess.Ask(Type::kListDisk);
        if (answer.rfind(refusedAtAccept, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        ASSERT_EQ(answer.rfind(L"ERROR,login refused", 0), 0u)
            << Narrow(answer) << server.Transcript();
        ++failures;
    }
    ASSERT_EQ(failures, 13);
    // Even the right password from there is answered with the refusal,
    // unread, while another address is served.
    Commands right(server.host(), server.port(), server.wuser(), server.wpassword(), guesser);
    const std::wstring answer = right.Ask(Type::kListDisk);
    EXPECT_EQ(answer.rfind(refusedAtAccept, 0), 0u) << Narrow(answer);
    EXPECT_TRUE(right.wire().WaitClosed());
    EXPECT_TRUE(server.process().WaitForErrorText("waiting after failed logins", 10000));
    EXPECT_FALSE(IsError(HonestListing(server)));
}

TEST(Admission, IdleAndTricklingScrapesNeverHoldUpAScrape) {
    for (const std::string source : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE("idle and trickling from " + source);
        constexpr int kIdle = 500;
        constexpr int kTrickling = 8;
        if (!RoomForSockets(kIdle + kTrickling))
            GTEST_SKIP() << "the hard descriptor limit has no room for the idle sockets and cannot be raised here";
        ServerProcess server(WithArguments({"--metrics", "127.0.0.1:0"}));
        const std::string url = MetricsUrl(server);
        ASSERT_FALSE(url.empty()) << server.Transcript();
        const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        std::vector<int> idle;
        for (int i = 0; i < kIdle; ++i) idle.push_back(ConnectWithoutWaiting(source, port));
        std::atomic<bool> stop{false};
        // A byte of a request a second each, reopened when closed.
        std::thread trickle([&] {
            std::vector<int> fds(kTrickling, -1);
            while (!stop.load()) {
                for (int& fd : fds) {
                    if (fd < 0) fd = ConnectWithoutWaiting(source, port);
                    if (fd >= 0 && ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                for (int i = 0; i < 10 && !stop.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (const int fd : fds)
                if (fd >= 0) ::close(fd);
        });
        int answered = 0;
        for (int i = 0; i < 3; ++i) {
            ChildProcess curl(
                "curl", {"-sS", "--max-time", "8", "-o", "/dev/null", "-w", "%{http_code}", url});
            curl.WaitForExit(20000);
            const auto lines = curl.OutputLines();
            answered += !lines.empty() && lines.front() == "200" ? 1 : 0;
        }
        stop = true;
        trickle.join();
        for (const int fd : idle)
            if (fd >= 0) ::close(fd);
        EXPECT_EQ(answered, 3);
    }
}

TEST(Admission, SilentConnectionsFromTheClientsHostNeverHoldItsGrant) {
    for (const int silent : {8, 64}) {
        SCOPED_TRACE(std::to_string(silent) + " silent connections");
        // A long frame time: the grant must not wait for it to pass.
        ServerProcess server(WithArguments({"--io-timeout", "60"}));
        velk_test::WriteFile(server.disk() + "/g.txt", "grant");
        Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
        const uint16_t port = cmd.Port(Type::kDownload, L"D:\\g.txt");
        ASSERT_NE(port, 0);
        std::vector<int> quiet;
        for (int i = 0; i < silent; ++i) quiet.push_back(ConnectWithoutWaiting("127.0.0.1", port));
        Data data(server.host(), port);
        EXPECT_TRUE(data.Greet());
        EXPECT_EQ(data.Download(L"D:\\g.txt"), std::string("grant"));
        for (const int fd : quiet)
            if (fd >= 0) ::close(fd);
    }
}

TEST(Admission, TheDescriptorLimitIsRaisedAndTheLimitsFitWhatItHolds) {
    velk_test::TempDir dir;
    std::filesystem::create_directories(dir.sub("disk"));
    velk_test::AddServerUser(dir.sub("users"), "tester", "tester-password");
    struct Case {
        const char* name;
        const char* limit;  // the shell's ulimit before the server starts
        bool lowered;       // the connection limits are lowered to fit
    };
    const Case cases[] = {
        {"a soft limit below the hard one", "ulimit -Sn 256", false},
        {"a hard limit too small for the defaults", "ulimit -n 600", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess server("sh", {"-c", std::string(c.limit) + " && exec \"$0\" \"$@\"",
                                   velk_test::ServerBinary(), "--listen", "127.0.0.1:0", "--users",
                                   dir.sub("users"), "--disk", "D=" + dir.sub("disk")});
        const auto line = server.WaitForLine("listening 127.0.0.1:", 20000);
        ASSERT_TRUE(line.has_value()) << server.Transcript();
        rlimit limit{};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
        EXPECT_EQ(server.WaitForErrorText("holds at most", c.lowered ? 10000 : 500), c.lowered)
            << server.Transcript();
        const uint16_t port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
        Commands cmd("127.0.0.1", port, L"tester", L"tester-password");
        EXPECT_FALSE(IsError(cmd.Ask(Type::kListDisk)));
        server.Stop(5000);
    }
}

}  // namespace
