// velk-server with the library's own transfer members: resume across the two
// sides (the server's offset reply, the client's resume trailer) ends with
// byte-identical files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "VELK_Cmd.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/WideText.h"
#include "protocol/ResumeTrailer.h"
#include "server_client.h"
#include "storage/PartialRecord.h"

namespace {

using namespace server_test;

// File sizes below are whole blocks plus a few bytes, so each transfer ends in a short last block.
constexpr size_t kBlock = VELK::kBlockSize;

// Each test gets its own server process, local folder and client, since gtest builds a new fixture
// object per test. Members are built in the order declared, so the server is up before its disk
// folder is asked for.
class ServerWithLibrary : public ::testing::Test {
protected:
    velk_test::ServerProcess server;
    velk_test::TempDir local;
    velk_test::Client client = velk_test::NewClient();
    std::string disk = server.disk();

    void SetUp() override {
        client->logIn(server.whost(), server.port(), L"", L"session", server.wuser(),
                      server.wpassword());
    }
    std::string Error() { return velk_test::Narrow(client->GetLastError1()); }
};

TEST_F(ServerWithLibrary, AnUploadCutByTheClientResumesWithTheLibrary) {
    const std::string bytes = PatternBytes(3 * kBlock + 11, 5);
    WriteFile(local.sub("big.bin"), bytes);
    {
        // These raw sessions stand in for a client that dies: the block ends with the announced
        // size only partly sent, and the destructors run there.
        server_test::Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
        server_test::Data data(server.host(), cmd.Port(VELK::CommandType::kUpload, L"D:\\big.bin"));
        ASSERT_TRUE(data.Greet());
        // The reply is the offset to go on from; "0" means that the server holds nothing of this
        // file yet.
        ASSERT_EQ(data.Announce(L"D:\\big.bin", static_cast<int64_t>(bytes.size())), std::string("0"));
        // The cut falls 5 bytes into the second block, so the resume must also work from an offset
        // that is no block boundary.
        ASSERT_TRUE(data.wire().SendBytes(bytes.substr(0, kBlock + 5)));
    }
    // Wait (bounded) until the server has recorded what it holds.
    const std::string partial = disk + "/" + VELK_Server::PartialName("big.bin");
    bool recorded = false;
    // At most 200 rounds with 25 ms of sleep each, about 5 seconds. A fresh stream per round
    // matters: a missing file or a short read would leave its failure flags set.
    for (int i = 0; i < 200 && !recorded; ++i) {
        std::ifstream in(partial, std::ios::binary);
        char record[VELK_Server::kPartialRecordSize];
        int64_t held = 0;
        // The record lies behind the space for the whole file, at the announced size and not after
        // the bytes received so far.
        in.seekg(static_cast<std::streamoff>(bytes.size()));
        recorded = in.read(record, sizeof record) &&
                   VELK_Server::DecodePartialRecord(record, static_cast<int64_t>(bytes.size()), held) &&
                   held == static_cast<int64_t>(kBlock + 5);
        if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Without this check the upload could start from zero and still pass the comparison of the
    // files below.
    ASSERT_TRUE(recorded);
    int task = 0;
    ASSERT_EQ(client->upload(server.whost(), server.port(), L"", L"", local.wpath() + L"/big.bin",
                             L"D:\\big.bin", task, false),
              0)
        << Error();
    EXPECT_EQ(ReadFile(disk + "/big.bin"), bytes);
    EXPECT_FALSE(fs::exists(partial));
    const VELK::CLSS* record = client->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    // The count covers the whole file, including the kBlock + 5 bytes that the raw session had
    // sent before this upload.
    EXPECT_EQ(record->doneSize, static_cast<int64_t>(bytes.size()));
}

TEST_F(ServerWithLibrary, ADownloadResumesFromTheClientsTrailer) {
    const std::string bytes = PatternBytes(2 * kBlock + 3, 6);
    WriteFile(disk + "/d.bin", bytes);
    // A local file as an interrupted attempt leaves it: one block (different
    // from the server's, so that a fresh start would show), then the trailer
    // at the size.
    unsigned char trailer[VELK::kTrailerSize];
    // The trailer states the full size and that the first kBlock bytes are held.
    ASSERT_TRUE(VELK::EncodeTrailer(static_cast<int64_t>(bytes.size()), kBlock, trailer));
    // Everything before the trailer is 'L', so bytes past the first block that the download fails
    // to overwrite show up too.
    std::string partial(bytes.size() + VELK::kTrailerSize, 'L');
    partial.replace(bytes.size(), VELK::kTrailerSize, reinterpret_cast<const char*>(trailer),
                    VELK::kTrailerSize);
    WriteFile(local.sub("d.bin"), partial);
    int task = 0;
    ASSERT_EQ(client->download(server.whost(), server.port(), L"", L"", L"D:\\d.bin", local.wpath(),
                               L"", task, false),
              0)
        << Error();
    // The comparison also covers the length: the trailer has to be gone once the file is complete.
    EXPECT_EQ(ReadFile(local.sub("d.bin")), std::string(kBlock, 'L') + bytes.substr(kBlock));
}

TEST_F(ServerWithLibrary, RefusalsReachTheHostAsTheirReason) {
    int task = 0;
    EXPECT_EQ(client->download(server.whost(), server.port(), L"", L"", L"D:\\missing.bin",
                               local.wpath(), L"", task, false),
              -1);
    EXPECT_NE(Error().find("D:\\missing.bin"), std::string::npos) << Error();
    // The source must exist, so that the refusals below are about the target path.
    WriteFile(local.sub("x.txt"), "x");
    EXPECT_EQ(client->upload(server.whost(), server.port(), L"", L"", local.wpath() + L"/x.txt",
                             L"D:\\no\\folder\\x.txt", task, false),
              -1);
    EXPECT_NE(Error().find("folder does not exist"), std::string::npos) << Error();
    EXPECT_EQ(client->upload(server.whost(), server.port(), L"", L"", local.wpath() + L"/x.txt",
                             L"D:\\..\\x.txt", task, false),
              -1);
    EXPECT_FALSE(Error().empty());
}

}  // namespace
