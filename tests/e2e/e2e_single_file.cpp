// Single files up to the real velk-server and down again, directly and
// through every real proxy: the sizes around a block, a large file followed
// by polling, a resumed download and the server's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ConnectionRoutes.h"
#include "fixtures/RouteSuite.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "protocol/DataProtocol.h"
#include "protocol/ResumeTrailer.h"
#include "transfer/VELK_DTP.h"

namespace {

namespace fs = std::filesystem;
using velk_test::Load;
using velk_test::Narrow;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::Wide;
using velk_test::WriteFile;
using VELK::CLSS;

// Moves files between a temporary folder and the server's disk and checks three things each time:
// the bytes, the task number handed back, and the record that GetLoadState finds under that
// number. The fixture logs in first; a transfer is then either waited for, so that its record is
// final on return, or left running and polled through FollowToTheEnd. The resumption test lays out
// a half-finished local file by hand, and the refusal test checks that a failed request leaves
// neither a task nor a file.
constexpr size_t kBlock = VELK::kBlockSize;

class SingleFile : public velk_test::RouteSuite {
protected:
    void SetUp() override {
        // Sanitizer builds on a loaded machine are slow; the product's 30 s
        // is not what is tested here.
        LogIn({.dataSeconds = 20}, L"session");
        // Made before any transfer, so that the tests do not depend on the server making the
        // destination folder.
        fs::create_directories(OnDisk());
    }

    // The task number comes back through the reference. With noWait false the call returns after
    // the transfer has ended; with true, 0 only means that it was started.
    int Upload(const std::string& local, const std::string& remote, int& task, bool noWait) {
        return client_->upload(server_->whost(), server_->port(), L"", L"", Wide(local),
                               Remote(remote), task, noWait);
    }
    int Download(const std::string& remote, const std::string& folder, int& task, bool noWait) {
        return client_->download(server_->whost(), server_->port(), L"", L"", Remote(remote),
                                 Wide(folder), L"", task, noWait);
    }
    std::string LastError() { return velk_test::LastErrorOf(*client_); }

    // Polls a task that runs without being waited for (bounded) until it
    // shows its end; the numbers only move forward.
    void FollowToTheEnd(const CLSS* record, int64_t size) {
        int64_t lastDone = 0;
        double lastProgress = 0.0;
        velk_test::FollowTask(*record, std::chrono::seconds(120), [&] {
            // The transfer may still be updating the record while it is polled, so the fields are
            // read through Load.
            const int64_t done = Load(record->doneSize);
            const double progress = Load(record->progress);
            EXPECT_GE(done, lastDone);
            EXPECT_LE(done, size);
            EXPECT_GE(progress, lastProgress);
            lastDone = done;
            lastProgress = progress;
        });
        // A good end of a single file leaves errorCode at 0, so progress 100 is what proves the
        // end. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(Load(record->errorCode), 0) << Narrow(record->errorText);
        ASSERT_EQ(Load(record->progress), 100.0) << "the task did not end in time";
        EXPECT_EQ(Load(record->doneSize), size);
        EXPECT_EQ(Load(record->totalSize), size);
    }

    velk_test::TempDir local_;
};

TEST_P(SingleFile, SizesAroundABlockGoUpAndComeBackIdentical) {
    // The edges of the block arithmetic: nothing at all, a lone byte, a block short by one, a full
    // block, and the smallest size that needs a second block.
    const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1};
    int expectedTask = 0;
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "s" + std::to_string(size) + ".bin";
        const std::string content = PatternBytes(size, static_cast<unsigned>(size));
        WriteFile(local_.sub("up/" + name), content);

        int task = -1;
        ASSERT_EQ(Upload(local_.sub("up/" + name), name, task, false), 0) << LastError();
        // Uploads and downloads share one counter that rises by one per transfer: the first size
        // takes tasks 1 and 2, the fifth 9 and 10.
        EXPECT_EQ(task, ++expectedTask);
        EXPECT_EQ(client_->GetErrorNumber(), 0);
        EXPECT_TRUE(ReadFile(OnDisk(name)) == content) << "uploaded bytes differ";
        const CLSS* up = client_->GetLoadState(task);
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->progress, 100.0);
        EXPECT_EQ(up->totalSize, static_cast<int64_t>(size));

        ASSERT_EQ(Download(name, local_.sub("down"), task, false), 0) << LastError();
        EXPECT_EQ(task, ++expectedTask);
        EXPECT_TRUE(ReadFile(local_.sub("down/" + name)) == content) << "downloaded bytes differ";
        const CLSS* down = client_->GetLoadState(task);
        ASSERT_NE(down, nullptr);
        EXPECT_EQ(down->doneSize, static_cast<int64_t>(size));
        EXPECT_EQ(down->errorCode, 0);
    }
    EXPECT_NE(client_->GetDataPort(), 0);
}

