// Folder trees moved with the server's window (announcements ahead of the
// data, downloads streamed): a cut inside the window and its repeat, resume
// of a file inside the window, a file refused in the middle of one, a
// cancel, and two clients on the same tree at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "e2e/server_client.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/Digest.h"
#include "fixtures/FaultProxy.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "protocol/DataProtocol.h"
#include "protocol/PartialName.h"
#include "transfer/VELK_DTP.h"

namespace {

namespace fs = std::filesystem;
using velk_test::FaultAction;
using velk_test::FaultProxy;
using velk_test::FaultRule;
using velk_test::Flow;
using velk_test::Leg;
using velk_test::Load;
using velk_test::Narrow;
using velk_test::ServerProcess;
using velk_test::TempDir;
using velk_test::Wide;
using velk_test::WriteFile;
using VELK::CLSS;
using VELK::CVELK_Cmd;

constexpr size_t kBlock = VELK::kBlockSize;
// More files than the least window holds, so that every case has files
// ahead (a fresh server offers an upload more: then the whole tree is
// inside one window).
constexpr int kSmallFiles = 3 * VELK::kFolderWindow;
constexpr size_t kBigSize = 3 * kBlock + 17;

// Relative path to digest of every file below root; the server's own
// entries (".velk-") count separately.
std::map<std::string, std::string> Files(const std::string& root, int* partials = nullptr) {
    std::map<std::string, std::string> files;
    if (partials) *partials = 0;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (entry.path().filename().string().rfind(".velk-", 0) == 0) {
            if (partials) ++*partials;
            continue;
        }
        files[fs::relative(entry.path(), root).string()] =
            velk_test::FileSha256(entry.path().string());
    }
    return files;
}

// Small files in four folders and one file of several blocks among them.
int64_t BuildTree(const std::string& root) {
    int64_t total = 0;
    for (int i = 0; i < kSmallFiles; ++i) {
        const size_t size = static_cast<size_t>(1 + (i * 977) % 3000);
        WriteFile(root + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                  velk_test::PatternBytes(size, static_cast<unsigned>(i)));
        total += static_cast<int64_t>(size);
    }
    WriteFile(root + "/d1/big.bin", velk_test::PatternBytes(kBigSize, 99));
    return total + static_cast<int64_t>(kBigSize);
}

class FolderWindow : public ::testing::Test {
protected:
    void SetUp() override {
        velk_test::ServerOptions options;
        options.disks = {{'D', disk_.path()}};
        server_ = std::make_unique<ServerProcess>(options);
        proxy_ = std::make_unique<FaultProxy>(server_->port());
        source_ = local_.sub("tree");
        total_ = BuildTree(source_);
        client_ = LoggedIn(true);
    }

    void TearDown() override {
        if (HasFailure() && server_) ADD_FAILURE() << server_->Transcript();
        client_.reset();
        proxy_.reset();
        server_.reset();
    }

    struct Release {
        void operator()(CVELK_Cmd* client) const { CVELK_Cmd::Release(client); }
    };
    using Client = std::unique_ptr<CVELK_Cmd, Release>;

    Client LoggedIn(bool throughProxy) {
        Client client(CVELK_Cmd::Instance());
        VELK::ClientInternals::Transfers(*client).SetDataTimeout(ACE_Time_Value(20));
        client->logIn(server_->whost(), server_->port(), throughProxy ? proxy_->Setting() : L"",
                      L"session", server_->wuser(), server_->wpassword());
        return client;
    }

    // The remote folder below D: that receives the tree, made on the disk.
    std::wstring Target(const std::string& name) {
        fs::create_directories(disk_.path() + "/" + name);
        return L"D:\\" + Wide(name);
    }
    int Up(CVELK_Cmd& client, const std::string& name, int& task, bool noWait, long finished = 0) {
        return client.upLoadFolder(server_->whost(), server_->port(), L"", L"", Wide(source_),
                                   Target(name), task, noWait, finished);
    }
    int Down(CVELK_Cmd& client, const std::wstring& remote, const std::string& local, int& task,
             bool noWait, long finished = 0) {
        return client.downLoadFolder(server_->whost(), server_->port(), L"", L"", remote,
                                     Wide(local), task, noWait, finished);
    }
    std::string OnDisk(const std::string& below) const { return disk_.path() + "/" + below; }

