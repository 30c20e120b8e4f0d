// Attacks that the server's and the library's own suites do not already
// play (see docs/reliability.md for the whole list): hostile remote paths
// through the library's own members, the edges of a folder grant, broken
// frames, resource limits, and a hostile server against the library. Each
// is refused with a clear error and nothing is written where it must not be.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "platform/CharacterSets.h"
#include "protocol/DataProtocol.h"
#include "protocol/ResumeTrailer.h"
#include "server_client.h"
#include "transfer/VELK_DTP.h"

namespace {

using namespace server_test;
using VELK::CVELK_Cmd;
using velk_test::ServerProcess;
using velk_test::TempDir;

// Plays bad input against both ends of the protocol and checks the refusal as well as what is left
// on disk. The first fixture drives a real server process through the library's own members, with
// folder snapshots taken at the end of its setup as the baseline to compare with. The second
// builds requests and frames by hand to get at grants, limits and framing below the library. The
// remaining tests turn the roles round: a scripted peer answers the library frame by frame, so its
// reads must follow the order in which the library sends. Those tests release the client before
// they wait for the peer.
std::string Narrow(const std::wstring& text) { return RADOZEZ::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return RADOZEZ::Utf8ToWide(text); }

// Instances come from CVELK_Cmd::Instance and go back through Release, so the unique_ptr needs
// this deleter in place of a plain delete.
struct ReleaseClient {
    void operator()(CVELK_Cmd* p) const { CVELK_Cmd::Release(p); }
};
using Client = std::unique_ptr<CVELK_Cmd, ReleaseClient>;

// Every entry below root with its size (-1 for folders and links), so that
// any change shows.
std::map<std::string, long long> Snapshot(const std::string& root) {
    // Keyed by the path relative to root, so two snapshots of one folder compare with ==. Names
    // and sizes are recorded, not contents or times.
    std::map<std::string, long long> out;
    // The iterator does not descend into linked folders by default. That matters here, because the
    // fixture's disk holds a link to its own parent and following it would go round in circles.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // is_regular_file looks through a link to its target, so the separate is_symlink test is
        // what keeps a link to a file at -1.
        const bool plain = it->is_regular_file() && !it->is_symlink();
        out[fs::relative(it->path(), root).string()] =
            plain ? static_cast<long long>(it->file_size()) : -1;
    }
    return out;
}

// The server's disk sits beside a folder it must never reach.
class LibraryAttacks : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scratch_.sub("disk/docs"));
        WriteFile(scratch_.sub("disk/docs/in.txt"), "inside");
        WriteFile(scratch_.sub("outside/secret"), "secret");
        // This link leads straight out of the disk, so D:\out\secret names the secret file without
        // any dot-dot in the path.
        fs::create_directory_symlink(scratch_.sub("outside"), scratch_.sub("disk/out"));
        fs::create_directory_symlink("..", scratch_.sub("disk/up"));
        velk_test::ServerOptions options;
        options.disks = {{'D', scratch_.sub("disk")}};
        // Failed logins are refused here, not slowed down for long (the
        // growing delay has tests of its own).
        options.extraArguments = {"--login-delay-max", "1"};
        server_ = std::make_unique<ServerProcess>(options);
        client_.reset(CVELK_Cmd::Instance());
        client_->logIn(server_->whost(), server_->port(), L"", L"s", server_->wuser(),
                       server_->wpassword());
        WriteFile(local_.sub("up/file.txt"), "payload");
        fs::create_directories(local_.sub("down"));
        // Taken last, once the server is started, the login is made and the local files exist, so
        // any later difference comes from the test body.
        before_ = Snapshot(scratch_.path());
        localBefore_ = Snapshot(local_.path());
    }

    // Members are destroyed in reverse order: the client is released first, then the server goes,
    // and the folders both were using are removed last.
    TempDir scratch_;
    TempDir local_;
    std::unique_ptr<ServerProcess> server_;
    Client client_;
    std::map<std::string, long long> before_, localBefore_;
};

