// Single files up to the real velk-server and down again, directly and
// through every real proxy: the sizes around a block, a large file followed
// by polling, a resumed download and the server's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/RealProxies.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "platform/TextEncoding.h"
#include "transfer/DataProtocol.h"
#include "transfer/ResumeTrailer.h"
#include "transfer/VELK_DTP.h"

namespace {

namespace fs = std::filesystem;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::RealProxy;
using velk_test::ServerProcess;
using velk_test::WriteFile;
using VELK::CLSS;
using VELK::CVELK_Cmd;

constexpr size_t kBlock = VELK::kBlockSize;

std::string Narrow(const std::wstring& text) { return RADOZEZ::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return RADOZEZ::Utf8ToWide(text); }

template <class T>
T Load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

struct ReleaseClient {
    void operator()(CVELK_Cmd* p) const { CVELK_Cmd::Release(p); }
};
using Client = std::unique_ptr<CVELK_Cmd, ReleaseClient>;

enum class Route { kDirect, kHttp, kHttpBasic, kSocks4, kSocks5, kSocks5Auth };

struct Mode {
    const char* name;
    Route route;
};

constexpr char kProxyUser[] = "proxyuser";
constexpr char kProxyPassword[] = "proxy-secret";

struct ProxyRoute {
    std::unique_ptr<RealProxy> proxy;
    std::wstring setting;
};

ProxyRoute StartRoute(Route route) {
    ProxyRoute r;
    switch (route) {
        case Route::kDirect:
            break;
        case Route::kHttp:
            r.proxy = velk_test::StartTinyproxy();
            r.setting = velk_test::ProxySettingText(1, *r.proxy);
            break;
        case Route::kHttpBasic:
            r.proxy = velk_test::StartTinyproxy(kProxyUser, kProxyPassword);
            r.setting = velk_test::ProxySettingText(1, *r.proxy, kProxyUser, kProxyPassword);
            break;
        case Route::kSocks4:
            r.proxy = velk_test::StartDante();
            r.setting = velk_test::ProxySettingText(2, *r.proxy);
            break;
        case Route::kSocks5:
            r.proxy = velk_test::StartMicrosocks();
            r.setting = velk_test::ProxySettingText(3, *r.proxy);
            break;
        case Route::kSocks5Auth:
            r.proxy = velk_test::StartMicrosocks(kProxyUser, kProxyPassword);
            r.setting = velk_test::ProxySettingText(3, *r.proxy, kProxyUser, kProxyPassword);
            break;
    }
    return r;
}

class SingleFile : public ::testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() { server_ = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        route_ = StartRoute(GetParam().route);
        client_.reset(CVELK_Cmd::Instance());
        // Sanitizer builds on a loaded machine are slow; the product's 30 s
        // is not what is tested here.
        VELK::ClientInternals::Transfers(*client_).SetDataTimeout(ACE_Time_Value(20));
        client_->logIn(server_->whost(), server_->port(), route_.setting, L"session",
                       server_->wuser(), server_->wpassword());
        fs::create_directories(OnDisk(""));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string transcript = server_->Transcript();
            if (route_.proxy) transcript += "\n" + route_.proxy->Transcript();
            ADD_FAILURE() << "last error: " << Narrow(client_->GetLastError1()) << " ("
                          << client_->GetErrorNumber() << ")\n"
                          << transcript;
        }
        client_.reset();
    }

    // The mode's own folder on the disk, so that modes do not meet.
    std::wstring Remote(const std::string& name) const {
        return L"D:\\" + Wide(GetParam().name) + L"\\" + Wide(name);
    }
    std::string OnDisk(const std::string& name) const {
        return server_->disk() + "/" + GetParam().name + (name.empty() ? "" : "/" + name);
    }

    int Upload(const std::string& local, const std::string& remote, int& task, bool noWait) {
        return client_->upload(server_->whost(), server_->port(), L"", L"", Wide(local),
                               Remote(remote), task, noWait);
    }
    int Download(const std::string& remote, const std::string& folder, int& task, bool noWait) {
        return client_->download(server_->whost(), server_->port(), L"", L"", Remote(remote),
                                 Wide(folder), L"", task, noWait);
    }
    std::string LastError() {
        return Narrow(client_->GetLastError1()) + " (" +
               std::to_string(client_->GetErrorNumber()) + ")";
    }

    // Polls a task that runs without being waited for (bounded) until it
    // shows its end; the numbers only move forward.
    void FollowToTheEnd(const CLSS* record, int64_t size) {
        int64_t lastDone = 0;
        double lastProgress = 0.0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (Load(record->errorCode) == 0 && Load(record->progress) != 100.0 &&
               std::chrono::steady_clock::now() < deadline) {
            const int64_t done = Load(record->doneSize);
            const double progress = Load(record->progress);
            EXPECT_GE(done, lastDone);
            EXPECT_LE(done, size);
            EXPECT_GE(progress, lastProgress);
            lastDone = done;
            lastProgress = progress;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(Load(record->errorCode), 0) << Narrow(record->errorText);
        ASSERT_EQ(Load(record->progress), 100.0) << "the task did not end in time";
        EXPECT_EQ(Load(record->doneSize), size);
        EXPECT_EQ(Load(record->totalSize), size);
    }

    static ServerProcess* server_;
    ProxyRoute route_;
    Client client_;
    velk_test::TempDir local_;
};

ServerProcess* SingleFile::server_ = nullptr;

TEST_P(SingleFile, SizesAroundABlockGoUpAndComeBackIdentical) {
    const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1};
    int expectedTask = 0;
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "s" + std::to_string(size) + ".bin";
        const std::string content = PatternBytes(size, static_cast<unsigned>(size));
        WriteFile(local_.sub("up/" + name), content);

        int task = -1;
        ASSERT_EQ(Upload(local_.sub("up/" + name), name, task, false), 0) << LastError();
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
    ASSERT_TRUE(VELK::EncodeTrailer(size, 2 * kBlock, trailer));
    WriteFile(local_.sub("resume.bin"),
              content.substr(0, 2 * kBlock) + std::string(size - 2 * kBlock, '\0') +
                  std::string(reinterpret_cast<char*>(trailer), sizeof trailer));

    int task = 0;
    ASSERT_EQ(Download("resume.bin", local_.path(), task, false), 0) << LastError();
    EXPECT_TRUE(ReadFile(local_.sub("resume.bin")) == content) << "not byte-identical";
    const CLSS* record = client_->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->doneSize, static_cast<int64_t>(size));
}

TEST_P(SingleFile, RefusalsReachTheCaller) {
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
    EXPECT_EQ(client_->upload(server_->whost(), server_->port(), L"", L"", Wide(local_.sub("x.bin")),
                              L"Q:\\x.bin", task, false),
              -1);
    EXPECT_EQ(client_->GetErrorNumber(), -1);
    EXPECT_NE(client_->GetLastError1(), L"");
    EXPECT_EQ(task, 0);
    EXPECT_EQ(VELK::ClientInternals::Transfers(*client_).taskCounter.load(), 0);
}

const Mode kModes[] = {
    {"direct", Route::kDirect},     {"http", Route::kHttp},
    {"http_basic", Route::kHttpBasic}, {"socks4", Route::kSocks4},
    {"socks5", Route::kSocks5},     {"socks5_auth", Route::kSocks5Auth},
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Routes, SingleFile, testing::ValuesIn(kModes), ModeName);

}  // namespace