    // The bytes the big file's partial holds once the server has let it go
    // (its lock is free), by the disk blocks it took; 0 when it has none.
    int64_t KeptOfBigUpload() const {
        const std::string partial = OnDisk(std::string("cut/tree/d1/") + VELK::kPartialPrefix + "big.bin");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 0;
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            struct stat st {};
            const bool statted = ::fstat(fd, &st) == 0;
            ::close(fd);
            if (free) return statted ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
            if (std::chrono::steady_clock::now() > deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    TempDir disk_;
    TempDir local_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FaultProxy> proxy_;
    Client client_;
    std::string source_;
    int64_t total_ = 0;
};

struct CutCase {
    const char* name;
    bool upload;
    FaultAction action;
};

class WindowCuts : public FolderWindow, public ::testing::WithParamInterface<CutCase> {};

// The cut lands in the big file, with files announced or asked for ahead of
// it; the repeat (the same session, the finished count of the first
// attempt) resumes that file and ends with the same tree.
TEST_P(WindowCuts, ARepeatResumesInsideTheWindowToTheSameTree) {
    const CutCase& c = GetParam();
    const Flow flow = c.upload ? Flow::kToServer : Flow::kToClient;
    if (!c.upload) {
        // The tree to fetch is on the server.
        fs::create_directories(OnDisk("src"));
        fs::copy(source_, OnDisk("src/tree"), fs::copy_options::recursive);
    }
    const std::string into = local_.sub("into");
    fs::create_directories(into);
    proxy_->AddRule({Leg::kData, 1, flow, static_cast<uint64_t>(total_ / 2), c.action, 0});
    int task = 0;
    if (c.upload) {
        Up(*client_, "cut", task, false);
    } else {
        Down(*client_, L"D:\\src\\tree", into, task, false);
    }
    const CLSS* first = client_->GetLoadState(task);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(Load(first->errorCode), 1) << "the cut did not break the first attempt";
    const int32_t finished = Load(first->finishedCount);
    EXPECT_LT(finished, kSmallFiles + 1);
    // What the server kept of the big file: bytes that passed the cut but
    // still sat in its socket when the connection went are lost with it (a
    // busy server keeps less), so the repeat is held to what was kept.
    int64_t kept = c.upload ? KeptOfBigUpload() : 0;
    proxy_->ResetCounters();

    if (c.upload) {
        ASSERT_EQ(Up(*client_, "cut", task, false, finished), 0)
            << Narrow(client_->GetLastError1());
    } else {
        ASSERT_EQ(Down(*client_, L"D:\\src\\tree", into, task, false, finished), 0)
            << Narrow(client_->GetLastError1());
    }
    const CLSS* repeat = client_->GetLoadState(task);
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(Load(repeat->errorCode), 1) << Narrow(repeat->errorText);
    EXPECT_EQ(Load(repeat->finishedCount), kSmallFiles + 1);
    int partials = 0;
    const auto arrived = Files(c.upload ? OnDisk("cut/tree") : into + "/tree", &partials);
    EXPECT_EQ(arrived, Files(source_));
    EXPECT_EQ(partials, 0);
    // The big file was resumed, not sent again from its start: the repeat
    // moved less than the tree less what the first attempt got through.
    const uint64_t moved = proxy_->Bytes(Leg::kData, flow);
    if (!c.upload || kept >= static_cast<int64_t>(kBlock)) {
        EXPECT_LT(moved, static_cast<uint64_t>(total_) - kBlock) << "repeat moved " << moved;
    } else {
        EXPECT_LT(moved, static_cast<uint64_t>(total_) + kBlock) << "repeat moved " << moved;
    }
}

constexpr CutCase kCuts[] = {
    {"upload_reset", true, FaultAction::kReset},
    {"upload_close", true, FaultAction::kClose},
    {"download_reset", false, FaultAction::kReset},
    {"download_close", false, FaultAction::kClose},
};

INSTANTIATE_TEST_SUITE_P(Points, WindowCuts, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// Another upload holds one file's partial while the window reaches it: that
// file is refused with the reason, and the files around it arrive whole.
TEST_F(FolderWindow, AnUploadRefusedInsideTheWindowLeavesTheOthersWhole) {
    Target("busy/tree/d2");
    server_test::Commands cmd{server_->host(), server_->port(), server_->wuser(),
                            server_->wpassword()};
    const uint16_t port = cmd.Port(7, L"D:\\busy\\tree\\d2\\f6");
    ASSERT_NE(port, 0);
    server_test::Data holder(server_->host(), port);
    ASSERT_TRUE(holder.Greet());
    ASSERT_EQ(holder.Announce(L"D:\\busy\\tree\\d2\\f6", 10), std::optional<std::string>("0"));

    int task = 0;
    // The task ends with the refused file named (and so as failed).
    Up(*client_, "busy", task, false);
    const CLSS* record = client_->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Load(record->finishedCount), kSmallFiles + 1);
    EXPECT_NE(record->errorText.find(L"another upload of this file is in progress"),
              std::wstring::npos)
        << Narrow(record->errorText);
    auto expected = Files(source_);
    expected.erase("d2/f6");
    EXPECT_EQ(Files(OnDisk("busy/tree")), expected);
}

// A file that is gone when the stream reaches it is refused in its place;
// the files after it still arrive.
TEST_F(FolderWindow, ADownloadRefusedInsideTheWindowLeavesTheOthersWhole) {
    fs::create_directories(OnDisk("src"));
    fs::copy(source_, OnDisk("src/tree"), fs::copy_options::recursive);
    // The data connection waits until the file is removed.
    proxy_->AddRule({Leg::kData, 1, Flow::kToServer, 0, FaultAction::kStall, 1500});
    const std::string into = local_.sub("into");
    fs::create_directories(into);
    int task = 0;
    ASSERT_EQ(Down(*client_, L"D:\\src\\tree", into, task, true), 0)
        << Narrow(client_->GetLastError1());
    fs::remove(OnDisk("src/tree/d2/f6"));
    const CLSS* record = client_->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    velk_test::FollowTask(*record, std::chrono::seconds(60), [] {});
    ASSERT_EQ(Load(record->errorCode), 1) << Narrow(record->errorText);
    EXPECT_EQ(Load(record->finishedCount), kSmallFiles + 1);
    EXPECT_NE(record->errorText.find(L"f6"), std::wstring::npos) << Narrow(record->errorText);
    auto expected = Files(source_);
    expected.erase("d2/f6");
    EXPECT_EQ(Files(into + "/tree"), expected);
}

// A client let go while its window is in flight: every file on the server
// is whole or absent, and the next upload with the same session completes
// the tree and leaves no partial.
TEST_F(FolderWindow, ACancelInsideTheWindowLeavesNoWrongFile) {
    // Answers come back slowly, so that the window is full when the cancel
    // comes; what goes to the server goes slowly too, so that the link's
    // rate (which the budget of bytes unconfirmed follows) keeps most of
    // the tree unsent by then.
    proxy_->AddRule({Leg::kData, 1, Flow::kToClient, 0, FaultAction::kDelay, 20});
    proxy_->AddRule({Leg::kData, 1, Flow::kToServer, 0, FaultAction::kDelay, 20});
    int task = 0;
    ASSERT_EQ(Up(*client_, "cancel", task, true), 0) << Narrow(client_->GetLastError1());
    const CLSS* record = client_->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Load(record->finishedCount) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(Load(record->finishedCount), 3);
    client_.reset();  // cancels its transfers
    ASSERT_TRUE(proxy_->WaitForAllEnded(20000));
    proxy_->ClearRules();

    const auto source = Files(source_);
    const auto arrived = Files(OnDisk("cancel/tree"));
    EXPECT_LT(arrived.size(), source.size());
    for (const auto& [path, digest] : arrived) EXPECT_EQ(digest, source.at(path)) << path;

    Client again = LoggedIn(false);
    ASSERT_EQ(Up(*again, "cancel", task, false), 0) << Narrow(again->GetLastError1());
    int partials = 0;
    EXPECT_EQ(Files(OnDisk("cancel/tree"), &partials), source);
    EXPECT_EQ(partials, 0);
}

// Two clients send the same tree to the same place at once, then fetch it
// at once: each file is refused to one of them at most while the other
// holds it, and every file ends whole on both sides.
TEST_F(FolderWindow, TwoClientsAtOnceEndWithWholeTrees) {
    Client other = LoggedIn(false);
    Client direct = LoggedIn(false);
    const auto source = Files(source_);
    const auto refusalsOnly = [](const std::wstring& text) {
        size_t lines = 0;
        size_t refused = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find(L'\n', at);
            const std::wstring line = text.substr(at, end - at);
            if (!line.empty()) ++lines;
            if (line.find(L"another upload of this file is in progress") != std::wstring::npos)
                ++refused;
            if (end == std::wstring::npos) break;
            at = end + 1;
        }
        return lines == refused;
    };
    int taskA = 0;
    int taskB = 0;
    std::thread second([&] { Up(*other, "both", taskB, false); });
    Up(*direct, "both", taskA, false);
    second.join();
    for (const auto& [client, task] : {std::pair{direct.get(), taskA}, {other.get(), taskB}}) {
        const CLSS* record = client->GetLoadState(task);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(Load(record->errorCode), 1) << Narrow(record->errorText);
        EXPECT_TRUE(refusalsOnly(record->errorText)) << Narrow(record->errorText);
    }
    int partials = 0;
    EXPECT_EQ(Files(OnDisk("both/tree"), &partials), source);
    EXPECT_EQ(partials, 0);

    const std::string intoA = local_.sub("a");
    const std::string intoB = local_.sub("b");
    fs::create_directories(intoA);
    fs::create_directories(intoB);
    std::thread fetch([&] { Down(*other, L"D:\\both\\tree", intoB, taskB, false); });
    EXPECT_EQ(Down(*direct, L"D:\\both\\tree", intoA, taskA, false), 0);
    fetch.join();
    EXPECT_EQ(Files(intoA + "/tree"), source);
    EXPECT_EQ(Files(intoB + "/tree"), source);
}

}  // namespace
