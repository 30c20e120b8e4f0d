// velk-server's data side, against the real program: both directions, resume,
// folders over one connection, and every refusal form of the exchange.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/ServerProcess.h"
#include "server_client.h"
#include "storage/PartialRecord.h"
#include "xml/UQXmlDocument.h"

namespace {

using namespace server_test;

constexpr size_t kBlock = VELK::kBlockSize;

// A closed connection (nullopt) or a bare "ERROR," does not count as a refusal, so the tests can
// tell an answer with a reason from a drop.
bool IsRefusal(const std::optional<std::string>& block) {
    return block && block->compare(0, 6, "ERROR,") == 0 && block->size() > 6;
}

class ServerData : public ::testing::Test {
protected:
    // Declared before cmd and disk, which are initialised from it: members are built in this order
    // and destroyed in reverse, so the command connection goes before the server does.
    velk_test::ServerProcess server;
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
    std::string disk = server.disk();

    // Gets a port over the command connection, then connects and greets. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value, so after a failure the
    // test runs on.
    Data Open(int type, const std::wstring& path) {
        const uint16_t port = cmd.Port(type, path);
        EXPECT_NE(port, 0) << "no data port for " << RADOZEZ::WideToUtf8(path);
        Data data(server.host(), port);
        EXPECT_TRUE(data.Greet());
        return data;
    }

    // What the partial of a target records as held, polled until it shows
    // want (the server writes it when it sees the cut), bounded.
    int64_t HeldByPartial(const std::string& folder, const std::string& name, int64_t size,
                          int64_t want) {
        const std::string path = folder + "/" + VELK_Server::PartialName(name);
        int64_t held = -1;
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(path, std::ios::binary);
            char record[VELK_Server::kPartialRecordSize];
            // The record sits at offset size, behind the room for the whole file, however few data
            // bytes have arrived. A file that is still too short fails the read and is tried
            // again.
            in.seekg(size);
            if (in.read(record, sizeof record) && VELK_Server::DecodePartialRecord(record, size, held) &&
                held == want)
                return held;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // After about five seconds (200 passes of 25 ms) the caller gets whatever held was left
        // at, so a failed comparison shows a figure.
        return held;
    }
};

TEST_F(ServerData, UploadThenDownloadGivesTheSameBytes) {
    const size_t sizes[] = {0, 1, 1000, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 5};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string bytes = PatternBytes(size, static_cast<unsigned>(size));
        const std::wstring remote = L"D:\\f" + std::to_wstring(size) + L".bin";
        {
            // Upload returns the offset the server answered, and "0" means it held nothing. The
            // inner scope drops the connection before the file on disk is read.
            Data up = Open(Type::kUpload, remote);
            EXPECT_EQ(up.Upload(remote, bytes), std::string("0"));
        }
        EXPECT_EQ(ReadFile(disk + "/f" + std::to_string(size) + ".bin"), bytes);
        Data down = Open(Type::kDownload, remote);
        std::string sizeText;
        EXPECT_EQ(down.Download(remote, 0, &sizeText), bytes);
        EXPECT_EQ(sizeText, std::to_string(size));
    }
    // No partial is left behind by finished uploads.
    for (const auto& item : fs::directory_iterator(disk))
        EXPECT_NE(item.path().filename().string().rfind(".velk-", 0), 0u) << item.path();
}

TEST_F(ServerData, AnUploadCutMidwayResumesFromWhatThePartialHolds) {
    const std::string bytes = PatternBytes(2 * kBlock + 100, 7);
    const int64_t size = static_cast<int64_t>(bytes.size());
    const size_t cut = kBlock + 1000;  // not on a block boundary
    {
        Data up = Open(Type::kUpload, L"D:\\big.bin");
        ASSERT_EQ(up.Announce(L"D:\\big.bin", size), std::string("0"));
        ASSERT_TRUE(up.wire().SendBytes(bytes.substr(0, cut)));
    }
    // This wait has to come before the reconnect: the server writes the record only after it sees
    // the cut, and an earlier announcement could be answered with a smaller offset.
    EXPECT_EQ(HeldByPartial(disk, "big.bin", size, cut), static_cast<int64_t>(cut));
    EXPECT_FALSE(fs::exists(disk + "/big.bin"));
    {
        Data again = Open(Type::kUpload, L"D:\\big.bin");
        // The answer is the exact byte count, kBlock + 1000, not rounded down to a whole block.
        EXPECT_EQ(again.Upload(L"D:\\big.bin", bytes), std::to_string(cut));
    }
    EXPECT_EQ(ReadFile(disk + "/big.bin"), bytes);
    EXPECT_FALSE(fs::exists(disk + "/" + VELK_Server::PartialName("big.bin")));
}

