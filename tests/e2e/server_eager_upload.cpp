// A single-file upload whose bytes follow its announcement at once, against
// the real velk-server: where the grant offers it, what it does over a
// partial, a refusal, a cut, two uploads of one name, a full disk, and the
// announcements that break the conversation.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
using server_test::Wire;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::WriteFile;

std::string Frame(const std::wstring& text) {
    std::string header, payload;
    VELK::EncodeFrame(text, header, payload);
    return header + payload;
}

std::string Block(const std::string& text) {
    VELK::ControlBlock block;
    block.SetText(text);
    return std::string(block.bytes, sizeof block.bytes);
}

// The whole first write of an eager upload: greeting, path, direction, size
// and the bytes.
std::string EagerWrite(const std::wstring& path, const std::string& bytes) {
    return Frame(VELK::kDataGreeting) + Frame(path) + Frame(VELK::kServerReceivesEager) +
           Block(std::to_string(bytes.size())) + bytes;
}

std::vector<std::string> ServerNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(".velk-", 0) == 0) names.push_back(name);
    }
    return names;
}

// The server's disk: a tmpfs of its own where root may mount one, so that
// its free space is this suite's alone (other suites write to /tmp at the
// same time).
class OwnDisk {
public:
    OwnDisk() { mounted_ = geteuid() == 0 && ::mount("velk-test", dir_.path().c_str(), "tmpfs", 0, "size=64m") == 0; }
    ~OwnDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    OwnDisk(const OwnDisk&) = delete;
    OwnDisk& operator=(const OwnDisk&) = delete;
    const std::string& path() const { return dir_.path(); }
    bool mounted() const { return mounted_; }

private:
    velk_test::TempDir dir_;
    bool mounted_ = false;
};

velk_test::ServerOptions OnDisk(const std::string& path) {
    velk_test::ServerOptions options;
    options.disks = {{'D', path}};
    return options;
}

class EagerUpload : public ::testing::Test {
protected:
    OwnDisk own;
    velk_test::ServerProcess server{OnDisk(own.path())};
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::string disk = server.disk();