// Runs the full cross product of bad paths and library members. The snapshots are compared once
// after the loops, so a difference there says that something changed but not which call did it;
// the traces only name calls whose own result was wrong.
TEST_F(LibraryAttacks, HostileRemotePathsAreRefusedThroughEveryMember) {
    // Each round adds a backslash and 250 letters, 251 characters in all. From the 2 of "D:" the
    // loop passes 40000 after 160 rounds, at 40162. Every component stays below the usual 255
    // limit for a name, so it is the total length that is tested here; the 300-letter name in the
    // list tests a single component.
    std::wstring longPath = L"D:";
    while (longPath.size() < 40000) longPath += L"\\" + std::wstring(250, L'p');
    // The literals with control characters are split before the b because a hex escape takes in
    // every hex digit that follows: "\x07b" would be the single character 0x7b, an opening brace,
    // and no control character would be sent.
    const std::wstring paths[] = {
        L"D:\\..\\outside\\secret",
        L"D:\\docs\\..\\..\\outside",
        L"/etc/passwd",
        L"\\\\host\\share\\x",
        L"C:\\Windows",
        L"D:\\out\\secret",
        L"D:\\up\\outside\\secret",
        L"D:\\docs\\a\x07"
        L"b",
        L"D:\\docs\\a\x7f"
        L"b",
        L"D:\\docs\\a\x85"
        L"b",
        L"D:\\docs\\" + std::wstring(300, L'n'),
        longPath,
        L"D:\\docs\\.velk-partial.in.txt",
    };
    const std::wstring host = server_->whost();
    const int port = server_->port();
    for (const std::wstring& path : paths) {
        // Cut to 80 characters, or the 40162-character path would flood the report of a failure.
        SCOPED_TRACE(Narrow(path.substr(0, 80)));
        // The actions capture by reference the path, the task number and the local paths of the
        // current round, so the table is built anew inside the loop and must not outlive it.
        struct Call {
            const char* name;
            std::function<int()> run;
        };
        int task = 0;
        std::wstring answer;
        // An existing, readable file, so that an upload can fail only because of the remote path.
        const std::wstring local = Wide(local_.sub("up/file.txt"));
        const std::wstring down = Wide(local_.sub("down"));
        const Call calls[] = {
            {"upload",
             [&] { return client_->upload(host, port, L"", L"", local, path, task, false); }},
            {"download",
             [&] {
                 return client_->download(host, port, L"", L"", path, down, L"x", task, false);
             }},
            {"mk", [&] { return client_->mk(host, port, L"", L"", path, false); }},
            {"rm", [&] { return client_->rm(host, port, L"", L"", path); }},
            {"delFile", [&] { return client_->delFile(host, port, L"", L"", path); }},
            {"renameFile", [&] { return client_->renameFile(host, port, L"", L"", path, L"r"); }},
            {"copy from", [&] { return client_->copy(host, port, L"", L"", path, L"D:\\docs"); }},
            {"copy to",
             [&] { return client_->copy(host, port, L"", L"", L"D:\\docs\\in.txt", path); }},
            {"copyFolder to",
             [&] { return client_->copyFolder(host, port, L"", L"", path, L"D:\\docs"); }},
            {"folderSize", [&] { return client_->folderSize(host, port, L"", L"", path, answer); }},
            {"upLoadFolder",
             [&] {
                 return client_->upLoadFolder(host, port, L"", L"", Wide(local_.sub("up")), path,
                                              task, false, 0);
             }},
            {"downLoadFolder",
             [&] {
                 return client_->downLoadFolder(host, port, L"", L"", path, down, task, false, 0);
             }},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            const int result = call.run();
            // mk of a path without a backslash has no parent to make under
            // and, by design, sends nothing.
            if (std::string(call.name) == "mk" && path.find(L'\\') == std::wstring::npos) {
                // Of the paths above only /etc/passwd has no backslash. With nothing sent there is
                // no refusal to look for, so the error checks below are skipped.
                EXPECT_EQ(result, 0);
                continue;
            }
            // The size of a partial's name is what this login's upload of
            // the file holds: nothing here, and no file behind it is read.
            if (std::string(call.name) == "folderSize" && path == L"D:\\docs\\.velk-partial.in.txt") {
                // The exception is for folderSize alone; the other members must still refuse the
                // name of a partial.
                EXPECT_EQ(result, 0);
                EXPECT_EQ(answer, L"0");
                continue;
            }
            // The transfers run with waiting switched off from the background, so this result
            // covers the transfer itself and not merely its start.
            EXPECT_EQ(result, -1);
            // The refusal, with its reason, reaches the host.
            EXPECT_NE(client_->GetErrorNumber(), 0) << Narrow(client_->GetLastError1());
            EXPECT_FALSE(client_->GetLastError1().empty());
        }
        // dir returns a listing and no result code, so a refusal shows as empty text together with
        // the error number.
        EXPECT_TRUE(client_->dir(host, port, L"", L"", path).empty());
        EXPECT_EQ(client_->GetErrorNumber(), -1);
    }
    // New names that are not names.
    for (const std::wstring name :
         {L"..", L"..\\x", L"a\\b", L"a/b", L"/etc", L".velk-partial.x", L""}) {
        SCOPED_TRACE(Narrow(name));
        // The source exists and is allowed, which leaves the new name as the only reason to
        // refuse. The list has parent steps, both kinds of separator, an absolute path, the prefix
        // of the server's partials and an empty name.
        EXPECT_EQ(client_->renameFile(host, port, L"", L"", L"D:\\docs\\in.txt", name), -1);
        EXPECT_EQ(client_->renameFolder(host, port, L"", L"", L"D:\\docs", name), -1);
    }
    EXPECT_EQ(Snapshot(scratch_.path()), before_);
    EXPECT_EQ(Snapshot(local_.path()), localBefore_);
    // The connection is still good for honest work.
    EXPECT_NE(client_->listFile(host, port, L"", L"", L"D:\\docs").find(L"in.txt"),
              std::wstring::npos);
}

