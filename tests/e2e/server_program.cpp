// velk-server as a program: its sub-command, its options, its limits, its
// orderly end and a restart after a crash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/ChildProcess.h"
#include "fixtures/ServerProcess.h"
#include "server_client.h"
#include "storage/PartialRecord.h"

namespace {

using namespace server_test;
using velk_test::ChildOptions;
using velk_test::ChildProcess;
using velk_test::ServerBinary;

// Runs velk-server to its end with input on its standard input and returns its exit status. When
// the bounded wait ends without one the result is -1, which no check for 0, 1 or 2 accepts. The
// transcript is taken after the wait, so it covers the whole run, and is copied only for callers
// that pass a pointer.
int RunServer(const std::vector<std::string>& arguments, const std::string& input = "",
        std::string* transcript = nullptr) {
    ChildOptions options;
    options.stdinText = input;
    ChildProcess child(ServerBinary(), arguments, options);
    const auto status = child.WaitForExit(30000);
    if (transcript) *transcript = child.Transcript();
    return status.value_or(-1);
}

// Runs adduser against one users file, first with no server and then beside a running one. The
// iteration count given here has to come back in the stored line, so 1000 appears both in the
// arguments and in the expected text.
TEST(ServerProgram, AddUserStoresASaltedHashAndReplacesPasswords) {
    velk_test::TempDir dir;
    const std::string users = dir.sub("users");
    ASSERT_EQ(RunServer({"adduser", "--users", users, "--iterations", "1000", "alice"}, "first-secret\n"), 0);
    ASSERT_EQ(RunServer({"adduser", "--users", users, "--iterations", "1000", "bob"}, "bob-secret\n"), 0);
    struct stat status {};
    ASSERT_EQ(::stat(users.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may read or
    // write the hashes.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string text = ReadFile(users);
    EXPECT_EQ(text.find("first-secret"), std::string::npos);
    EXPECT_NE(text.find("alice:pbkdf2-sha256:1000:"), std::string::npos) << text;
    EXPECT_NE(text.find("bob:pbkdf2-sha256:1000:"), std::string::npos) << text;

    // The server reads the file again when it changes: a replaced password
    // takes effect without a restart.
    fs::create_directories(dir.sub("disk"));
    // Port 0 lets the system choose a free port, so the test has to learn the real one from the
    // line the server prints.
    ChildProcess server(ServerBinary(), {"--listen", "127.0.0.1:0", "--users", users, "--disk",
                                         "D=" + dir.sub("disk")});
    const auto line = server.WaitForLine("listening 127.0.0.1:", 20000);
    ASSERT_TRUE(line) << server.Transcript();
    const uint16_t port = static_cast<uint16_t>(std::stoi(line->substr(20)));
    // Each call opens a new connection and logs in afresh, so the answer reflects the users file
    // as the server sees it now, not a login accepted earlier.
    auto accepted = [&](const std::wstring& user, const std::wstring& password) {
        Commands cmd("127.0.0.1", port, user, password);
        return !server_test::IsError(cmd.Ask(Type::kListDisk));
    };
    EXPECT_TRUE(accepted(L"alice", L"first-secret"));
    EXPECT_TRUE(accepted(L"bob", L"bob-secret"));
    // The password ends in CR LF here, and the login below uses plain "second": neither character
    // may become part of the password.
    ASSERT_EQ(RunServer({"adduser", "--users", users, "--iterations", "1000", "alice"}, "second\r\n"), 0);
    EXPECT_FALSE(accepted(L"alice", L"first-secret"));
    EXPECT_TRUE(accepted(L"alice", L"second"));
    // Replacing one user's line must leave the others usable.
    EXPECT_TRUE(accepted(L"bob", L"bob-secret"));
}

TEST(ServerProgram, AddUserRefusesWhatItCannotStore) {
    // Refused names end the program before it reads the password that the
    // launcher is still writing: that write must not kill this test.
    ::signal(SIGPIPE, SIG_IGN);
    velk_test::TempDir dir;
    const std::string users = dir.sub("users");
    EXPECT_NE(RunServer({"adduser", "--users", users, "carol"}, ""), 0);                 // no password
    EXPECT_NE(RunServer({"adduser", "--users", users, "ca:rol"}, "pw\n"), 0);            // ':' in the name
    // Ten iterations are too few, while the 1000 used in the test above is accepted.
    EXPECT_NE(RunServer({"adduser", "--users", users, "--iterations", "10", "c"}, "pw\n"), 0);
    EXPECT_NE(RunServer({"adduser", "carol"}, "pw\n"), 0);                               // no file
    // A refused run must not leave a users file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(users));
}

// Keeps the exit codes apart: 0 for help, 2 for a command line that is incomplete or holds an
// unknown word, 1 for options that are well formed but cannot be put to work at start-up.
TEST(ServerProgram, UsageErrorsExitWithTwoAndHelpNamesTheOptions) {
    velk_test::TempDir dir;
    std::string transcript;
    EXPECT_EQ(RunServer({"--help"}, "", &transcript), 0);
    for (const char* option : {"--listen", "--disk", "--users", "--max-connections",
                               "--idle-timeout", "--grant-timeout", "--log-level", "adduser"})
        EXPECT_NE(transcript.find(option), std::string::npos) << option;
    EXPECT_EQ(RunServer({"--listen", "127.0.0.1:0", "--users", "u"}), 2);  // no disk
    EXPECT_EQ(RunServer({"--listen", "127.0.0.1:0", "--disk", "D=/", "--users", "u", "--log-level", "loud"}), 2);
    // Problems found at start-up end the program with 1 and a reason.
    velk_test::AddServerUser(dir.sub("users"), "u", "pw");
    EXPECT_EQ(RunServer({"--listen", "127.0.0.1:0", "--disk", "D=" + dir.sub("missing"), "--users",
                   dir.sub("users")}, "", &transcript), 1);
    // "missing" is the last part of the folder's path, so finding it shows that the reason names
    // the folder at fault.
    EXPECT_NE(transcript.find("missing"), std::string::npos) << transcript;
    EXPECT_EQ(RunServer({"--listen", "127.0.0.1:0", "--disk", "D=" + dir.path(), "--users",
                   dir.sub("nothing")}), 1);
    // An address that cannot be used counts as a start-up problem, so the code is 1 and not 2.
    EXPECT_EQ(RunServer({"--listen", "nonsense", "--disk", "D=" + dir.path(), "--users",
                   dir.sub("users")}), 1);
    // The two disks differ only in the case of their letter and share a folder; such a pair must
    // stop the start.
    EXPECT_EQ(RunServer({"--listen", "127.0.0.1:0", "--disk", "D=" + dir.path(), "--disk",
                   "d=" + dir.path(), "--users", dir.sub("users")}), 1);
}

// Stops the server while it holds three kinds of open work: an idle command connection, a granted
// data port that nobody has connected to, and a data connection that has greeted but announced
// nothing. None of them may delay the end or outlive it.
TEST(ServerProgram, SigtermEndsTheServerWithItsSessions) {
    velk_test::ServerOptions options;
    velk_test::ServerProcess server(options);
    Commands idle(server.host(), server.port(), server.wuser(), server.wpassword());
    ASSERT_FALSE(server_test::IsError(idle.Ask(Type::kListDisk)));
    const uint16_t port = idle.Port(Type::kUploadFolder, L"D:\\pending");
    ASSERT_NE(port, 0);
    server_test::Data data(server.host(), idle.Port(Type::kUploadFolder, L"D:\\busy"));
    ASSERT_TRUE(data.Greet());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(10000), 0) << server.Transcript();
    // Well inside the grace; a session left hanging would keep it longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(idle.wire().WaitClosed(2000));
    EXPECT_TRUE(data.wire().WaitClosed(2000));
    // With the listening socket gone a new connection is refused, which Wire reports by throwing.
    EXPECT_THROW(Wire(server.host(), server.port()), std::runtime_error);
}

TEST(ServerProgram, AQuietConnectionIsClosedAfterTheIdleTime) {
    velk_test::ServerOptions options;
    options.idleTimeout = 1;
    velk_test::ServerProcess server(options);
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    // An answered request proves that the login worked, so the close that follows comes from the
    // quiet and not from a refused login.
    ASSERT_FALSE(server_test::IsError(cmd.Ask(Type::kListDisk)));
    EXPECT_TRUE(cmd.wire().WaitClosed(10000));
    // A connection that never logs in is closed as well.
    Wire silent(server.host(), server.port());
    EXPECT_TRUE(silent.WaitClosed(10000));
}

TEST(ServerProgram, ConnectionsBeyondTheLimitAreClosed) {
    velk_test::ServerOptions options;
    options.maxConnections = 1;
    velk_test::ServerProcess server(options);
    Commands first(server.host(), server.port(), server.wuser(), server.wpassword());
    // Waiting for an answer makes sure that the first connection already holds the only slot
    // before the second one arrives.
    ASSERT_FALSE(server_test::IsError(first.Ask(Type::kListDisk)));
    {
        Commands second(server.host(), server.port(), server.wuser(), server.wpassword());
        // Named (the limit per address is at most the whole), and closed.
        EXPECT_EQ(second.Ask(Type::kListDisk), L"ERROR,connection refused: the server allows 1 connection from this address");
        // The refusal was read by the first Ask; after it the connection yields nothing more.
        EXPECT_EQ(second.Ask(Type::kListDisk), L"<no answer>");
    }
    first.wire().Close();
    // The slot comes back once the first connection has ended (bounded poll).
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        Commands again(server.host(), server.port(), server.wuser(), server.wpassword());
        // A refusal is an error reply, but a closed connection gives "<no answer>", which is
        // compared separately. The second request also shows that the connection stays open after
        // its first answer.
        served = !server_test::IsError(again.Ask(Type::kListDisk)) &&
                 again.Ask(Type::kListDisk) != L"<no answer>";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

TEST(ServerProgram, TheExampleConfigurationStartsAServer) {
    // The shipped example, with this test's folders in place of its own.
    const fs::path example = fs::path(__FILE__).parent_path() / "../../VELK_Server/dist/velk-server.conf";
    std::string text = ReadFile(example.string());
    velk_test::TempDir dir;
    // Replaces each occurrence of from. A text that is absent fails the test, so a change to the
    // example's addresses or paths has to be followed here.
    auto replace = [&text](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        // The search goes on behind the inserted text, so a replacement that contains from is not
        // replaced again.
        for (; at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    // The disk folders must exist before the start, since a missing one ends the server with 1.
    fs::create_directories(dir.sub("share"));
    fs::create_directories(dir.sub("backup"));
    replace("listen = \"127.0.0.1:7000\"", "listen = \"127.0.0.1:0\"");
    replace("/srv/velk/share", dir.sub("share"));
    replace("/srv/velk/backup", dir.sub("backup"));
    replace("/etc/velk-server/users", dir.sub("users"));
    velk_test::WriteFile(dir.sub("velk-server.conf"), text);
    velk_test::AddServerUser(dir.sub("users"), "u", "pw");
    ChildProcess server(ServerBinary(), {"--config", dir.sub("velk-server.conf")});
    const auto line = server.WaitForLine("listening 127.0.0.1:", 20000);
    ASSERT_TRUE(line) << server.Transcript();
    Commands cmd("127.0.0.1", static_cast<uint16_t>(std::stoi(line->substr(20))), L"u", L"pw");
    const std::wstring disks = cmd.Ask(Type::kListDisk);
    EXPECT_NE(disks.find(L"name=\"D:\""), std::wstring::npos) << RADOZEZ::WideToUtf8(disks);
    EXPECT_NE(disks.find(L"name=\"E:\""), std::wstring::npos) << RADOZEZ::WideToUtf8(disks);
}

TEST(ServerProgram, DataPortsComeFromTheGivenRange) {
    // A port that was free a moment ago stands for a range of one.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, so bind picks a free one, and getsockname then writes it
    // back into address.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t free = ntohs(address.sin_port);
    ::close(probe);
    velk_test::ServerOptions options;
    // Both ends are the same port, as in "40123-40123", so a single grant exhausts the range.
    options.extraArguments = {"--data-ports", std::to_string(free) + "-" + std::to_string(free)};
    velk_test::ServerProcess server(options);
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_EQ(cmd.Port(Type::kUploadFolder, L"D:\\a"), free);
    // The range is used up while that grant waits.
    const std::wstring second = cmd.Ask(Type::kUploadFolder, {{L"source_path", L"D:\\b"}});
    EXPECT_EQ(second.rfind(L"ERROR,no data port available", 0), 0u) << RADOZEZ::WideToUtf8(second);
}

TEST(ServerProgram, AnUploadCutByAServerCrashResumesAfterTheRestart) {
    // The folder is declared outside the inner block so that it outlives the first server and the
    // second finds the partial in it.
    velk_test::TempDir disk;
    velk_test::ServerOptions options;
    options.disks = {{'D', disk.path()}};
    const size_t block = VELK::kBlockSize;
    const std::string bytes = velk_test::PatternBytes(3 * block + 9, 2);
    {
        velk_test::ServerProcess server(options);
        Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
        server_test::Data data(server.host(), cmd.Port(Type::kUpload, L"D:\\c.bin"));
        ASSERT_TRUE(data.Greet());
        ASSERT_EQ(data.Announce(L"D:\\c.bin", static_cast<int64_t>(bytes.size())), std::string("0"));
        // Two and a half blocks are sent, but only whole blocks count as held: the half must be
        // sent again after the restart.
        ASSERT_TRUE(data.wire().SendBytes(bytes.substr(0, 2 * block + block / 2)));
        // Wait (bounded) until the partial records the two whole blocks.
        const std::string partial = disk.sub(VELK_Server::PartialName("c.bin"));
        int64_t held = 0;
        for (int i = 0; i < 400 && held < static_cast<int64_t>(2 * block); ++i) {
            std::ifstream in(partial, std::ios::binary);
            char record[VELK_Server::kPartialRecordSize];
            // The record lies behind the room for the full upload, at offset bytes.size(). Until
            // the file reaches that far the read fails and the loop tries again.
            in.seekg(static_cast<std::streamoff>(bytes.size()));
            if (!in.read(record, sizeof record) ||
                !VELK_Server::DecodePartialRecord(record, static_cast<int64_t>(bytes.size()), held))
                held = 0;
            if (held < static_cast<int64_t>(2 * block))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(held, static_cast<int64_t>(2 * block));
        // SIGKILL cannot be caught, so the server has no chance to tidy up or write a last record;
        // what the restart finds was on disk already.
        ASSERT_EQ(::kill(server.process().pid(), SIGKILL), 0);
        server.process().WaitForExit(10000);
    }
    // The same options give the second server the same disk, and the login is made the same way,
    // as a partial is resumed only by the login that sent it.
    velk_test::ServerProcess server(options);
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    server_test::Data data(server.host(), cmd.Port(Type::kUpload, L"D:\\c.bin"));
    ASSERT_TRUE(data.Greet());
    const auto offset = data.Upload(L"D:\\c.bin", bytes);
    ASSERT_TRUE(offset);
    // The blocks recorded before the crash.
    EXPECT_EQ(*offset, std::to_string(2 * block)) << server.Transcript();
    // Comparing the whole file shows that the blocks kept from before the crash and those sent
    // after it join without a gap.
    EXPECT_EQ(ReadFile(disk.sub("c.bin")), bytes);
}

}  // namespace
