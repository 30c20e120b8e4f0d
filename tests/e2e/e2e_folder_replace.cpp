// A folder download into a folder that holds older copies of its files: a
// cut anywhere leaves every file either the old copy whole or the new one
// whole, and the repeat replaces them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/Digest.h"
#include "fixtures/FaultProxy.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "protocol/DataProtocol.h"

namespace {

namespace fs = std::filesystem;
using velk_test::FaultAction;
using velk_test::FaultProxy;
using velk_test::Flow;
using velk_test::Leg;
using velk_test::Load;
using velk_test::Narrow;
using velk_test::Wide;
using velk_test::WriteFile;
using VELK::CLSS;
using VELK::CVELK_Cmd;

// Files in each tree, split evenly: even numbers go to d0 and odd ones to d1, twelve in each. It
// is also the finished count a complete download must report.
constexpr int kFiles = 24;

// Relative path to digest of the files below root; the staging files
// (".velk-") counted apart.
std::map<std::string, std::string> Files(const std::string& root, int& staged) {
    std::map<std::string, std::string> files;
    // Reset on every call, so the count always belongs to the latest root walked.
    staged = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // rfind with position 0 can match only at the start of the name, so this is a prefix test.
        // Leaving staging files out of the map lets a cut tree be compared with a whole one path
        // by path.
        if (entry.path().filename().string().rfind(".velk-", 0) == 0) {
            ++staged;
            continue;
        }
        files[fs::relative(entry.path(), root).string()] = velk_test::FileSha256(entry.path().string());
    }
    return files;
}

// Files of a few blocks in two folders; seed tells the versions apart.
int64_t BuildTree(const std::string& root, unsigned seed) {
    int64_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
        // The seed is added to the size as well, so copies of one file under seeds 1 and 2 differ
        // in length by a byte and their contents can't be equal. The pattern seeds don't meet
        // either: 100 to 123 against 200 to 223.
        const size_t size = VELK::kBlockSize + static_cast<size_t>(i) * 4099 + seed;
        WriteFile(root + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
                  velk_test::PatternBytes(size, seed * 100 + static_cast<unsigned>(i)));
        total += static_cast<int64_t>(size);
    }
    return total;
}

struct CutCase {
    const char* name;
    FaultAction action;
    int percent;  // of the tree's bytes relayed when the cut comes
};

// Runs a real server over disk_ with a proxy in front of it, and a client that logs in with the
// proxy's setting, so that a rule added to the proxy can break a download into local_.
class FolderReplace : public ::testing::TestWithParam<CutCase> {
protected:
    void SetUp() override {
        velk_test::ServerOptions options;
        options.disks = {{'D', disk_.path()}};
        server_ = std::make_unique<velk_test::ServerProcess>(options);
        proxy_ = std::make_unique<FaultProxy>(server_->port());
        client_.reset(CVELK_Cmd::Instance());
        VELK::ClientInternals::Transfers(*client_).SetDataTimeout(ACE_Time_Value(20));
        client_->logIn(server_->whost(), server_->port(), proxy_->Setting(), L"session", server_->wuser(),
                       server_->wpassword());
    }
    void TearDown() override {
        // The transcript has to be read while the server object still exists. The null check
        // covers a SetUp that ended before creating it.
        if (HasFailure() && server_) ADD_FAILURE() << server_->Transcript();
        client_.reset();
        proxy_.reset();
        server_.reset();
    }
    // The remote folder keeps its name, so the files land in local_/tree. A repeat passes the same
    // task and the finished count of the attempt before it; a first attempt passes 0 for both.
    int Down(int& task, long finished) {
        return client_->downLoadFolder(server_->whost(), server_->port(), L"", L"", L"D:\\tree",
                                       Wide(local_.path()), task, false, finished);
    }