TEST_F(LibraryAttacks, WrongOrMissingPasswordsGetNothingDone) {
    const std::wstring host = server_->whost();
    const int port = server_->port();
    // Several entries are near misses: one character too many, the first one missing, or a line
    // break after the right user. They would get through a comparison that trims its input or
    // looks at only part of it. substr(1) needs a password that is not empty.
    const std::pair<std::wstring, std::wstring> logins[] = {
        {server_->wuser(), L""},
        {server_->wuser(), server_->wpassword() + L" "},
        {server_->wuser(), server_->wpassword().substr(1)},
        {L"", L""},
        {L"root", L"root"},
        {server_->wuser() + L"\n", server_->wpassword()},
    };
    for (const auto& [user, password] : logins) {
        SCOPED_TRACE(Narrow(user + L"/" + password));
        // A new client for each login, apart from the fixture's one, so that no connection that is
        // already logged in can serve these commands.
        Client stranger(CVELK_Cmd::Instance());
        stranger->logIn(host, port, L"", L"s", user, password);
        int task = 0;
        // The result of logIn is not examined; the refusal is expected from the first command that
        // needs the connection, with its reason in the error text.
        EXPECT_EQ(stranger->upload(host, port, L"", L"", Wide(local_.sub("up/file.txt")),
                                   L"D:\\docs\\new.txt", task, false),
                  -1);
        EXPECT_NE(stranger->GetLastError1().find(L"login refused"), std::wstring::npos)
            << Narrow(stranger->GetLastError1());
        EXPECT_EQ(stranger->mk(host, port, L"", L"", L"D:\\made", false), -1);
        EXPECT_EQ(stranger->delFile(host, port, L"", L"", L"D:\\docs\\in.txt"), -1);
        EXPECT_TRUE(stranger->listdisk(host, port, L"", L"").empty());
    }
    EXPECT_EQ(Snapshot(scratch_.path()), before_);
    // Two of the logins carry the complete right password, one with a space added and one under a
    // wrong user name. A server that logged what it was sent would therefore show it in these
    // lines.
    for (const std::string& line : server_->process().ErrorLines())
        EXPECT_EQ(line.find(server_->password()), std::string::npos) << line;
}