TEST_F(ServerData, APartialForAnotherSizeOrACompleteFileHoldsNothing) {
    const std::string bytes = PatternBytes(kBlock + 10, 3);
    {
        Data up = Open(Type::kUpload, L"D:\\p.bin");
        ASSERT_EQ(up.Announce(L"D:\\p.bin", static_cast<int64_t>(bytes.size())), std::string("0"));
        ASSERT_TRUE(up.wire().SendBytes(bytes.substr(0, 5000)));
    }
    // Makes sure a partial with 5000 recorded bytes exists, so the "0" below shows that it was
    // rejected for its size, not that it was missing.
    ASSERT_EQ(HeldByPartial(disk, "p.bin", static_cast<int64_t>(bytes.size()), 5000), 5000);
    const std::string other = PatternBytes(bytes.size() + 1, 4);
    {
        Data up = Open(Type::kUpload, L"D:\\p.bin");
        EXPECT_EQ(up.Upload(L"D:\\p.bin", other), std::string("0"));
    }
    EXPECT_EQ(ReadFile(disk + "/p.bin"), other);
    // The same size again: the complete file is not a partial of it.
    {
        Data up = Open(Type::kUpload, L"D:\\p.bin");
        // Same length but all 'z': a server that took the finished file for held data would answer
        // its size and leave the old content in place.
        EXPECT_EQ(up.Upload(L"D:\\p.bin", std::string(other.size(), 'z')), std::string("0"));
    }
    EXPECT_EQ(ReadFile(disk + "/p.bin"), std::string(other.size(), 'z'));
}

TEST_F(ServerData, DownloadStartsAtTheOffsetTheClientHolds) {
    const std::string bytes = PatternBytes(2 * kBlock + 7, 9);
    WriteFile(disk + "/d.bin", bytes);
    // One byte in, at a block boundary, inside the second block, and at the very end, where the
    // expected rest is empty and the download still succeeds. Each offset gets its own connection.
    for (size_t offset : {size_t{1}, kBlock, kBlock + 3, bytes.size()}) {
        SCOPED_TRACE(offset);
        Data down = Open(Type::kDownload, L"D:\\d.bin");
        EXPECT_EQ(down.Download(L"D:\\d.bin", static_cast<int64_t>(offset)), bytes.substr(offset));
    }
}

