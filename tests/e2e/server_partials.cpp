// Unfinished uploads on velk-server, against the real program: uploads of one
// name at once, whose partial an upload may resume, expiry, the free space
// that running uploads still need, and removing a partial.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "server_client.h"
#include "storage/PartialRecord.h"

namespace {

namespace fs = std::filesystem;
namespace Type = VELK::CommandType;
using server_test::Commands;
using server_test::Data;
using server_test::IsError;
using velk_test::PatternBytes;
using velk_test::ReadFile;

constexpr size_t kBlock = VELK::kBlockSize;

std::vector<std::string> ReservedNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(".velk-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Where the second upload of a pair begins, against the first.
enum class Start { kTogether, kAfterFirstBlock, kBeforeLastPiece };

std::wstring Login(const std::wstring& user, const std::wstring& password,
                   const std::wstring& session) {
    return VELK::BuildCommand(VELK::CommandType::kLogin, nullptr,
                              {{L"LoginServer", L"127.0.0.1"},
                               {L"port", L"0"},
                               {L"sessionId", session},
                               {L"user", user},
                               {L"pwd", password}});
}

class ServerPartials : public ::testing::Test {
protected:
    velk_test::ServerProcess server;
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::string disk = server.disk();

    // The partial's record for an upload of size bytes, once it records
    // want (the server writes it when it sees a cut), bounded; -1 without.
    int64_t HeldByPartial(const std::string& name, int64_t size, int64_t want,
                          const std::string& folder = "") {
        const std::string path = disk + folder + "/" + VELK_Server::PartialName(name);
        int64_t held = -1;
        for (int i = 0; i < 400; ++i) {
            std::ifstream in(path, std::ios::binary);
            char record[VELK_Server::kPartialRecordSize];
            in.seekg(size);
            if (in.read(record, sizeof record) &&
                VELK_Server::DecodePartialRecord(record, size, held) && held == want)
                return held;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return held;
    }

    // Sends the first cut bytes of an upload of bytes and breaks off.
    void CutUpload(Commands& commands, const std::wstring& remote, const std::string& bytes,
                   size_t cut) {
        Data up = Open(commands, remote);
        ASSERT_EQ(up.Announce(remote, static_cast<int64_t>(bytes.size())), std::string("0"));
        ASSERT_TRUE(up.wire().SendBytes(bytes.substr(0, cut)));
    }

    Data Open(Commands& commands, const std::wstring& path) {
        const uint16_t port = commands.Port(Type::kUpload, path);
        EXPECT_NE(port, 0u) << "no data port for " << RADOZEZ::WideToUtf8(path);
        Data data(server.host(), port);
        EXPECT_TRUE(data.Greet());
        return data;
    }
};

// Success is claimed only with the final block; what the file then holds is
// one of the uploads that claimed it, whole.
struct Claim {
    bool succeeded = false;
    std::string reply;
};

Claim Finish(Data& data, const std::string& bytes, size_t from) {
    Claim claim;
    if (!data.wire().SendBytes(bytes.substr(from))) return claim;
    claim.succeeded = data.wire().ReceiveBlock().has_value();
    return claim;
}

TEST_F(ServerPartials, TwoUploadsOfOneNameEndWithOneWholeFileAndHonestResults) {
    struct Case {
        const char* name;
        size_t firstSize;
        size_t secondSize;
        Start start;
    };
    const Case cases[] = {
        {"equal sizes, together", 3 * kBlock + 17, 3 * kBlock + 17, Start::kTogether},
        {"equal sizes, after a block", 3 * kBlock + 17, 3 * kBlock + 17, Start::kAfterFirstBlock},
        {"equal sizes, before the last piece", 3 * kBlock + 17, 3 * kBlock + 17,
         Start::kBeforeLastPiece},
        {"one block each, before the last piece", kBlock, kBlock, Start::kBeforeLastPiece},
        {"small and large, before the last piece", 1000, 2 * kBlock + 5, Start::kBeforeLastPiece},
        {"large and small, after a block", 2 * kBlock + 5, 1000, Start::kAfterFirstBlock},
        {"large and small, together", 2 * kBlock + 5, 1000, Start::kTogether},
    };
    constexpr int kRounds = 6;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::wstring remote = L"D:\\same.bin";
            const std::string first = PatternBytes(c.firstSize, 2 * round + 1);
            const std::string second = PatternBytes(c.secondSize, 2 * round + 2);
            Data a = Open(cmd, remote);
            Data b = Open(cmd, remote);
            const auto firstOffset = a.Announce(remote, static_cast<int64_t>(first.size()));
            ASSERT_TRUE(firstOffset.has_value());
            ASSERT_FALSE(IsError(RADOZEZ::Utf8ToWide(*firstOffset))) << *firstOffset;
            const size_t from = static_cast<size_t>(std::stoll(*firstOffset));
            size_t sent = from;
            if (c.start == Start::kAfterFirstBlock) sent = std::min(first.size(), from + kBlock);
            if (c.start == Start::kBeforeLastPiece) sent = first.size() - 10;
            ASSERT_TRUE(a.wire().SendBytes(first.substr(from, sent - from)));
            auto secondClaim = std::async(std::launch::async, [&] {
                Claim claim;
                const auto offset = b.Announce(remote, static_cast<int64_t>(second.size()));
                if (!offset) return claim;
                claim.reply = *offset;
                if (IsError(RADOZEZ::Utf8ToWide(*offset))) return claim;
                return Finish(b, second, static_cast<size_t>(std::stoll(*offset)));
            });
            // The second is on its way (most likely waiting for the first's
            // partial) before the first ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const Claim firstClaim = Finish(a, first, sent);
            // A client ends its connection after its last file.
            a.wire().Close();
            const Claim other = secondClaim.get();
            b.wire().Close();
            EXPECT_TRUE(firstClaim.succeeded || other.succeeded);
            if (!other.succeeded) {
                EXPECT_EQ(other.reply.rfind("ERROR,", 0), 0u)
                    << "a second upload that was not refused broke: " << other.reply;
            }
            // Sessions let go of their partials once their connections end.
            std::string held;
            for (int i = 0; i < 200; ++i) {
                held = ReadFile(disk + "/same.bin");
                if (ReservedNames(disk).empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const bool isFirst = firstClaim.succeeded && held == first;
            const bool isSecond = other.succeeded && held == second;
            EXPECT_TRUE(isFirst || isSecond)
                << "stored " << held.size() << " bytes; first " << first.size()
                << (firstClaim.succeeded ? " (claimed)" : "") << ", second " << second.size()
                << (other.succeeded ? " (claimed)" : "") << ", second's reply " << other.reply;
            EXPECT_TRUE(ReservedNames(disk).empty());
            if (HasFailure()) return;
        }
    }
}

// A partial belongs to the user and the login session text that sent it: a
// client that logs in with the same text resumes, any other starts at 0.
TEST_F(ServerPartials, OnlyTheSameUserWithTheSameSessionTextResumes) {
    velk_test::AddServerUser(server.usersFile(), "bob", "bob-password");
    const std::wstring me = server.wuser();
    const std::wstring myPassword = server.wpassword();
    struct Case {
        const char* name;
        std::wstring user;
        std::wstring password;
        std::wstring session;
        bool resumes;
    };
    const Case cases[] = {
        {"same user, same session text", me, myPassword, L"transfer-1", true},
        {"same user, fresh session text", me, myPassword, L"transfer-2", false},
        {"same user, no session text", me, myPassword, L"", false},
        {"another user, same session text", L"bob", L"bob-password", L"transfer-1", false},
        {"another user, fresh session text", L"bob", L"bob-password", L"other", false},
    };
    const size_t cut = kBlock + 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mine = PatternBytes(2 * kBlock + 100, 11);
        const std::string theirs = PatternBytes(mine.size(), 12);
        const int64_t size = static_cast<int64_t>(mine.size());
        {
            Commands starter(server.host(), server.port(), Login(me, myPassword, L"transfer-1"));
            CutUpload(starter, L"D:\\doc.bin", mine, cut);
        }
        ASSERT_EQ(HeldByPartial("doc.bin", size, cut), static_cast<int64_t>(cut));
        Commands next(server.host(), server.port(), Login(c.user, c.password, c.session));
        const std::string& bytes = c.resumes ? mine : theirs;
        {
            Data up = Open(next, L"D:\\doc.bin");
            EXPECT_EQ(up.Upload(L"D:\\doc.bin", bytes), c.resumes ? std::to_string(cut) : "0");
        }
        EXPECT_EQ(ReadFile(disk + "/doc.bin"), bytes);
        EXPECT_TRUE(ReservedNames(disk).empty());
        fs::remove(disk + "/doc.bin");
    }
}

// Uploads that are running hold the space they still need: two that fit the
// disk only one at a time are not both let in.
TEST_F(ServerPartials, TheFreeSpaceCheckCountsWhatRunningUploadsStillNeed) {
    struct statvfs space {};
    ASSERT_EQ(::statvfs(disk.c_str(), &space), 0);
    const int64_t free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    const int64_t size = free / 10 * 6;
    ASSERT_GT(size, 0);
    Data first = Open(cmd, L"D:\\one.bin");
    EXPECT_EQ(first.Announce(L"D:\\one.bin", size), std::string("0"));
    {
        Data second = Open(cmd, L"D:\\two.bin");
        const auto reply = second.Announce(L"D:\\two.bin", size).value_or("<closed>");
        EXPECT_EQ(reply.rfind("ERROR,", 0), 0u) << reply;
        EXPECT_NE(reply.find("free space"), std::string::npos) << reply;
    }
    // Once the first has gone, its space is free again.
    first.wire().Close();
    std::string reply;
    for (int i = 0; i < 100; ++i) {
        Data third = Open(cmd, L"D:\\two.bin");
        reply = third.Announce(L"D:\\two.bin", size).value_or("<closed>");
        if (reply == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(reply, "0");
}

// A user who announces nearly all the free space and then trickles the data
// cannot keep another user's uploads off the disk: the trickle misses the
// pace, its reservation lapses, and the honest upload gets in while the
// trickle goes on. The disk's free space moves with everything else on the
// machine, so the reservation is watched through the words of a refusal
// that no free space can change: an upload far larger than any disk is
// told what running uploads still need, until nothing is held.
TEST_F(ServerPartials, AnUploadThatTricklesCannotKeepOthersOffTheDisk) {
    velk_test::AddServerUser(server.usersFile(), "bob", "bob-password");
    Commands bob(server.host(), server.port(), L"bob", L"bob-password");
    constexpr int64_t kMiB = int64_t{1} << 20;
    const std::string honest = PatternBytes(static_cast<size_t>(32 * kMiB), 61);
    const auto holding = [&] {
        Data probe = Open(cmd, L"D:\\probe.bin");
        const std::string reply = probe.Announce(L"D:\\probe.bin", int64_t{1} << 55).value_or("<closed>");
        EXPECT_NE(reply.find("not enough free space"), std::string::npos) << reply;
        return reply.find("uploads in progress still need") != std::string::npos;
    };
    std::optional<Data> hog;
    std::string announced;
    for (int i = 0; i < 5 && announced != "0"; ++i) {
        hog.reset();
        hog.emplace(Open(bob, L"D:\\hog.bin"));
        struct statvfs space {};
        ASSERT_EQ(::statvfs(disk.c_str(), &space), 0);
        const int64_t free =
            static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        // Less than the honest upload needs is left beside it.
        announced = hog->Announce(L"D:\\hog.bin", free - 16 * kMiB).value_or("<closed>");
    }
    ASSERT_EQ(announced, "0");
    ASSERT_TRUE(holding());
    // 64 KiB a second: a whole block well within the I/O time-out, so the
    // connection lives, but far below the pace.
    std::atomic<bool> stop{false};
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::string piece(64 * 1024, 't');
        for (int second = 0; second < 120 && !stop.load(); ++second) {
            if (!hog->wire().SendBytes(piece)) break;
            for (int i = 0; i < 20 && !stop.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!stop.load()) trickling = false;
    });
    bool held = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (held && std::chrono::steady_clock::now() < deadline) {
        held = holding();
        if (held) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::string reply;
    if (!held) {
        Data up = Open(cmd, L"D:\\honest.bin");
        reply = up.Upload(L"D:\\honest.bin", honest).value_or("<closed>");
    }
    const bool stillTrickling = trickling.load();
    stop = true;
    trickle.join();
    EXPECT_FALSE(held) << "the trickle's reservation still held after 90 s";
    EXPECT_EQ(reply, "0");
    EXPECT_TRUE(stillTrickling) << "the trickling upload was cut, not outpaced";
    if (reply == "0") {
        EXPECT_TRUE(ReadFile(disk + "/honest.bin") == honest);
    }
}

// Disk blocks are allocated ahead of an upload's data; a cut upload's
// partial holds only the blocks of the bytes it kept (and its record's),
// and the resume from it gives the whole file.
TEST_F(ServerPartials, ACutUploadHoldsOnlyTheBlocksOfWhatItKept) {
    const std::string bytes = PatternBytes(size_t{64} << 20, 21);
    const size_t cut = kBlock + 1000;
    const int64_t size = static_cast<int64_t>(bytes.size());
    CutUpload(cmd, L"D:\\ahead.bin", bytes, cut);
    ASSERT_EQ(HeldByPartial("ahead.bin", size, cut), static_cast<int64_t>(cut));
    struct stat status {};
    const std::string partial = disk + "/" + VELK_Server::PartialName("ahead.bin");
    // The record is written before the blocks go back: wait for those too.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(::stat(partial.c_str(), &status), 0);
        if (status.st_blocks * 512 <= static_cast<off_t>(cut) + 64 * 1024) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(status.st_blocks * 512, static_cast<off_t>(cut) + 64 * 1024);
    Data up = Open(cmd, L"D:\\ahead.bin");
    EXPECT_EQ(up.Upload(L"D:\\ahead.bin", bytes), std::to_string(cut));
    EXPECT_TRUE(ReadFile(disk + "/ahead.bin") == bytes);
    EXPECT_TRUE(ReservedNames(disk).empty());
}

// delFile of a name that only an unfinished upload holds removes that
// partial, for the user who sent it (whatever the session text); another
// user sees nothing there, and a running upload's partial stays.
TEST_F(ServerPartials, AUserRemovesTheirOwnPartialWithDelFile) {
    velk_test::AddServerUser(server.usersFile(), "bob", "bob-password");
    const std::string bytes = PatternBytes(2 * kBlock, 31);
    const std::string partial = disk + "/" + VELK_Server::PartialName("cut.bin");
    {
        Commands mine(server.host(), server.port(),
                      Login(server.wuser(), server.wpassword(), L"first"));
        CutUpload(mine, L"D:\\cut.bin", bytes, kBlock);
    }
    ASSERT_EQ(HeldByPartial("cut.bin", static_cast<int64_t>(bytes.size()), kBlock),
              static_cast<int64_t>(kBlock));
    Commands bob(server.host(), server.port(), Login(L"bob", L"bob-password", L"first"));
    EXPECT_TRUE(IsError(bob.Ask(Type::kDelFile, L"D:\\cut.bin")));
    EXPECT_TRUE(fs::exists(partial));
    Commands later(server.host(), server.port(),
                   Login(server.wuser(), server.wpassword(), L"another"));
    EXPECT_EQ(later.Ask(Type::kDelFile, L"D:\\cut.bin"), L"OK");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(IsError(later.Ask(Type::kDelFile, L"D:\\cut.bin")));

    // While an upload writes it, it stays.
    Data running = Open(cmd, L"D:\\cut.bin");
    ASSERT_EQ(running.Announce(L"D:\\cut.bin", static_cast<int64_t>(bytes.size())),
              std::string("0"));
    const std::wstring busy = cmd.Ask(Type::kDelFile, L"D:\\cut.bin");
    EXPECT_NE(busy.find(L"in progress"), std::wstring::npos) << RADOZEZ::WideToUtf8(busy);
    EXPECT_TRUE(fs::exists(partial));
}

// folderSize counts what unfinished uploads hold, beside the files.
TEST_F(ServerPartials, FolderSizeCountsWhatPartialsHold) {
    fs::create_directories(disk + "/tree/sub");
    velk_test::WriteFile(disk + "/tree/a.bin", std::string(1000, 'a'));
    const std::string bytes = PatternBytes(3 * kBlock, 41);
    CutUpload(cmd, L"D:\\tree\\sub\\b.bin", bytes, kBlock + 10);
    ASSERT_EQ(HeldByPartial("b.bin", static_cast<int64_t>(bytes.size()), kBlock + 10, "/tree/sub"),
              static_cast<int64_t>(kBlock + 10));
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\tree"), std::to_wstring(1000 + kBlock + 10));
    EXPECT_EQ(cmd.Ask(Type::kFolderSize, L"D:\\tree\\sub"), std::to_wstring(kBlock + 10));
}

// The size of a name with the partial prefix is what the unfinished upload
// of that name holds for the asking user and session text, so a client
// learns where its resume will continue; any other login learns nothing.
TEST_F(ServerPartials, ThePartialPrefixAsksWhatTheUploadHoldsForThisLogin) {
    velk_test::AddServerUser(server.usersFile(), "bob", "bob-password");
    const std::string bytes = PatternBytes(3 * kBlock, 43);
    const int64_t cut = kBlock + 17;
    {
        Commands starter(server.host(), server.port(), Login(server.wuser(), server.wpassword(), L"t-1"));
        CutUpload(starter, L"D:\\held.bin", bytes, static_cast<size_t>(cut));
    }
    ASSERT_EQ(HeldByPartial("held.bin", static_cast<int64_t>(bytes.size()), cut), cut);
    struct Case {
        const char* name;
        std::wstring user, password, session, path, answer;
    };
    const std::wstring me = server.wuser(), mine = server.wpassword();
    const Case cases[] = {
        {"same user, same session text", me, mine, L"t-1", L"D:\\.velk-partial.held.bin", std::to_wstring(cut)},
        {"same user, other session text", me, mine, L"t-2", L"D:\\.velk-partial.held.bin", L"0"},
        {"another user, same session text", L"bob", L"bob-password", L"t-1", L"D:\\.velk-partial.held.bin", L"0"},
        {"no partial of that name", me, mine, L"t-1", L"D:\\.velk-partial.other.bin", L"0"},
        {"no such folder", me, mine, L"t-1", L"D:\\none\\.velk-partial.held.bin", L"0"},
        {"the partial's own name", me, mine, L"t-1", L"D:\\.velk-partial..velk-partial.held.bin", L"ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Commands asking(server.host(), server.port(), Login(c.user, c.password, c.session));
        const std::wstring answer = asking.Ask(Type::kFolderSize, c.path);
        if (c.answer == L"ERROR")
            EXPECT_TRUE(IsError(answer)) << RADOZEZ::WideToUtf8(answer);
        else
            EXPECT_EQ(answer, c.answer);
    }
    // The plain name still has no size, and the partial stays untouched.
    EXPECT_TRUE(IsError(cmd.Ask(Type::kFolderSize, L"D:\\held.bin")));
    EXPECT_EQ(HeldByPartial("held.bin", static_cast<int64_t>(bytes.size()), cut), cut);

    // While an upload writes it, that is the answer.
    Data running = Open(cmd, L"D:\\held.bin");
    ASSERT_TRUE(running.Announce(L"D:\\held.bin", static_cast<int64_t>(bytes.size())).has_value());
    const std::wstring busy = cmd.Ask(Type::kFolderSize, L"D:\\.velk-partial.held.bin");
    EXPECT_NE(busy.find(L"in progress"), std::wstring::npos) << RADOZEZ::WideToUtf8(busy);
}

// A folder moved while an upload into it runs does not take the file
// along: the file is committed at the path the client was granted, or, when
// no folder is there any more, the upload fails (no final block) and no
// file appears anywhere.
TEST_F(ServerPartials, AnUploadIsCommittedAtItsGrantedPathWhenItsFolderMoves) {
    struct Case {
        const char* name;
        std::wstring folder;    // of the upload
        std::wstring moved;     // the folder that moves
        std::wstring movedTo;   // its new name
        bool remade;            // a folder is made again at the upload's folder
        std::string landed;     // where the file ends (below the disk), "" for nowhere
        std::string strayed;    // where it must not be
    };
    const Case cases[] = {
        {"its folder moved, a new one made there", L"D:\\up", L"D:\\up", L"up2", true,
         "/up/big.bin", "/up2/big.bin"},
        {"its folder moved, nothing there", L"D:\\up", L"D:\\up", L"up2", false, "",
         "/up2/big.bin"},
        {"a folder above moved, a new path made", L"D:\\top\\up", L"D:\\top", L"top2", true,
         "/top/up/big.bin", "/top2/up/big.bin"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"/up", "/up2", "/top", "/top2"}) fs::remove_all(disk + name);
        const std::wstring remote = c.folder + L"\\big.bin";
        ASSERT_EQ(cmd.Ask(Type::kMk, {{L"path", c.folder}}), L"OK");
        const std::string bytes = PatternBytes(3 * kBlock + 99, 51 + round++);
        Data up = Open(cmd, remote);
        ASSERT_EQ(up.Announce(remote, static_cast<int64_t>(bytes.size())), std::string("0"));
        ASSERT_TRUE(up.wire().SendBytes(bytes.substr(0, kBlock + 5)));
        ASSERT_EQ(cmd.Ask(Type::kRename, {{L"source_path", c.moved}, {L"new_name", c.movedTo}}), L"OK");
        if (c.remade) {
            ASSERT_EQ(cmd.Ask(Type::kMk, {{L"path", c.folder}}), L"OK");
        }
        const Claim claim = Finish(up, bytes, kBlock + 5);
        up.wire().Close();
        EXPECT_EQ(claim.succeeded, !c.landed.empty());
        if (!c.landed.empty()) {
            EXPECT_TRUE(ReadFile(disk + c.landed) == bytes);
        }
        EXPECT_FALSE(fs::exists(disk + c.strayed));
    }
}

// Partials expire: swept when the server starts, and while it runs.
TEST(ServerPartialExpiry, PartialsNobodyWritesForTheExpiryAreRemoved) {
    velk_test::TempDir folder;
    const std::string old = folder.path() + "/" + VELK_Server::PartialName("old.bin");
    velk_test::WriteFile(old, "stale");
    const timespec then{::time(nullptr) - 8 * 86400, 0};
    const timespec times[2] = {then, then};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    velk_test::ServerOptions options;
    options.disks = {{'D', folder.path()}};
    options.extraArguments = {"--partial-expiry", "2"};
    velk_test::ServerProcess server(options);
    const auto gone = [](const std::string& path) {
        for (int i = 0; i < 300 && fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !fs::exists(path);
    };
    EXPECT_TRUE(gone(old));
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    {
        const uint16_t port = cmd.Port(Type::kUpload, L"D:\\cut.bin");
        Data up(server.host(), port);
        ASSERT_TRUE(up.Greet());
        ASSERT_EQ(up.Announce(L"D:\\cut.bin", 2 * kBlock), std::string("0"));
        ASSERT_TRUE(up.wire().SendBytes(std::string(kBlock, 'c')));
    }
    EXPECT_TRUE(gone(folder.path() + "/" + VELK_Server::PartialName("cut.bin")));
}

// The 32-byte records of the first version name no sender: whatever they
// claim, the upload starts at 0 and the stale partial is replaced.
TEST_F(ServerPartials, ARecordOfTheFirstVersionHoldsNothing) {
    const std::string bytes = PatternBytes(kBlock + 500, 21);
    const uint64_t size = bytes.size();
    const uint64_t held = kBlock;
    // Its layout: "VLKPART1", size, held, a check of both.
    auto le = [](uint64_t value) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    };
    uint64_t mix = 0x9e3779b97f4a7c15ULL ^ (size * 0xc2b2ae3d27d4eb4fULL);
    mix ^= held + 0x165667b19e3779f9ULL + (mix << 6) + (mix >> 2);
    const std::string record = "VLKPART1" + le(size) + le(held) + le(mix * 0xff51afd7ed558ccdULL);
    velk_test::WriteFile(disk + "/" + VELK_Server::PartialName("old.bin"),
                         std::string(size, 'x') + record);
    {
        Data up = Open(cmd, L"D:\\old.bin");
        EXPECT_EQ(up.Upload(L"D:\\old.bin", bytes), std::string("0"));
    }
    EXPECT_EQ(ReadFile(disk + "/old.bin"), bytes);
    EXPECT_TRUE(ReservedNames(disk).empty());
}

}  // namespace