velk_test::ServerOptions ShortIoTimeout() {
    velk_test::ServerOptions options;
    options.ioTimeout = 2;  // a frame that never completes is given up soon
    return options;
}

class WireAttacks : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared. The disk path and the command
    // connection both ask the server for their values, so it has to stay first.
    ServerProcess server{ShortIoTimeout()};
    std::string disk = server.disk();
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
};

TEST_F(WireAttacks, AFolderGrantCoversItsFolderOnly) {
    fs::create_directories(disk + "/up");
    fs::create_directories(disk + "/upx");
    fs::create_directories(disk + "/other");
    // The grant is asked for on the command connection and answered with the port for the data
    // connection; 0 means there was none.
    const uint16_t port = cmd.Port(Type::kUploadFolder, L"D:\\up");
    ASSERT_NE(port, 0);
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    const std::wstring outside[] = {
        L"D:\\upx\\a.txt",  // a sibling whose name starts like the grant's
        L"D:\\other\\a.txt",
        L"D:\\up",  // the granted folder itself is no file below it
        L"D:\\a.txt",        L"D:\\up\\..\\other\\a.txt", L"E:\\up\\a.txt",
    };
    for (const std::wstring& path : outside) {
        SCOPED_TRACE(Narrow(path));
        const auto reply = data.Announce(path, 3);
        // rfind with position 0 tests whether the reply starts with the text. A closed connection
        // gives no reply, which value_or turns into an empty string, and that fails the test: an
        // answer is required here, not just a hang-up.
        EXPECT_EQ(reply.value_or("").rfind("ERROR,", 0), 0u) << reply.value_or("<closed>");
    }
    // The connection stays in step for what the grant does allow.
    EXPECT_EQ(data.Upload(L"D:\\up\\deep.txt", "yes"), std::string("0"));
    EXPECT_EQ(ReadFile(disk + "/up/deep.txt"), "yes");
    // The refusals must also have left nothing behind at the places the paths named.
    EXPECT_FALSE(fs::exists(disk + "/upx/a.txt"));
    EXPECT_FALSE(fs::exists(disk + "/other/a.txt"));
    EXPECT_FALSE(fs::exists(disk + "/a.txt"));

    // A folder download grant sends nothing from outside its folder.
    WriteFile(disk + "/other/secret.txt", "s");
    WriteFile(disk + "/up/mine.txt", "m");
    const std::wstring structure = cmd.Ask(Type::kFolderInfo, L"D:\\up");
    const size_t at = structure.find(L"port=\"");
    ASSERT_NE(at, std::wstring::npos) << Narrow(structure);
    // The match starts at the p, and port=" is 6 characters long, so at + 6 is the first digit of
    // the port number.
    Data down(server.host(), VELK::ReadDataPort(structure.substr(at + 6)));
    ASSERT_TRUE(down.Greet());
    for (const std::wstring path : {L"D:\\other\\secret.txt", L"D:\\upx\\..\\other\\secret.txt"}) {
        SCOPED_TRACE(Narrow(path));
        EXPECT_EQ(down.Download(path).value_or("").rfind("ERROR,", 0), 0u);
    }
    // Asked for on the same connection after two refusals, so a refusal must neither end the grant
    // nor leave bytes unread.
    EXPECT_EQ(down.Download(L"D:\\up\\mine.txt"), std::string("m"));
}