TEST_F(ServerData, AFolderUploadSendsManyFilesOverOneConnection) {
    const std::wstring tree =
        L"<FolderArgument name=\"D:\\in\\top\"><Folder name=\"sub\"/></FolderArgument>";
    // The port is asked for before the batch request below creates top and top\sub, the folders
    // the uploads go into.
    const uint16_t port = cmd.Port(Type::kUploadFolder, L"D:\\in");
    ASSERT_EQ(cmd.Ask(Type::kMk, {{L"source_path", L"D:\\in"}, {L"batch", L"1"}, {L"path", tree}}),
              L"OK");
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    EXPECT_EQ(data.Upload(L"D:\\in\\top\\a.txt", "alpha"), std::string("0"));
    EXPECT_EQ(data.Upload(L"D:\\in\\top\\empty", ""), std::string("0"));
    // Outside the granted folder: refused, and the connection goes on.
    EXPECT_TRUE(IsRefusal(data.Announce(L"D:\\elsewhere.txt", 3)));
    EXPECT_TRUE(IsRefusal(data.Announce(L"D:\\in", 3)));
    EXPECT_EQ(data.Upload(L"D:\\in\\top\\sub\\b.bin", PatternBytes(kBlock + 1)), std::string("0"));
    data.wire().Close();
    EXPECT_EQ(ReadFile(disk + "/in/top/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(disk + "/in/top/empty"), "");
    EXPECT_EQ(ReadFile(disk + "/in/top/sub/b.bin"), PatternBytes(kBlock + 1));
    EXPECT_FALSE(fs::exists(disk + "/elsewhere.txt"));
}

TEST_F(ServerData, AFolderDownloadFetchesEveryFileOfTheStructure) {
    WriteFile(disk + "/out/a.txt", "a");
    WriteFile(disk + "/out/x/b.bin", PatternBytes(kBlock * 2));
    WriteFile(disk + "/other.txt", "o");
    const std::wstring answer = cmd.Ask(Type::kFolderInfo, L"D:\\out");
    RADOZEZ::UQXmlDocument document;
    ASSERT_EQ(document.Parse(answer), 0);
    // The folder answer is listing and grant in one: its root carries the data port that serves
    // the files listed.
    Data data(server.host(), VELK::ReadDataPort(document.GetRoot().GetAttribute(std::wstring(L"port"))));
    ASSERT_TRUE(data.Greet());
    // Type 1 selects the file entries, so the folder x is not counted; the paths are then asked
    // for exactly as listed.
    auto files = document.SelectNodes(L"//*[@type='1']", nullptr);
    ASSERT_EQ(files.GetCount(), 2);
    EXPECT_EQ(data.Download(files.GetItem(0).GetAttribute(std::wstring(L"path"))), std::string("a"));
    EXPECT_TRUE(IsRefusal(data.Download(L"D:\\other.txt")));
    EXPECT_TRUE(IsRefusal(data.Download(L"D:\\out\\missing")));
    EXPECT_EQ(data.Download(files.GetItem(1).GetAttribute(std::wstring(L"path"))), PatternBytes(kBlock * 2));
}

TEST_F(ServerData, TheClientsOwnRefusalsSkipOneFileAndTheConnectionGoesOn) {
    WriteFile(disk + "/s/one", "1");
    WriteFile(disk + "/s/two", "22");
    {
        // Upload: the client cannot read its file.
        const uint16_t port = cmd.Port(Type::kUploadFolder, L"D:\\s");
        Data data(server.host(), port);
        ASSERT_TRUE(data.Greet());
        ASSERT_TRUE(data.Ask(L"D:\\s\\new", true));
        ASSERT_TRUE(data.wire().SendBlock(std::string(VELK::kSkipProcess)));
        // The server answers an upload skip with a block. It has to be read here, or the next
        // Upload would take it for its own answer.
        EXPECT_TRUE(data.wire().ReceiveBlock().has_value());
        EXPECT_EQ(data.Upload(L"D:\\s\\next", "n"), std::string("0"));
        EXPECT_FALSE(fs::exists(disk + "/s/new"));
        EXPECT_EQ(ReadFile(disk + "/s/next"), "n");
    }
    const std::wstring answer = cmd.Ask(Type::kFolderInfo, L"D:\\s");
    RADOZEZ::UQXmlDocument document;
    ASSERT_EQ(document.Parse(answer), 0);
    Data data(server.host(), VELK::ReadDataPort(document.GetRoot().GetAttribute(std::wstring(L"port"))));
    ASSERT_TRUE(data.Greet());
    // Download: the client cannot create its file, then refuses a size.
    for (const char* skip : {VELK::kSkipProcess, VELK::kSkipNegativeSize}) {
        ASSERT_TRUE(data.Ask(L"D:\\s\\one", false));
        EXPECT_EQ(data.wire().ReceiveBlock(), std::string("1"));
        // A download skip gets no answer block: what arrives next is already the size of the file
        // asked for next.
        ASSERT_TRUE(data.wire().SendBlock(std::string(skip)));
    }
    EXPECT_EQ(data.Download(L"D:\\s\\two"), std::string("22"));
}

TEST_F(ServerData, ImpossibleSizesAndOffsetsAreRefused) {
    WriteFile(disk + "/i.bin", "12345");
    {
        Data up = Open(Type::kUpload, L"D:\\neg.bin");
        EXPECT_TRUE(IsRefusal(up.Announce(L"D:\\neg.bin", -5)));
        EXPECT_FALSE(fs::exists(disk + "/neg.bin"));
    }
    // The file has 5 bytes, so 6 is the first offset past its end. 1 << 40 would become 0 if cut
    // to 32 bits and so pass as a fresh start.
    for (int64_t offset : {int64_t{-1}, int64_t{6}, int64_t{1} << 40}) {
        SCOPED_TRACE(offset);
        Data down = Open(Type::kDownload, L"D:\\i.bin");
        ASSERT_TRUE(down.Ask(L"D:\\i.bin", false));
        ASSERT_EQ(down.wire().ReceiveBlock(), std::string("5"));
        ASSERT_TRUE(down.wire().SendBlock(offset));
        // A bad offset ends the connection, unlike a bad size, which gets a refusal block; that is
        // why each offset opens its own.
        EXPECT_TRUE(down.wire().WaitClosed());
    }
}

TEST_F(ServerData, AGrantIsForItsDirectionAndItsFileOnly) {
    WriteFile(disk + "/g.txt", "g");
    WriteFile(disk + "/h.txt", "h");
    Data down = Open(Type::kDownload, L"D:\\g.txt");
    EXPECT_TRUE(IsRefusal(down.Download(L"D:\\h.txt")));
    EXPECT_TRUE(IsRefusal(down.Announce(L"D:\\g.txt", 1)));  // the other direction
    EXPECT_TRUE(IsRefusal(down.Download(L"D:\\..\\g.txt")));
    EXPECT_EQ(down.Download(L"D:\\g.txt"), std::string("g"));
    EXPECT_EQ(ReadFile(disk + "/g.txt"), "g");
}

TEST_F(ServerData, UploadsIntoMissingFoldersOrOverFoldersAreRefused) {
    fs::create_directories(disk + "/taken");
    {
        Data up = Open(Type::kUpload, L"D:\\nope\\x.txt");
        // The port is granted although the folder is missing, and the refusal comes at the
        // announcement. A target that is a folder is refused on the command connection already.
        EXPECT_TRUE(IsRefusal(up.Announce(L"D:\\nope\\x.txt", 1)));
    }
    EXPECT_TRUE(IsError(cmd.Ask(Type::kUpload, L"D:\\taken")));
    EXPECT_FALSE(fs::exists(disk + "/nope"));
}

}  // namespace

namespace {

// A folder grant's "OK" carries the window's offer behind its terminator
// (a plain reader sees "OK"), a file grant's is the plain frame; only the
// folder connection takes the window's directions, a file connection
// closes at them.
TEST_F(ServerData, OnlyFolderGrantsOfferTheWindowAndTakeItsDirections) {
    std::filesystem::create_directories(disk + "/w");
    const struct {
        const char* name;
        int type;
        std::wstring grantPath;
        bool offered;
    } cases[] = {
        {"file grant", 7, L"D:\\w\\f.bin", false},
        {"folder grant", 19, L"D:\\w", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = cmd.Port(c.type, c.grantPath);
        ASSERT_NE(port, 0);
        Wire wire(server.host(), port);
        ASSERT_TRUE(wire.SendFrame(VELK::kDataGreeting));
        const std::string header = wire.ReceiveBytes(VELK::kFrameHeaderSize);
        ASSERT_EQ(header.size(), VELK::kFrameHeaderSize);
        const std::string frame =
            header + wire.ReceiveBytes(static_cast<size_t>(VELK::DecodeFrameHeader(header.data())));
        // An upload's window is its share of the server's pool: on a fresh
        // server at least kFolderWindow.
        int window = 0;
        for (int w = c.offered ? VELK::kFolderWindow : 0; w <= (c.offered ? VELK::kMaxFolderWindow : 0); ++w) {
            std::string h, payload;
            VELK::EncodeFrame(w > 0 ? VELK::GreetingWithWindow(w) : std::wstring(VELK::kGreetingAccepted), h,
                              payload);
            if (h + payload == frame) window = w > 0 ? w : -1;
        }
        EXPECT_NE(window, 0) << "not the greeting expected";
        ASSERT_TRUE(wire.SendFrame(L"D:\\w\\f.bin"));
        ASSERT_TRUE(wire.SendFrame(VELK::kServerReceivesWindowed));
        ASSERT_TRUE(wire.SendBlock(3));
        if (!c.offered) {
            EXPECT_TRUE(wire.WaitClosed());
            continue;
        }
        EXPECT_EQ(wire.ReceiveBlock(), std::optional<std::string>("0"));
        ASSERT_TRUE(wire.SendFrame(L""));  // the end of the window
        ASSERT_TRUE(wire.SendBytes("abc"));
        EXPECT_EQ(wire.ReceiveBlock(), std::optional<std::string>("3"));
        EXPECT_EQ(ReadFile(disk + "/w/f.bin"), "abc");
    }
}

}  // namespace