    struct Release {
        void operator()(CVELK_Cmd* client) const { CVELK_Cmd::Release(client); }
    };
    // Declared ahead of the server and client, so the folders are destroyed after them.
    velk_test::TempDir disk_;
    velk_test::TempDir local_;
    std::unique_ptr<velk_test::ServerProcess> server_;
    std::unique_ptr<FaultProxy> proxy_;
    std::unique_ptr<CVELK_Cmd, Release> client_;
};

TEST_P(FolderReplace, ACutLeavesEachFileOldOrNewAndTheRepeatReplacesThemAll) {
    const CutCase& c = GetParam();
    // Both trees have the same relative paths, which the at() lookups below rely on.
    const int64_t total = BuildTree(disk_.sub("tree"), 2);
    BuildTree(local_.sub("tree"), 1);
    int staged = 0;
    const auto older = Files(local_.sub("tree"), staged);
    const auto newer = Files(disk_.sub("tree"), staged);

    // Multiplied before dividing, since percent / 100 alone would be 0 in integers. The total
    // counts file contents only: at 50 percent the cut comes after half of those bytes.
    proxy_->AddRule({Leg::kData, 1, Flow::kToClient, static_cast<uint64_t>(total * c.percent / 100), c.action, 0});
    int task = 0;
    // The result is ignored because this attempt is meant to fail; the task's record is judged
    // instead.
    Down(task, 0);
    const CLSS* first = client_->GetLoadState(task);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(Load(first->errorCode), 1) << "the cut did not break the first attempt";
    // Copied out now, because the repeat needs the first attempt's count.
    const int32_t finished = Load(first->finishedCount);
    const auto cut = Files(local_.sub("tree"), staged);
    // The loop sees only files that are present, so a file lost in the cut would show up here
    // alone.
    ASSERT_EQ(cut.size(), older.size());
    int replaced = 0;
    for (const auto& [path, digest] : cut) {
        // A truncated or mixed file has a digest found in neither map.
        EXPECT_TRUE(digest == older.at(path) || digest == newer.at(path)) << path << " is neither copy whole";
        if (digest == newer.at(path)) ++replaced;
    }
    EXPECT_EQ(replaced, finished) << "the files counted finished are the ones replaced";
    EXPECT_LE(staged, 1) << "only the file under way is staged";

    ASSERT_EQ(Down(task, finished), 0) << Narrow(client_->GetLastError1());
    const CLSS* repeat = client_->GetLoadState(task);
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(Load(repeat->errorCode), 1) << Narrow(repeat->errorText);
    // The count covers both attempts: with 10 files finished before the cut, the repeat still ends
    // at 24.
    EXPECT_EQ(Load(repeat->finishedCount), kFiles);
    EXPECT_EQ(Files(local_.sub("tree"), staged), newer);
    EXPECT_EQ(staged, 0);
}

// Each name becomes part of a test name, so it may hold only letters, digits and underscores.
constexpr CutCase kCuts[] = {
    {"reset_early", FaultAction::kReset, 10},
    {"reset_half", FaultAction::kReset, 50},
    {"close_half", FaultAction::kClose, 50},
    {"reset_late", FaultAction::kReset, 95},
};

INSTANTIATE_TEST_SUITE_P(Points, FolderReplace, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is new is written under its own name as before; one that
// replaces a copy leaves no staging file once whole.
TEST_F(FolderReplace, NewFilesAndReplacedOnesEndAlike) {
    // Run without a parameter, so GetParam must not be called here.
    BuildTree(disk_.sub("tree"), 3);
    // Only d0/f0 has an older copy; the other 23 files are new, so one download takes both paths.
    WriteFile(local_.sub("tree/d0/f0"), "an older copy");
    int task = 0;
    ASSERT_EQ(Down(task, 0), 0) << Narrow(client_->GetLastError1());
    const CLSS* record = client_->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Load(record->errorCode), 1) << Narrow(record->errorText);
    EXPECT_EQ(Load(record->progress), 100.0);
    int staged = 0;
    EXPECT_EQ(Files(local_.sub("tree"), staged), Files(disk_.sub("tree"), staged));
    EXPECT_EQ(staged, 0);
}

}  // namespace