TEST_F(WireAttacks, BrokenFramesCloseTheConnectionAndTheServerStaysUp) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Builds a raw length header: the digits at the front, zero bytes up to the fixed size. Longer
    // input is cut to that size, so replace never makes the string grow; "-2" becomes those two
    // characters followed by zeros.
    auto header = [](const std::string& digits) {
        std::string h(VELK::kFrameHeaderSize, '\0');
        h.replace(0, std::min(digits.size(), h.size()), digits.substr(0, h.size()));
        return h;
    };
    // Each entry breaks one rule. The first length is 67108866, 2 over 64 MiB and even, so that
    // being odd is not the reason. Text travels as two-byte units, which makes 3 impossible, and
    // the 4 bytes "ab" lack the closing zero unit that would make them 6. The last announces 100
    // bytes and sends one.
    const Case cases[] = {
        {"beyond the request limit", header(std::to_string((64 << 20) + 2))},
        {"255 digits", header(std::string(255, '9'))},
        {"negative", header("-2")},
        {"not digits", header("abc")},
        {"odd length", header("3") + "abc"},
        {"no terminator", header("4") + std::string("a\0b\0", 4)},
        {"cut payload", header("100") + "x"},
    };
    // In this round the sender hangs up right after its bytes, so the server meets the broken
    // frame and the close together. The next round keeps the connection open and watches what the
    // server does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, because a broken frame leaves no known point at which
        // the next one could start.
        Commands attacker(server.host(), server.port(), server.wuser(), server.wpassword());
        ASSERT_TRUE(attacker.wire().SendBytes(c.bytes));
        attacker.wire().Close();
        // An honest connection is served meanwhile.
        EXPECT_FALSE(IsError(cmd.Ask(Type::kListDisk)));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Commands attacker(server.host(), server.port(), server.wuser(), server.wpassword());
        ASSERT_TRUE(attacker.wire().SendBytes(c.bytes));
        // Refused with an answer, or the connection closed: never hung.
        const auto answer = attacker.wire().ReceiveFrame(5);
        // Both outcomes are allowed. Without a frame the connection may be closed or just silent,
        // and WaitClosed tells the two apart.
        if (answer) {
            EXPECT_TRUE(IsError(*answer)) << Narrow(*answer);
        } else {
            EXPECT_TRUE(attacker.wire().WaitClosed(10000));
        }
    }
    EXPECT_TRUE(server.process().Running());
}

TEST_F(WireAttacks, AnUploadBeyondTheFreeSpaceIsRefusedBeforeAnyByte) {
    const uint16_t port = cmd.Port(Type::kUpload, L"D:\\huge.bin");
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    // 1 << 55 bytes is 32 PiB, more than a test disk has free yet still positive in a signed
    // 64-bit number. The braces make the 1 an int64_t; shifting a plain int that far is undefined.
    const auto reply = data.Announce(L"D:\\huge.bin", int64_t{1} << 55);
    EXPECT_EQ(reply.value_or("").rfind("ERROR,", 0), 0u) << reply.value_or("<closed>");
    // The reason is checked too, so a refusal for some other cause does not pass for this one.
    EXPECT_NE(reply.value_or("").find("free space"), std::string::npos) << reply.value_or("");
    // The disk has to be empty: any entry fails the test, a hidden partial included.
    for (const auto& entry : fs::directory_iterator(disk)) ADD_FAILURE() << entry.path();
}

