// Unfinished uploads on velk-server, against the real program: uploads of one
// name at once, whose partial an upload may resume, expiry, the free space
// that running uploads still need, and removing a partial.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/ServerProcess.h"
#include "server_client.h"
#include "storage/UploadPartial.h"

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

class ServerPartials : public ::testing::Test {
protected:
    velk_test::ServerProcess server;
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::string disk = server.disk();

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

}  // namespace
