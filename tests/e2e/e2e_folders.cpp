// Folder trees moved up to the real velk-server and down again, directly and
// through a real proxy: byte-identical files, every folder on both sides,
// resumption with finished entries, and tasks followed by polling.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "VELK_Cmd.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ConnectionRoutes.h"
#include "fixtures/Digest.h"
#include "fixtures/RouteSuite.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "protocol/DataProtocol.h"
#include "transfer/FolderManifest.h"
#include "transfer/VELK_DTP.h"
#include "xml/UQXmlDocument.h"

namespace {

namespace fs = std::filesystem;
using VELK::CLSS;
using velk_test::Load;
using velk_test::Mode;
using velk_test::Narrow;
using velk_test::Route;
using velk_test::TempDir;
using velk_test::Wide;
using velk_test::WriteFile;

// Folders and files of a tree by their relative paths, files with digests.
struct TreeImage {
    std::set<std::string> folders;
    std::map<std::string, std::string> files;
    bool operator==(const TreeImage&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TreeImage& image) {
    out << "folders:";
    for (const auto& f : image.folders) out << " " << f;
    out << "\nfiles:";
    for (const auto& [path, digest] : image.files) out << " " << path << "=" << digest.substr(0, 8);
    return out;
}

// skipHidden: leave out the server's own entries (".velk-" names), which a
// folder transfer never moves; other names beginning with a dot travel.
TreeImage ImageOf(const std::string& root, bool skipHidden) {
    TreeImage image;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (skipHidden && it->path().filename().string().rfind(".velk-", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            image.folders.insert(relative);
        } else {
            image.files[relative] = velk_test::FileSha256(it->path().string());
        }
    }
    return image;
}

class FolderRoundTrip : public velk_test::RouteSuite {
protected:
    void SetUp() override {
        // logIn replaces the process-wide proxy setting, also with none.
        LogIn({.dataSeconds = 10}, L"session");
        source_ = local_.sub("tree");
        BuildTree(source_);
    }

    // Nested and empty folders; files of 0 bytes, a few bytes and more than
    // one block; a file and a folder whose names begin with a dot, which
    // travel like any other.
    static void BuildTree(const std::string& root) {
        WriteFile(root + "/zero.bin", "");
        WriteFile(root + "/few.txt", "few bytes");
        WriteFile(root + "/big.bin", velk_test::PatternBytes(2 * VELK::kBlockSize + 123, 7));
        WriteFile(root + "/nested/a/b/deep.bin", velk_test::PatternBytes(1000, 3));
        WriteFile(root + "/nested/a/b/zero", "");
        WriteFile(root + "/nested/mid.txt", "in the middle");
        WriteFile(root + "/nested/a/exact.bin", velk_test::PatternBytes(VELK::kBlockSize, 5));
        fs::create_directories(root + "/emptyA");
        fs::create_directories(root + "/nested/emptyB");
        WriteFile(root + "/.hidden", "a dot file");
        WriteFile(root + "/.hiddendir/x", "inside a dot folder");
    }

    int Up(const std::string& remoteBelow, int& task, bool noWait, long finished = 0) {
        return client_->upLoadFolder(server_->whost(), server_->port(), L"", L"", Wide(source_),
                                     Remote(remoteBelow), task, noWait, finished);
    }
    int Down(const std::string& remoteBelow, const std::string& local, int& task, bool noWait,
             long finished = 0) {
        return client_->downLoadFolder(server_->whost(), server_->port(), L"", L"",
                                       Remote(remoteBelow), Wide(local), task, noWait, finished);
    }

    // Polls a task that runs without being waited for, bounded; checks the
    // numbers move only forward.
    void FollowToTheEnd(const CLSS* record, int32_t files) {
        int32_t lastCount = 0;
        int64_t lastDone = 0;
        velk_test::FollowTask(*record, std::chrono::seconds(60), [&] {
            const int32_t count = Load(record->finishedCount);
            const int64_t done = Load(record->doneSize);
            const double progress = Load(record->progress);
            EXPECT_GE(count, lastCount);
            EXPECT_LE(count, files);
            EXPECT_GE(done, lastDone);
            EXPECT_GE(progress, 0.0);
            EXPECT_LE(progress, 100.0);
            lastCount = count;
            lastDone = done;
        });
        ASSERT_EQ(Load(record->errorCode), 1) << "the task did not end in time";
        EXPECT_EQ(record->errorText, L"");
        EXPECT_EQ(Load(record->finishedCount), files);
        EXPECT_EQ(Load(record->progress), 100.0);
        EXPECT_EQ(Load(record->doneSize), Load(record->totalSize));
    }