TEST_F(WireAttacks, GrantsPerConnectionAreLimited) {
    std::vector<uint16_t> ports;
    // The names g0 to g15 are all different and no data connection is opened for them, so all
    // sixteen grants are still waiting when the seventeenth is asked for.
    for (int i = 0; i < 16; ++i) {
        const std::wstring answer = cmd.Ask(Type::kUpload, L"D:\\g" + std::to_wstring(i));
        ASSERT_FALSE(IsError(answer)) << i << ": " << Narrow(answer);
    }
    const std::wstring refused = cmd.Ask(Type::kUpload, L"D:\\one-more");
    EXPECT_NE(refused.find(L"too many transfers"), std::wstring::npos) << Narrow(refused);
    // Another connection of the same user is not starved by it.
    Commands other(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_FALSE(IsError(other.Ask(Type::kUpload, L"D:\\elsewhere")));
}

// A server that is not to be trusted, against the library.
TEST(HostileServer, AnAbsurdAnswerLengthFailsTheCommandWithoutTakingMemory) {
    // The script sends a header and no payload, then holds the connection open. The library has to
    // fail on the length alone, since no close comes to help it.
    velk_test::ScriptedPeer peer({[](velk_test::PeerConnection& c) {
        c.ReadFrame();  // login
        c.ReadFrame();  // the request
        std::string header(VELK::kFrameHeaderSize, '\0');
        const std::string length = "999999999999999";
        // Fifteen nines fit a signed 64-bit number, so the length parses without overflow and only
        // its size is out of reason.
        header.replace(0, length.size(), length);
        c.Write(header);
        c.WaitForClose(10000);
    }});
    Client client(CVELK_Cmd::Instance());
    client->logIn(L"127.0.0.1", peer.port(), L"", L"s", L"u", L"p");
    EXPECT_TRUE(client->dir(L"127.0.0.1", peer.port(), L"", L"", L"D:").empty());
    EXPECT_NE(client->GetErrorNumber(), 0);
    EXPECT_FALSE(client->GetLastError1().empty());
    // Releasing the client closes its connection, which is what the script is waiting for. With
    // Wait first, the script would sit out its ten seconds.
    client.reset();
    EXPECT_TRUE(peer.Wait());
}

TEST(HostileServer, AnAbsurdDownloadSizeWritesNoGiantFile) {
    TempDir local;
    // The first script has to announce the port of the peer that is still being constructed. It
    // therefore captures this pointer by reference; the pointer is set right after construction
    // and before the client connects, so it is valid when the script reads it.
    velk_test::ScriptedPeer* self = nullptr;
    velk_test::ScriptedPeer peer({[&self](velk_test::PeerConnection& c) {
                                      c.ReadFrame();  // login
                                      c.ReadFrame();  // download request
                                      // Scripts run one after the other: this one ends here so that
                                      // the data connection's can start.
                                      c.WriteFrame(std::to_wstring(self->port()));
                                  },
                                  [](velk_test::PeerConnection& c) {
                                      c.ReadFrame();  // greeting
                                      c.WriteFrame(L"OK");
                                      c.ReadFrame();  // path
                                      c.ReadFrame();  // direction
                                      // This is 2 to the power of 62. It is positive and leaves
                                      // room to add a trailer without overflow, so a check of the
                                      // sign alone would let it through.
                                      c.WriteControlBlock("4611686018427387904");
                                      // The client may give the file up at once; else it gets a
                                      // little and an end.
                                      if (c.ReadSome(255, 10000).empty()) return;
                                      c.Write(std::string(1000, 'x'));
                                      c.Close();
                                  }});
    self = &peer;
    Client client(CVELK_Cmd::Instance());
    // A short limit, set before the download starts, keeps the test brief if the library goes on
    // waiting for data.
    VELK::ClientInternals::Transfers(*client).SetDataTimeout(ACE_Time_Value(5));
    client->logIn(L"127.0.0.1", peer.port(), L"", L"s", L"u", L"p");
    int task = 0;
    EXPECT_EQ(client->download(L"127.0.0.1", peer.port(), L"", L"", L"D:\\big.bin",
                               Wide(local.path()), L"", task, false),
              -1);
    EXPECT_NE(client->GetErrorNumber(), 0);
    EXPECT_FALSE(client->GetLastError1().empty());
    std::cout << "absurd download size: " << Narrow(client->GetLastError1()) << " ("
              << client->GetErrorNumber() << ")\n";
    const std::string file = local.sub("big.bin");
    // The library may give up before it creates the file, so a missing file is fine. If there is
    // one, its length and its allocated blocks are checked separately, because a sparse file can
    // be long and occupy little, and blocks reserved ahead can do the reverse.
    if (fs::exists(file)) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_LE(status.st_size, 1000);
        // st_blocks counts units of 512 bytes whatever the block size of the file system, so the
        // limit of 64 KiB equals 128 units.
        EXPECT_LE(status.st_blocks * 512, 64 * 1024);
    }
    client.reset();
    EXPECT_TRUE(peer.Wait());
}