    // A grant's answer split at its text's terminator.
    struct Answer {
        uint16_t port = 0;
        std::wstring text;
        std::wstring tail;
    };
    Answer Grant(int type, const std::wstring& path) {
        Answer answer;
        const VELK::CommandPairs pairs = {{L"FileServer", L"127.0.0.1"}, {L"source_path", path}};
        if (!cmd.wire().SendFrame(VELK::BuildCommand(type, nullptr, pairs))) return answer;
        const std::string header = cmd.wire().ReceiveBytes(VELK::kFrameHeaderSize);
        if (header.size() != VELK::kFrameHeaderSize) return answer;
        const std::string payload =
            cmd.wire().ReceiveBytes(static_cast<size_t>(VELK::DecodeFrameHeader(header.data())));
        answer.text = VELK::DecodeFramePayload(payload.data(), payload.size());
        const size_t after = (answer.text.size() + 1) * 2;
        if (after < payload.size())
            answer.tail = VELK::DecodeFramePayload(payload.data() + after, payload.size() - after);
        answer.port = VELK::ReadDataPort(answer.text);
        return answer;
    }
    // A data connection for an upload of path, nothing sent yet.
    Wire Connect(const std::wstring& path) {
        const Answer answer = Grant(Type::kUpload, path);
        EXPECT_NE(answer.port, 0) << RADOZEZ::WideToUtf8(answer.text);
        EXPECT_EQ(VELK::OfferedEagerBytes(answer.tail), VELK::kEagerBytes);
        return Wire(server.host(), answer.port);
    }
    // The greeting's answer and the file's answer, after the one write.
    std::optional<std::string> SendEager(Wire& wire, const std::wstring& path, const std::string& bytes) {
        if (!wire.SendBytes(EagerWrite(path, bytes))) return std::nullopt;
        if (wire.ReceiveFrame() != std::wstring(L"OK")) return std::nullopt;
        return wire.ReceiveBlock();
    }
    // The partial of name once it holds want bytes for an upload of size.
    bool PartialHolds(const std::string& name, int64_t size, int64_t want) {
        const std::string path = disk + "/" + VELK_Server::PartialName(name);
        for (int i = 0; i < 400; ++i) {
            std::error_code error;
            if (fs::exists(path, error) && static_cast<int64_t>(fs::file_size(path, error)) >= size) {
                const std::string record = ReadFile(path).substr(static_cast<size_t>(size));
                int64_t held = -1;
                if (record.size() >= VELK_Server::kPartialRecordSize &&
                    VELK_Server::DecodePartialRecord(record.data(), size, held) && held == want)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Until the sessions let go of their partials (bounded).
    bool NoPartialsLeft() {
        for (int i = 0; i < 300; ++i) {
            if (ServerNames(disk).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Only a single-file upload's grant offers it; a reader of the plain
// answer finds the port.
TEST_F(EagerUpload, OnlyASingleFileUploadsGrantOffersBytesBehindTheAnnouncement) {
    fs::create_directories(disk + "/folder");
    WriteFile(disk + "/there.bin", "x");
    struct Case {
        const char* name;
        int type;
        std::wstring path;
        bool offered;
    };
    const Case cases[] = {
        {"upload", Type::kUpload, L"D:\\new.bin", true},
        {"download", Type::kDownload, L"D:\\there.bin", false},
        {"folder upload", Type::kUploadFolder, L"D:\\folder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Grant(c.type, c.path);
        EXPECT_NE(answer.port, 0) << RADOZEZ::WideToUtf8(answer.text);
        EXPECT_EQ(answer.text, std::to_wstring(answer.port));
        EXPECT_EQ(VELK::OfferedEagerBytes(answer.tail), c.offered ? VELK::kEagerBytes : 0);
        // The unused port expires; a connection that only greets ends it.
        Wire wire(server.host(), answer.port);
        EXPECT_TRUE(wire.SendFrame(VELK::kDataGreeting));
        EXPECT_TRUE(wire.ReceiveFrame().has_value());
    }
}

// A new file, and one whose partial the same login left: the bytes sent
// from 0 are the file, whole, never joined to what the partial held.
TEST_F(EagerUpload, TheBytesFromZeroAreTheFileWhateverPartialWasThere) {
    struct Case {
        const char* name;
        size_t size;
        size_t leftByCut;  // 0: no partial before
    };
    const Case cases[] = {
        {"one byte", 1, 0},
        {"a block and a piece", VELK::kBlockSize + 3, 0},
        {"the largest offered", static_cast<size_t>(VELK::kEagerBytes), 0},
        {"over a partial of the same size", 300000, 120000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring remote = L"D:\\eager.bin";
        const std::string bytes = PatternBytes(c.size, static_cast<int>(c.size % 7) + 1);
        if (c.leftByCut > 0) {
            // Another content of the same size, cut by a plain upload.
            const std::string before = PatternBytes(c.size, 9);
            const uint16_t port = cmd.Port(Type::kUpload, remote);
            Data cut(server.host(), port);
            ASSERT_TRUE(cut.Greet());
            ASSERT_EQ(cut.Announce(remote, static_cast<int64_t>(c.size)), std::string("0"));
            ASSERT_TRUE(cut.wire().SendBytes(before.substr(0, c.leftByCut)));
            cut.wire().Close();
            ASSERT_TRUE(PartialHolds("eager.bin", static_cast<int64_t>(c.size),
                                     static_cast<int64_t>(c.leftByCut)));
        }
        Wire wire = Connect(remote);
        EXPECT_EQ(SendEager(wire, remote, bytes), std::string("0"));
        EXPECT_EQ(wire.ReceiveBlock(), std::to_string(c.size));
        wire.Close();
        EXPECT_TRUE(ReadFile(disk + "/eager.bin") == bytes);
        EXPECT_TRUE(NoPartialsLeft());
        fs::remove(disk + "/eager.bin");
    }
}

// A refused file's bytes are read and dropped: the connection stays in
// step, and the same connection then carries the file.
TEST_F(EagerUpload, ARefusedFilesBytesAreDroppedAndTheConnectionGoesOn) {
    const std::wstring remote = L"D:\\later\\f.bin";
    const std::string bytes = PatternBytes(200000, 4);
    Wire wire = Connect(remote);
    const auto refused = SendEager(wire, remote, bytes);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rfind("ERROR,", 0), 0u) << *refused;
    EXPECT_NE(refused->find("folder does not exist"), std::string::npos) << *refused;
    fs::create_directories(disk + "/later");
    const std::string next = Frame(remote) + Frame(VELK::kServerReceivesEager) +
                             Block(std::to_string(bytes.size())) + bytes;
    ASSERT_TRUE(wire.SendBytes(next));
    EXPECT_EQ(wire.ReceiveBlock(), std::string("0"));
    EXPECT_EQ(wire.ReceiveBlock(), std::to_string(bytes.size()));
    wire.Close();
    EXPECT_TRUE(ReadFile(disk + "/later/f.bin") == bytes);
}

// Announcements the server cannot keep in step with close the connection
// and store nothing: more bytes than offered, and the direction on a grant
// that did not offer it.
TEST_F(EagerUpload, AnnouncementsOutsideTheOfferCloseTheConnection) {
    fs::create_directories(disk + "/folder");
    struct Case {
        const char* name;
        int type;
        std::wstring grantPath;
        std::wstring filePath;
        int64_t size;
    };
    const Case cases[] = {
        {"beyond the offer", Type::kUpload, L"D:\\big.bin", L"D:\\big.bin", VELK::kEagerBytes + 1},
        {"a negative size", Type::kUpload, L"D:\\neg.bin", L"D:\\neg.bin", -5},
        {"a folder grant", Type::kUploadFolder, L"D:\\folder", L"D:\\folder\\f.bin", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Grant(c.type, c.grantPath);
        ASSERT_NE(answer.port, 0);
        Wire wire(server.host(), answer.port);
        ASSERT_TRUE(wire.SendBytes(Frame(VELK::kDataGreeting) + Frame(c.filePath) +
                                   Frame(VELK::kServerReceivesEager) + Block(std::to_string(c.size))));
        ASSERT_TRUE(wire.ReceiveFrame().has_value());
        EXPECT_FALSE(wire.ReceiveBlock(10).has_value());
        EXPECT_TRUE(wire.WaitClosed());
    }
    EXPECT_FALSE(fs::exists(disk + "/big.bin"));
    EXPECT_FALSE(fs::exists(disk + "/folder/f.bin"));
}

// A cut inside the bytes keeps what arrived as a partial; the next plain
// upload of that login resumes it, and the next eager one starts again.
TEST_F(EagerUpload, ACutKeepsWhatArrivedForAPlainResume) {
    const std::wstring remote = L"D:\\cut.bin";
    const std::string bytes = PatternBytes(VELK::kBlockSize + 50000, 6);
    const size_t cut = VELK::kBlockSize + 1000;
    {
        Wire wire = Connect(remote);
        ASSERT_TRUE(wire.SendBytes(EagerWrite(remote, bytes).substr(0, EagerWrite(remote, "").size() + cut)));
        EXPECT_EQ(wire.ReceiveFrame(), std::wstring(L"OK"));
        EXPECT_EQ(wire.ReceiveBlock(), std::string("0"));
    }
    ASSERT_TRUE(PartialHolds("cut.bin", static_cast<int64_t>(bytes.size()), static_cast<int64_t>(cut)));
    EXPECT_FALSE(fs::exists(disk + "/cut.bin"));
    const uint16_t port = cmd.Port(Type::kUpload, remote);
    Data plain(server.host(), port);
    ASSERT_TRUE(plain.Greet());
    EXPECT_EQ(plain.Upload(remote, bytes), std::to_string(cut));
    plain.wire().Close();
    EXPECT_TRUE(ReadFile(disk + "/cut.bin") == bytes);
    EXPECT_TRUE(NoPartialsLeft());
}

// Two eager uploads of one name at once: each is committed or refused as
// busy, and the file is one of the committed ones, whole.
TEST_F(EagerUpload, TwoAtOnceEndWithOneWholeFile) {
    const std::wstring remote = L"D:\\same.bin";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string first = PatternBytes(VELK::kBlockSize + 17, 2 * round + 1);
        const std::string second = PatternBytes(VELK::kBlockSize + 17, 2 * round + 2);
        Wire a = Connect(remote);
        Wire b = Connect(remote);
        struct Claim {
            std::string answer;
            bool committed = false;
        };
        const auto send = [&](Wire& wire, const std::string& bytes) {
            Claim claim;
            claim.answer = SendEager(wire, remote, bytes).value_or("<closed>");
            if (claim.answer == "0") claim.committed = wire.ReceiveBlock().has_value();
            wire.Close();
            return claim;
        };
        auto other = std::async(std::launch::async, [&] { return send(b, second); });
        const Claim mine = send(a, first);
        const Claim theirs = other.get();
        for (const Claim& claim : {mine, theirs}) {
            if (!claim.committed) {
                EXPECT_NE(claim.answer.find("another upload of this file is in progress"), std::string::npos)
                    << claim.answer;
            }
        }
        EXPECT_TRUE(mine.committed || theirs.committed);
        ASSERT_TRUE(NoPartialsLeft());
        const std::string held = ReadFile(disk + "/same.bin");
        EXPECT_TRUE((mine.committed && held == first) || (theirs.committed && held == second))
            << "stored " << held.size() << " bytes";
    }
}

// Not enough free space: refused before a byte is written, the connection
// in step, nothing stored. A disk shared with other programs (the fixture's
// own tmpfs needs root) may gain room between the hold and the upload; the
// file is then rightly taken, and the attempt is made again. A server that
// never checks is never refused, whatever the disk does.
TEST_F(EagerUpload, AFullDiskRefusesTheFile) {
    const auto freeBytes = [&] {
        struct statvfs space {};
        EXPECT_EQ(::statvfs(disk.c_str(), &space), 0);
        return static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    };
    const std::wstring remote = L"D:\\full.bin";
    const std::string bytes = PatternBytes(static_cast<size_t>(VELK::kEagerBytes), 3);
    std::string answer;
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        // A plain announcement takes nearly all the free space (the last
        // attempt's hold lets go of its room when its session ends).
        const uint16_t hold = cmd.Port(Type::kUpload, L"D:\\hold.bin");
        Data holder(server.host(), hold);
        ASSERT_TRUE(holder.Greet());
        bool holding = false;
        for (int i = 0; i < 100 && !holding; ++i) {
            holding = holder.Announce(L"D:\\hold.bin", freeBytes() - 8192) == std::string("0");
            if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(holding) << "no announcement of the free space was taken";
        Wire wire = Connect(remote);
        const auto reply = SendEager(wire, remote, bytes);
        ASSERT_TRUE(reply.has_value());
        answer = *reply;
        // Still in step: the connection ends in order.
        wire.Close();
        holder.wire().Close();
        if (answer.find("not enough free space") != std::string::npos) break;
        std::error_code ignored;
        fs::remove(disk + "/full.bin", ignored);
    }
    EXPECT_NE(answer.find("not enough free space"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(disk + "/full.bin"));
    EXPECT_TRUE(NoPartialsLeft());
}

}  // namespace
