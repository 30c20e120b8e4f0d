// velk-server against hostile clients, through the real program: what a
// connection may make the server hold before it logs in, deadlines for
// whole logins, frames and blocks however slowly they trickle, limits per
// address and per user, throttled guessing, strangers at a data port, and
// requests and answers that would be too large.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fixtures/ServerProcess.h"
#include "fixtures/WideText.h"
#include "server_client.h"

namespace {

namespace fs = std::filesystem;
namespace Type = VELK::CommandType;
using Clock = std::chrono::steady_clock;
using server_test::Commands;
using server_test::Data;
using server_test::IsError;
using server_test::Wire;
using velk_test::Narrow;
using velk_test::ServerOptions;
using velk_test::ServerProcess;
using velk_test::WriteFile;

// Only the memory-limit case uses it, and not under AddressSanitizer.
[[maybe_unused]] std::string FrameHeader(int64_t length) {
    // The length stands in decimal at the start of a fixed-size header, and zero bytes fill the
    // rest: 60 MiB becomes "62914560" and then zeros. The payload is left to the caller, who can
    // send it in pieces.
    std::string header(VELK::kFrameHeaderSize, '\0');
    const std::string digits = std::to_string(length);
    header.replace(0, digits.size(), digits);
    return header;
}

std::string FrameBytes(const std::wstring& text) {
    std::string header, payload;
    VELK::EncodeFrame(text, header, payload);
    return header + payload;
}

// Sends bytes one at a time, a pause apart, until the server closes the
// connection (true) or the bytes run out (false). Bounded by the bytes.
bool TrickleUntilClosed(Wire& wire, const std::string& bytes, int pauseMs) {
    for (char byte : bytes) {
        if (!wire.SendBytes(std::string(1, byte))) return true;
        // The poll is the pause and the watch in one: it lasts pauseMs while the server is silent
        // and ends early when data or a close arrives.
        pollfd entry{wire.fd(), POLLIN, 0};
        if (::poll(&entry, 1, pauseMs) > 0) {
            char sink[256];
            // Zero is an orderly close and a negative result a broken connection. Data that does
            // arrive is thrown away, so an answer sent ahead of the close does not stop the
            // trickle.
            if (::recv(wire.fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0) return true;
        }
    }
    return false;
}

ServerOptions WithArguments(std::vector<std::string> arguments) {
    ServerOptions options;
    options.extraArguments = std::move(arguments);
    return options;
}

TEST(HostileClients, BeforeLoginNoFrameIsTakenBeyondTheLoginLimit) {
    ServerProcess server;
    // 1 MiB requests: well inside the limit of a logged-in connection.
    const std::wstring big = VELK::BuildCommand(Type::kListDisk, nullptr,
                                                {{L"padding", std::wstring(512 * 1024, L'x')}});
    struct Case {
        const char* name;
        std::wstring first;
    };
    // Neither first frame logs the connection in, so the small limit has to hold for the second
    // frame too, not just for the first.
    const Case cases[] = {
        {"after a refused login", server_test::LoginText(server.wuser(), L"wrong")},
        {"after a first frame that is no login", VELK::BuildCommand(Type::kListDisk, nullptr, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire(server.host(), server.port());
        ASSERT_TRUE(wire.SendFrame(c.first));
        // The result is ignored: the server may close on the header while the rest is still being
        // sent, and then the send fails.
        wire.SendFrame(big);
        // Closed without an answer: the frame is refused by its header.
        EXPECT_FALSE(wire.ReceiveFrame(10).has_value());
        EXPECT_TRUE(wire.WaitClosed());
    }
    Commands honest(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_FALSE(IsError(honest.Ask(Type::kListDisk)));
}

TEST(HostileClients, RequestsWithTooManyElementsAreRefusedUnparsed) {
    ServerProcess server;
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    std::wstring many;
    for (int i = 0; i < 40; ++i) many += L"<x/>";
    const std::wstring text = L"<?xml version=\"1.0\"?><request_command><command cmdType=\"17\">" +
                              many + L"</command></request_command>";
    ASSERT_TRUE(cmd.wire().SendFrame(text));
    const std::wstring answer = cmd.wire().ReceiveFrame(10).value_or(L"<no answer>");
    EXPECT_NE(answer.find(L"more than 16 XML elements"), std::wstring::npos) << Narrow(answer);
    // The same connection is used again: the refusal costs the request, not the session.
    EXPECT_FALSE(IsError(cmd.Ask(Type::kListDisk)));
}

TEST(HostileClients, AnAllocationFailureEndsOnlyThatSession) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator reserves more address space than any limit
    // allows and aborts on exhaustion instead of throwing; the normal build
    // runs this.
    GTEST_SKIP() << "not under a sanitizer: the normal build runs this case";
#else
    ServerProcess server;
    Commands other(server.host(), server.port(), server.wuser(), server.wpassword());
    ASSERT_FALSE(IsError(other.Ask(Type::kListDisk)));
    Commands greedy(server.host(), server.port(), server.wuser(), server.wpassword());
    ASSERT_FALSE(IsError(greedy.Ask(Type::kListDisk)));
    // Room for what runs now, not for a 60 MiB request widened to 120 MiB.
    long long virtualKb = 0;
    std::ifstream status("/proc/" + std::to_string(server.process().pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) virtualKb = std::stoll(line.substr(7));
    ASSERT_GT(virtualKb, 0);
    const rlimit limit{static_cast<rlim_t>((virtualKb + 100 * 1024) * 1024),
                       static_cast<rlim_t>((virtualKb + 100 * 1024) * 1024)};
    ASSERT_EQ(::prlimit(server.process().pid(), RLIMIT_AS, &limit, nullptr), 0);
    const int64_t length = int64_t{60} << 20;
    ASSERT_TRUE(greedy.wire().SendBytes(FrameHeader(length)));
    const std::string chunk(1 << 20, 'a');
    for (int64_t sent = 0; sent < length; sent += static_cast<int64_t>(chunk.size()))
        if (!greedy.wire().SendBytes(chunk)) break;
    EXPECT_TRUE(greedy.wire().WaitClosed(20000));
    EXPECT_TRUE(server.process().WaitForErrorText("ran out of memory; ending this session", 10000));
    EXPECT_TRUE(server.process().Running());
    EXPECT_FALSE(IsError(other.Ask(Type::kListDisk)));
#endif
}

// Each case trickles a byte every 300 ms, which no time-out per wait ever
// catches; the deadline of the whole closes the connection.
TEST(HostileClients, SlowConnectionsAreClosedAtTheirDeadline) {
    ServerProcess server(WithArguments({"--login-timeout", "1", "--io-timeout", "2"}));
    WriteFile(server.disk() + "/f.txt", "f");
    struct Case {
        const char* name;
        // A case that leaves the pointer null is trickled over a new connection that has not
        // logged in; one that sets it uses that logged-in connection.
        std::function<std::string(Commands*&)> prepare;  // the bytes to trickle
    };
    // Owns the Commands behind the raw pointer a case hands out; without it the connection would
    // be gone when the lambda returns.
    std::vector<std::unique_ptr<Commands>> keep;
    std::vector<std::unique_ptr<Data>> data;
    const Case cases[] = {
        {"a login request", [&](Commands*&) { return FrameBytes(server_test::LoginText(server.wuser(), server.wpassword())); }},
        {"a request frame", [&](Commands*& cmd) {
             keep.push_back(std::make_unique<Commands>(server.host(), server.port(), server.wuser(),
                                                       server.wpassword()));
             cmd = keep.back().get();
             // The answered request proves the login is over, so the trickled frame meets the
             // deadline for requests, not the one for logins.
             EXPECT_FALSE(IsError(cmd->Ask(Type::kListDisk)));
             return FrameBytes(VELK::BuildCommand(Type::kListDisk, nullptr, {}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Commands* cmd = nullptr;
        const std::string bytes = c.prepare(cmd);
        std::unique_ptr<Wire> own;
        if (cmd == nullptr) own = std::make_unique<Wire>(server.host(), server.port());
        Wire& wire = cmd ? cmd->wire() : *own;
        const auto start = Clock::now();
        EXPECT_TRUE(TrickleUntilClosed(wire, bytes, 300));
        // At 300 ms a byte this allows about 100 bytes, so a close that comes only long after the
        // deadline fails too.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    }
    // A block of upload data trickled the same way.
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const uint16_t port = cmd.Port(Type::kUpload, L"D:\\slow.bin");
    ASSERT_NE(port, 0);
    Data upload(server.host(), port);
    ASSERT_TRUE(upload.Greet());
    ASSERT_EQ(upload.Announce(L"D:\\slow.bin", 4096), std::string("0"));
    // 4096 bytes at 300 ms would take over 20 minutes, so the loop is meant to end by the server's
    // close, long before the bytes run out.
    EXPECT_TRUE(TrickleUntilClosed(upload.wire(), std::string(4096, 'd'), 300));
    EXPECT_TRUE(server.process().Running());
}

TEST(HostileClients, OneAddressAtItsLimitLeavesOthersServed) {
    // The long login time-out keeps the three idle connections, which do not log in, from being
    // closed while the test counts on them.
    ServerProcess server(WithArguments({"--max-connections-per-address", "3", "--login-timeout", "30"}));
    // The third argument is the client's own address; Linux accepts the whole loopback range, so
    // one machine can play two hosts.
    std::vector<std::unique_ptr<Wire>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(std::make_unique<Wire>(server.host(), server.port(), "127.0.0.2"));
    Commands honest(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_FALSE(IsError(honest.Ask(Type::kListDisk)));
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        Wire fourth(server.host(), server.port(), "127.0.0.2");
        // A connect can succeed before the server has looked at the connection, so the refusal
        // shows only as a close. A try that is not closed in time is dropped with its Wire and
        // repeated, up to 50 times.
        refused = fourth.WaitClosed(2000);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(server.process().WaitForErrorText("3 connections from that address already", 10000));
    Commands again(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_FALSE(IsError(again.Ask(Type::kListDisk)));
}

// A crowd whose connections wait in the backlog together: the accept loop
// takes them one after another, each against the limits as they stand.
TEST(HostileClients, ACrowdConnectingAtOnceIsServedUpToEachAddressLimit) {
    constexpr int kPerAddress = 8;
    constexpr int kAddresses = 4;  // 127.0.0.2 ... 127.0.0.5
    constexpr int kEach = 3 * kPerAddress;
    ServerProcess server(WithArguments({"--max-connections-per-address", std::to_string(kPerAddress),
                                        "--max-connections", "200", "--max-connections-per-user",
                                        "200", "--login-timeout", "30"}));
    struct Member {
        std::unique_ptr<Wire> wire;
        int address;
    };
    std::vector<Member> crowd;
    for (int i = 0; i < kEach; ++i)
        for (int a = 0; a < kAddresses; ++a)
            crowd.push_back({std::make_unique<Wire>(server.host(), server.port(),
                                                    "127.0.0." + std::to_string(2 + a)),
                             a});
    const std::wstring request =
        VELK::BuildCommand(Type::kListDisk, nullptr, {{L"FileServer", L"127.0.0.1"}});
    for (Member& m : crowd) {
        // A refused one may be closed already; its send fails.
        m.wire->SendFrame(server_test::LoginText(server.wuser(), server.wpassword()));
        m.wire->SendFrame(request);
    }
    int answered[kAddresses] = {};
    for (Member& m : crowd) {
        const std::optional<std::wstring> answer = m.wire->ReceiveFrame(30);
        if (answer && !IsError(*answer)) ++answered[m.address];
    }
    for (int a = 0; a < kAddresses; ++a) EXPECT_EQ(answered[a], kPerAddress) << "address " << a;
    // All of them at once, the admitted ones still served.
    for (Member& m : crowd) {
        if (!m.wire->SendFrame(request)) continue;
        const std::optional<std::wstring> answer = m.wire->ReceiveFrame(30);
        if (answer && !IsError(*answer)) --answered[m.address];
    }
    for (int a = 0; a < kAddresses; ++a) EXPECT_EQ(answered[a], 0) << "address " << a;
    EXPECT_TRUE(server.process().WaitForErrorText("8 connections from that address already", 10000));
}

TEST(HostileClients, FailedLoginsSlowDownTheirAddressOnly) {
    ServerProcess server(WithArguments({"--login-delay-max", "4"}));
    auto attempt = [&](const std::wstring& password) {
        Commands login(server.host(), server.port(),
                       server_test::LoginText(server.wuser(), password));
        return login.Ask(Type::kListDisk);
    };
    // Four failures: the next attempt of that user from there waits 2 s.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(attempt(L"guess").rfind(L"ERROR,login refused", 0), 0u);
    const auto start = Clock::now();
    // Declared before the future: the thread writes to it by reference, and the future's
    // destructor waits for the thread, so the flag is still there when it does.
    std::atomic<bool> slowDone{false};
    // launch::async forces a thread. A deferred call would run only at get(), and then slowDone
    // would be false below whatever the server did.
    auto slow = std::async(std::launch::async, [&] {
        const std::wstring answer = attempt(L"guess");
        slowDone = true;
        return answer;
    });
    // Meanwhile another address logs in at once.
    Commands elsewhere(server.host(), server.port(), server.wuser(), server.wpassword(),
                       "127.0.0.2");
    EXPECT_FALSE(IsError(elsewhere.Ask(Type::kListDisk)));
    // Still false after the other address has logged in and had its answer, so the delay did not
    // hold that login up.
    EXPECT_FALSE(slowDone.load());
    EXPECT_EQ(slow.get().rfind(L"ERROR,login refused", 0), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(HostileClients, StrangersNeverEndAGrant) {
    ServerProcess server;
    WriteFile(server.disk() + "/g.txt", "g");
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const uint16_t port = cmd.Port(Type::kDownload, L"D:\\g.txt");
    ASSERT_NE(port, 0);
    constexpr int kStrangers = 200;
    const auto start = Clock::now();
    int connected = 0;
    for (int i = 0; i < kStrangers; ++i) {
        try {
            Wire stranger(server.host(), port, "127.0.0.2");
            ++connected;
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_GT(connected, 64);
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    EXPECT_EQ(data.Download(L"D:\\g.txt"), std::string("g"));
    // One summary line, and at most a line a second for the strangers one
    // by one.
    ASSERT_TRUE(server.process().WaitForErrorText("connections from other hosts", 10000));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    int lines = 0;
    for (const std::string& line : server.process().ErrorLines())
        lines += line.find("refused a connection from 127.0.0.2") != std::string::npos ? 1 : 0;
    // The cast drops the fraction of a second, which the extra 2 makes up for: 3.7 s allow 3 + 2 =
    // 5 lines.
    EXPECT_LE(lines, 2 + seconds.count());
    // With all 200 connected, fewer than 50 lines. The bound above grows with the run time, so a
    // slow run could meet it even with a line for each stranger.
    EXPECT_LT(lines, connected / 4);
}

TEST(HostileClients, TheDataConnectionsPeerPortIsLogged) {
    ServerProcess server;
    WriteFile(server.disk() + "/h.txt", "h");
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const uint16_t port = cmd.Port(Type::kDownload, L"D:\\h.txt");
    Data data(server.host(), port);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The client's local port is the peer port the server sees, so it can be compared with the
    // log.
    ASSERT_EQ(::getsockname(data.wire().fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    ASSERT_TRUE(data.Greet());
    EXPECT_EQ(data.Download(L"D:\\h.txt"), std::string("h"));
    // The trailing space ends the number, so port 4012 does not match a logged 40123.
    EXPECT_TRUE(server.process().WaitForErrorText(
        "connected from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ", 10000));
}

TEST(HostileClients, OneUserCannotTakeEveryConnectionOrTransfer) {
    ServerProcess server(WithArguments(
        {"--max-connections-per-user", "2", "--max-transfers-per-user", "3"}));
    // Added while the server is already running, and in place before alice logs in at the end.
    velk_test::AddServerUser(server.usersFile(), "alice", "alice-password");
    std::vector<std::unique_ptr<Commands>> mine;
    for (int i = 0; i < 2; ++i) {
        mine.push_back(std::make_unique<Commands>(server.host(), server.port(), server.wuser(),
                                                  server.wpassword()));
        ASSERT_FALSE(IsError(mine.back()->Ask(Type::kListDisk)));
    }
    struct Case {
        const char* name;
        std::function<std::wstring()> third;
        const wchar_t* refusal;
    };
    const Case cases[] = {
        {"a third connection", [&] {
             Commands third(server.host(), server.port(), server.wuser(), server.wpassword());
             return third.Ask(Type::kListDisk);
         }, L"too many connections of user"},
        {"a fourth transfer", [&] {
             // Uploads 0 and 2 go over the first session and 1 over the second, so the limit of
             // three is reached only if transfers are counted per user, not per connection. A
             // granted port counts although no data connection is opened.
             for (int i = 0; i < 3; ++i) {
                 const std::wstring answer = mine[i % 2]->Ask(Type::kUpload, L"D:\\t" + std::to_wstring(i));
                 if (IsError(answer)) return answer;
             }
             return mine[1]->Ask(Type::kUpload, L"D:\\t3");
         }, L"too many transfers in progress for user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring answer = c.third();
        EXPECT_NE(answer.find(c.refusal), std::wstring::npos) << Narrow(answer);
    }
    // Another user is not held up by it.
    Commands alice(server.host(), server.port(), L"alice", L"alice-password");
    EXPECT_FALSE(IsError(alice.Ask(Type::kUpload, L"D:\\alice.txt")));
}

// One top folder with children f0 to f(siblings - 1), all on one level, so the tree names siblings
// + 1 folders.
std::wstring FolderTree(const std::wstring& top, int siblings) {
    std::wstring tree = L"<FolderArgument name=\"" + top + L"\">";
    for (int i = 0; i < siblings; ++i) tree += L"<Folder name=\"f" + std::to_wstring(i) + L"\"/>";
    return tree + L"</FolderArgument>";
}

TEST(HostileClients, ABatchMkHasAFolderLimit) {
    ServerProcess server;
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    struct Case {
        int siblings;
        bool made;
    };
    // 100000 siblings and their top make 100001 folders, one over the limit; 20000 are well inside
    // it.
    const Case cases[] = {{20000, true}, {100000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.siblings);
        const std::wstring top = L"D:\\t" + std::to_wstring(c.siblings);
        const std::wstring answer = cmd.Ask(
            Type::kMk, {{L"source_path", top}, {L"batch", L"1"}, {L"path", FolderTree(top, c.siblings)}});
        if (c.made) {
            EXPECT_EQ(answer, L"OK");
            EXPECT_TRUE(fs::is_directory(server.disk() + "/t" + std::to_string(c.siblings) + "/f" +
                                         std::to_string(c.siblings - 1)));
        } else {
            EXPECT_NE(answer.find(L"more than 100000 folders"), std::wstring::npos) << Narrow(answer);
            // Not even the top folder remains, so a refused batch leaves no half-made tree.
            EXPECT_FALSE(fs::exists(server.disk() + "/t" + std::to_string(c.siblings)));
        }
    }
}

TEST(HostileClients, AStructureDocumentBeyondTheLargestAnswerIsRefused) {
    ServerProcess server;
    // Names of markup characters grow fivefold in the document, and every
    // path repeats the folders above: 3,500 files make about 42 MiB.
    const std::string name(200, '&');
    std::string deep = server.disk() + "/big";
    for (int i = 0; i < 10; ++i) deep += "/" + name;
    fs::create_directories(deep);
    for (int i = 0; i < 3500; ++i) WriteFile(deep + "/" + std::to_string(i) + name.substr(10), "");
    fs::create_directories(server.disk() + "/small/x");
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const std::wstring refused = cmd.Ask(Type::kFolderInfo, L"D:\\big");
    // Prints at most 300 characters, since a document sent by mistake would flood the output.
    EXPECT_NE(refused.find(L"larger than 64 MiB, the largest answer"), std::wstring::npos)
        << Narrow(refused.substr(0, 300));
    // The same session still serves a small folder, so the refusal is about size and does not end
    // the connection.
    EXPECT_NE(cmd.Ask(Type::kFolderInfo, L"D:\\small").find(L"port=\""), std::wstring::npos);
}

}  // namespace