// The download allocates disk blocks ahead of its data; a server that
// announces far more than it sends leaves the file holding the blocks of
// its whole pieces and its trailer, the pieces intact.
TEST(HostileServer, ADownloadCutShortKeepsOnlyTheBlocksOfWhatItHolds) {
    TempDir local;
    constexpr int64_t kAnnounced = int64_t{256} << 20;
    // One whole block and 1000 bytes of the next. The extra bytes do arrive but complete no block,
    // so they must not count as held.
    const std::string sent = velk_test::PatternBytes(VELK::kBlockSize + 1000, 5);
    velk_test::ScriptedPeer* self = nullptr;
    velk_test::ScriptedPeer peer({[&self](velk_test::PeerConnection& c) {
                                      c.ReadFrame();  // login
                                      c.ReadFrame();  // download request
                                      c.WriteFrame(std::to_wstring(self->port()));
                                  },
                                  [&sent](velk_test::PeerConnection& c) {
                                      c.ReadFrame();  // greeting
                                      c.WriteFrame(L"OK");
                                      c.ReadFrame();  // path
                                      c.ReadFrame();  // direction
                                      c.WriteControlBlock(std::to_string(kAnnounced));
                                      // The client answers the size with the offset it wants to
                                      // start from. In an empty folder that is 0; on any other
                                      // answer the script ends without sending data, and the
                                      // checks below fail.
                                      if (c.ReadControlBlock() != "0") return;
                                      c.Write(sent);
                                      c.Close();
                                  }});
    self = &peer;
    Client client(CVELK_Cmd::Instance());
    VELK::ClientInternals::Transfers(*client).SetDataTimeout(ACE_Time_Value(5));
    client->logIn(L"127.0.0.1", peer.port(), L"", L"s", L"u", L"p");
    int task = 0;
    EXPECT_EQ(client->download(L"127.0.0.1", peer.port(), L"", L"", L"D:\\cut.bin",
                               Wide(local.path()), L"", task, false),
              -1);
    client.reset();
    EXPECT_TRUE(peer.Wait());
    const std::string file = local.sub("cut.bin");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The trailer sits behind the announced size and not behind the received data, so the file is
    // 256 MiB plus the trailer long although little more than one block came in.
    EXPECT_EQ(status.st_size, kAnnounced + static_cast<off_t>(VELK::kTrailerSize));
    // The whole piece, the trailer's block and a little for the file system.
    EXPECT_LE(status.st_blocks * 512, static_cast<off_t>(VELK::kBlockSize) + 64 * 1024);
    std::ifstream in(file, std::ios::binary);
    std::string held(VELK::kBlockSize, '\0');
    ASSERT_TRUE(in.read(held.data(), static_cast<std::streamsize>(held.size())));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole blocks of binary
    // data.
    EXPECT_TRUE(held == sent.substr(0, VELK::kBlockSize));
    unsigned char trailer[VELK::kTrailerSize];
    in.seekg(kAnnounced);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(trailer), sizeof trailer));
    // Starts at a value no trailer should yield, so an offset that was never filled in cannot
    // pass.
    int64_t offset = -1;
    EXPECT_TRUE(VELK::DecodeTrailer(trailer, kAnnounced, offset));
    // The offset is one block and not one block plus 1000: a repeated download would start at the
    // last block boundary and fetch the loose bytes again.
    EXPECT_EQ(offset, static_cast<int64_t>(VELK::kBlockSize));
}

}  // namespace