    TempDir local_;
    std::string source_;
};

constexpr int32_t kFiles = 9;

#define EXPECT_OK(call) EXPECT_EQ((call), 0) << velk_test::LastErrorOf(*client_)

TEST_P(FolderRoundTrip, UpAndDownAgainKeepsEveryFileAndFolder) {
    const TreeImage original = ImageOf(source_, true);
    ASSERT_EQ(original.files.size(), static_cast<size_t>(kFiles));

    int task = 0;
    EXPECT_OK(Up("", task, false));
    EXPECT_EQ(client_->GetErrorNumber(), 0);
    const CLSS* up = client_->GetLoadState(task);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->errorCode, 1);
    EXPECT_EQ(up->finishedCount, kFiles);
    EXPECT_EQ(ImageOf(OnDisk("tree"), false), original);

    const std::string target = local_.sub("back");
    EXPECT_OK(Down("tree", target, task, false));
    EXPECT_EQ(client_->GetErrorNumber(), 0);
    const CLSS* down = client_->GetLoadState(task);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->errorCode, 1);
    EXPECT_EQ(down->finishedCount, kFiles);
    EXPECT_EQ(down->doneSize, down->totalSize);
    // The tree arrives under its own name inside the target.
    EXPECT_EQ(ImageOf(target + "/tree", false), original);
    if (route_.proxy) {
        // The command connection and both data connections went through the
        // proxy: three targets asked for.
        const std::string log = route_.proxy->Transcript();
        const std::string request = "): CONNECT ";
        std::set<std::string> targets;
        for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1))
            targets.insert(log.substr(at + request.size(),
                                      log.find(' ', at + request.size()) - at - request.size()));
        EXPECT_EQ(targets.size(), 3u) << log;
    }
}

TEST_P(FolderRoundTrip, FinishedEntriesAreLeftOut) {
    // The file list is in the walk's order; the first two are the ones
    // marked done.
    RADOZEZ::UQXmlDocument tree, list;
    RADOZEZ::UQXmlNode fileRoot = list.CreateNode(L"File");
    ASSERT_EQ(
        VELK::BuildFolderManifest(Wide(source_), tree.CreateNode(L"FolderArgument"), fileRoot), 0);
    ASSERT_EQ(fileRoot.GetChildCount(), kFiles);
    std::set<std::string> leftOut;
    for (int i = 0; i < 2; ++i)
        leftOut.insert(fs::relative(Narrow(fileRoot.GetChild(i).GetAttribute(L"path")), source_));

    int task = 0;
    EXPECT_OK(Up("resume", task, false, 2));
    const CLSS* up = client_->GetLoadState(task);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->finishedCount, kFiles);
    TreeImage expected = ImageOf(source_, true);
    int64_t restSize = 0;
    for (const std::string& path : leftOut) expected.files.erase(path);
    for (const auto& [path, digest] : expected.files)
        restSize += fs::file_size(source_ + "/" + path);
    // Every folder is made; only the rest of the files is sent.
    EXPECT_EQ(ImageOf(OnDisk("resume/tree"), false), expected);
    EXPECT_EQ(up->doneSize, restSize);

    // The download leaves out as many leading entries of the server's
    // document; whichever they are, the others arrive whole.
    const std::string target = local_.sub("partly");
    EXPECT_OK(Down("resume\\tree", target, task, false, 3));
    const CLSS* down = client_->GetLoadState(task);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->finishedCount, static_cast<int32_t>(expected.files.size()));
    const TreeImage fetched = ImageOf(target + "/tree", false);
    EXPECT_EQ(fetched.folders, expected.folders);
    EXPECT_EQ(fetched.files.size(), expected.files.size() - 3);
    int64_t fetchedSize = 0;
    for (const auto& [path, digest] : fetched.files) {
        EXPECT_EQ(expected.files.count(path), 1u) << path;
        if (expected.files.count(path) != 0) {
            EXPECT_EQ(expected.files.at(path), digest) << path;
        }
        fetchedSize += fs::file_size(target + "/tree/" + path);
    }
    EXPECT_EQ(down->doneSize, fetchedSize);
}

TEST_P(FolderRoundTrip, TasksThatRunWithoutWaitingCanBeFollowed) {
    int task = 0;
    ASSERT_EQ(Up("polled", task, true), 0) << Narrow(client_->GetLastError1());
    ASSERT_GE(task, 1);
    const CLSS* up = client_->GetLoadState(task);
    ASSERT_NE(up, nullptr);
    FollowToTheEnd(up, kFiles);
    EXPECT_EQ(ImageOf(OnDisk("polled/tree"), false), ImageOf(source_, true));

    const std::string target = local_.sub("polled");
    ASSERT_EQ(Down("polled\\tree", target, task, true), 0) << Narrow(client_->GetLastError1());
    const CLSS* down = client_->GetLoadState(task);
    ASSERT_NE(down, nullptr);
    FollowToTheEnd(down, kFiles);
    EXPECT_EQ(ImageOf(target + "/tree", false), ImageOf(source_, true));
}

INSTANTIATE_TEST_SUITE_P(Routes, FolderRoundTrip,
                         ::testing::Values(Mode{"direct", Route::kDirect},
                                           Mode{"http", Route::kHttp}),
                         velk_test::ModeName);

}  // namespace