TEST_P(SingleFile, LargeFileFollowedByPollingBothWays) {
    // 52428817 bytes, so that the transfer lasts long enough to be polled while it runs.
    const size_t size = 50 * 1024 * 1024 + 17;
    const std::string content = PatternBytes(size, 77);
    WriteFile(local_.sub("large.bin"), content);

    int task = 0;
    ASSERT_EQ(Upload(local_.sub("large.bin"), "large.bin", task, true), 0) << LastError();
    ASSERT_GE(task, 1);
    const CLSS* up = client_->GetLoadState(task);
    ASSERT_NE(up, nullptr);
    FollowToTheEnd(up, size);
    EXPECT_TRUE(ReadFile(OnDisk("large.bin")) == content) << "uploaded bytes differ";

    ASSERT_EQ(Download("large.bin", local_.sub("back"), task, true), 0) << LastError();
    const CLSS* down = client_->GetLoadState(task);
    ASSERT_NE(down, nullptr);
    FollowToTheEnd(down, size);
    EXPECT_TRUE(ReadFile(local_.sub("back/large.bin")) == content) << "downloaded bytes differ";
}

TEST_P(SingleFile, PartialDownloadResumesAtItsTrailer) {
    const size_t size = 3 * kBlock + 500;
    const std::string content = PatternBytes(size, 8);
    WriteFile(OnDisk("resume.bin"), content);
    // What an attempt cut after two blocks leaves: their bytes, the rest not
    // yet written, and the trailer after the announced end.
    unsigned char trailer[VELK::kTrailerSize];
    // Records the full size and the resume position: two blocks are held, one block and 500 bytes
    // are still to come.
    ASSERT_TRUE(VELK::EncodeTrailer(size, 2 * kBlock, trailer));
    // The file already has its full length plus the trailer, so its size does not tell how much is
    // valid. The zeros would show in the comparison if the download skipped them.
    WriteFile(local_.sub("resume.bin"),
              content.substr(0, 2 * kBlock) + std::string(size - 2 * kBlock, '\0') +
                  std::string(reinterpret_cast<char*>(trailer), sizeof trailer));

    int task = 0;
    ASSERT_EQ(Download("resume.bin", local_.path(), task, false), 0) << LastError();
    // Equality also proves that the trailer is gone, since it would be left as extra bytes at the
    // end.
    EXPECT_TRUE(ReadFile(local_.sub("resume.bin")) == content) << "not byte-identical";
    const CLSS* record = client_->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    // The bytes already held count as done: the record shows the whole size, not only the block
    // and 500 bytes fetched now.
    EXPECT_EQ(record->doneSize, static_cast<int64_t>(size));
}

TEST_P(SingleFile, RefusalsReachTheCaller) {
    // Starts at 7 so that the 0 expected below must have been written by the refused call.
    int task = 7;
    // The server refuses to grant a port: its reason and -1, no task, and
    // nothing made locally.
    EXPECT_EQ(Download("missing.bin", local_.sub("none"), task, false), -1);
    EXPECT_EQ(task, 0);
    EXPECT_EQ(client_->GetErrorNumber(), -1);
    EXPECT_NE(client_->GetLastError1().find(Remote("missing.bin")), std::wstring::npos)
        << LastError();
    EXPECT_FALSE(fs::exists(local_.sub("none")));

    WriteFile(local_.sub("x.bin"), "x");
    // The local file exists, so the refusal can only concern the remote path, on a drive the
    // server is expected not to offer.
    EXPECT_EQ(client_->upload(server_->whost(), server_->port(), L"", L"", Wide(local_.sub("x.bin")),
                              L"Q:\\x.bin", task, false),
              -1);
    EXPECT_EQ(client_->GetErrorNumber(), -1);
    EXPECT_NE(client_->GetLastError1(), L"");
    EXPECT_EQ(task, 0);
    // Neither refusal used up a task number; the next accepted transfer would still be the first.
    EXPECT_EQ(VELK::ClientInternals::Transfers(*client_).taskCounter.load(), 0);
}

// Repeats each test for every entry of kEveryRoute, with ModeName giving the readable suffix.
INSTANTIATE_TEST_SUITE_P(Routes, SingleFile, testing::ValuesIn(velk_test::kEveryRoute),
                         velk_test::ModeName);

}  // namespace
