// Faults between the library and the real velk-server: every connection,
// command and data, goes through a SOCKS5 fault proxy that resets, closes or
// stalls one of them at a chosen byte count, and the server is killed and
// started again. Each case checks the designed outcome, that the repeated
// command ends with byte-identical files, and that the repeat moved only
// about what was missing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/FaultProxy.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "protocol/DataProtocol.h"
#include "protocol/ResumeTrailer.h"
#include "transfer/VELK_DTP.h"

namespace {

namespace fs = std::filesystem;
using VELK::CLSS;
using VELK::CVELK_Cmd;
using velk_test::FaultAction;
using velk_test::FaultProxy;
using velk_test::FaultRule;
using velk_test::Flow;
using velk_test::Leg;
using velk_test::PatternBytes;
using velk_test::ServerProcess;
using velk_test::TempDir;
using velk_test::WriteFile;

constexpr uint64_t kBlock = VELK::kBlockSize;
// Frames and control blocks of one file on a data connection are well
// under this; it bounds what a repeat may move beyond the missing bytes.
constexpr uint64_t kOverhead = 16 * 1024;

std::string Narrow(const std::wstring& text) { return RADOZEZ::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return RADOZEZ::Utf8ToWide(text); }

std::string Sha256(const std::string& path) {
    const std::string bytes = velk_test::ReadFile(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Relative path to digest of every regular file below root, with every
// folder (digest "dir"); hidden partials of the server included, so that
// none is left behind unseen.
std::map<std::string, std::string> TreeDigests(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        out[relative] = entry.is_directory() ? "dir" : Sha256(entry.path().string());
    }
    return out;
}

struct ReleaseClient {
    void operator()(CVELK_Cmd* p) const { CVELK_Cmd::Release(p); }
};
using Client = std::unique_ptr<CVELK_Cmd, ReleaseClient>;

enum class Kind { kUpload, kDownload, kFolderUpload, kFolderDownload };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kUpload:
            return "upload";
        case Kind::kDownload:
            return "download";
        case Kind::kFolderUpload:
            return "folder_upload";
        case Kind::kFolderDownload:
            return "folder_download";
    }
    return "";
}

bool Uploads(Kind kind) { return kind == Kind::kUpload || kind == Kind::kFolderUpload; }
bool IsFolder(Kind kind) { return kind == Kind::kFolderUpload || kind == Kind::kFolderDownload; }

constexpr uint64_t kFileSize = 5 * kBlock + 777;
// Large enough that the kernels' buffers cannot hold the rest of it when the
// server dies.
constexpr uint64_t kBigFileSize = 24 * kBlock + 777;

struct TreeFile {
    const char* name;
    uint64_t size;
};
// A tree whose files cross block boundaries and include an empty one.
const std::vector<TreeFile> kTree = {
    {"a.txt", 10},       {"big/one.bin", 3 * kBlock + 5}, {"big/two.bin", 2 * kBlock + 99},
    {"big/zero.bin", 0}, {"z/deep/last.bin", kBlock / 3},
};
std::vector<TreeFile> BigTree() {
    std::vector<TreeFile> tree = kTree;
    tree.push_back({"big/three.bin", 20 * kBlock + 3});
    return tree;
}

int64_t ReadLe64(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int64_t>(value);
}

// What a receiver holds of a file that a repeat can start from: the whole
// file when it is complete, what the server's upload partial records, or
// what the trailer of a partial download records.
uint64_t KeptOf(const std::string& target, const std::string& source, bool upload) {
    const uint64_t size = fs::file_size(source);
    if (fs::exists(target) && fs::file_size(target) == size &&
        velk_test::ReadFile(target) == velk_test::ReadFile(source))
        return size;
    if (upload) {
        const fs::path path(target);
        const std::string partial =
            (path.parent_path() / (".velk-partial." + path.filename().string())).string();
        // Read once: a partial that holds nothing is removed as its
        // session ends, which may be while this looks.
        std::string bytes;
        try {
            bytes = velk_test::ReadFile(partial);
        } catch (const std::runtime_error&) {
            return 0;
        }
        if (bytes.size() != size + 64) return 0;
        // Record at the announced size: magic, size, bytes held, sender
        // digests, check.
        return static_cast<uint64_t>(ReadLe64(bytes, size + 16));
    }
    if (!fs::exists(target) || fs::file_size(target) != size + VELK::kTrailerSize) return 0;
    const std::string bytes = velk_test::ReadFile(target);
    int64_t offset = 0;
    if (!VELK::DecodeTrailer(reinterpret_cast<const unsigned char*>(bytes.data()) + size,
                             static_cast<int64_t>(size), offset))
        return 0;
    return static_cast<uint64_t>(offset);
}

// Figures of every case, printed at the end for docs/reliability.md.
struct Figure {
    std::string name;
    uint64_t total, first, kept, repeat;
};
std::vector<Figure>& Figures() {
    static std::vector<Figure> figures;
    return figures;
}

class ReliabilityFaults : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        for (const Figure& f : Figures())
            std::cout << "figure " << f.name << ": payload " << f.total << ", first attempt moved "
                      << f.first << ", receiver kept " << f.kept << ", repeat moved " << f.repeat
                      << " (missing " << f.total - f.kept << ")\n";
        Figures().clear();
    }

    void SetUp() override {
        StartServer();
        proxy_ = std::make_unique<FaultProxy>(server_->port());
        client_.reset(CVELK_Cmd::Instance());
        // Sanitizer builds on a loaded machine are slow; the product's 30 s
        // is not what is tested (the stall cases set 1 s themselves).
        VELK::ClientInternals::Channel(*client_).timeout = ACE_Time_Value(20);
        Transfers().SetDataTimeout(ACE_Time_Value(20));
        Transfers().SetSendRetryPause(std::chrono::milliseconds(10));
        client_->logIn(server_->whost(), server_->port(), proxy_->Setting(), L"session",
                       server_->wuser(), server_->wpassword());
    }

    void TearDown() override {
        if (HasFailure() && server_) {
            ADD_FAILURE() << "last error: " << LastError() << "\n" << server_->Transcript();
        }
        client_.reset();
        proxy_.reset();
        server_.reset();
    }

    void StartServer(int idleTimeout = 0, const std::string& logLevel = "info") {
        velk_test::ServerOptions options;
        options.disks = {{'D', disk_.path()}};
        options.idleTimeout = idleTimeout;
        options.logLevel = logLevel;
        server_ = std::make_unique<ServerProcess>(options);
    }

    // SIGKILL, then a new server on the same disk (another port).
    void KillAndRestartServer() {
        ::kill(server_->process().pid(), SIGKILL);
        ASSERT_TRUE(server_->process().WaitForExit(10000).has_value());
        server_.reset();
        StartServer();
        proxy_->SetCommandPort(server_->port());
        restarted_ = true;
    }

    bool ServerLogged(const std::string& text, int timeoutMs, size_t times = 1) {
        return server_->process().WaitForErrorText(text, timeoutMs, times);
    }

    // Bytes of the flow on data connections first < index <= last.
    uint64_t DataBytes(Flow flow, int first, int last) const {
        uint64_t sum = 0;
        for (const velk_test::ProxiedConnection& c : proxy_->Connections())
            if (c.leg == Leg::kData && c.index > first && c.index <= last)
                sum += flow == Flow::kToServer ? c.toServer : c.toClient;
        return sum;
    }

    VELK::CVELK_DTP& Transfers() { return VELK::ClientInternals::Transfers(*client_); }
    std::string LastError() {
        return Narrow(client_->GetLastError1()) + " (" + std::to_string(client_->GetErrorNumber()) +
               ")";
    }

    void Prepare(Kind kind, bool big = false) {
        fileSize_ = big ? kBigFileSize : kFileSize;
        tree_ = big ? BigTree() : kTree;
        switch (kind) {
            case Kind::kUpload:
                WriteFile(local_.sub("file.bin"), PatternBytes(fileSize_, 3));
                break;
            case Kind::kDownload:
                WriteFile(disk_.sub("file.bin"), PatternBytes(fileSize_, 3));
                break;
            case Kind::kFolderUpload:
            case Kind::kFolderDownload: {
                const std::string root = Uploads(kind) ? local_.sub("tree") : disk_.sub("tree");
                unsigned seed = 10;
                for (const TreeFile& f : tree_)
                    WriteFile(root + "/" + f.name, PatternBytes(f.size, seed++));
                fs::create_directories(root + "/empty");
                if (!Uploads(kind)) fs::create_directories(local_.path());
                break;
            }
        }
    }

    uint64_t Payload(Kind kind) const {
        if (!IsFolder(kind)) return fileSize_;
        uint64_t total = 0;
        for (const TreeFile& f : tree_) total += f.size;
        return total;
    }

    uint64_t Kept(Kind kind) const {
        const bool up = Uploads(kind);
        const std::string from = up ? local_.path() : disk_.path();
        const std::string to = up ? disk_.path() : local_.path();
        if (!IsFolder(kind)) return KeptOf(to + "/file.bin", from + "/file.bin", up);
        uint64_t kept = 0;
        for (const TreeFile& f : tree_)
            kept += KeptOf(to + "/tree/" + f.name, from + "/tree/" + f.name, up);
        return kept;
    }

    // Starts the transfer without waiting; the task number, or 0 after a
    // failure of the command itself.
    int Start(Kind kind, long finished) {
        int task = 0;
        const std::wstring host = server_->whost();
        const int port = server_->port();
        int result = -1;
        switch (kind) {
            case Kind::kUpload:
                result = client_->upload(host, port, L"", L"", Wide(local_.sub("file.bin")),
                                         L"D:\\file.bin", task, true);
                break;
            case Kind::kDownload:
                result = client_->download(host, port, L"", L"", L"D:\\file.bin",
                                           Wide(local_.path()), L"", task, true);
                break;
            case Kind::kFolderUpload:
                result = client_->upLoadFolder(host, port, L"", L"", Wide(local_.sub("tree")),
                                               L"D:", task, true, finished);
                break;
            case Kind::kFolderDownload:
                result = client_->downLoadFolder(host, port, L"", L"", L"D:\\tree",
                                                 Wide(local_.path()), task, true, finished);
                break;
        }
        return result == 0 ? task : 0;
    }

    // Runs one attempt to its end; the record (null when the command failed).
    const CLSS* Attempt(Kind kind, long finished) {
        const int task = Start(kind, finished);
        if (task <= 0) return nullptr;
        EXPECT_EQ(Transfers().JoinTask(task), 0);
        return client_->GetLoadState(task);
    }

    static bool Succeeded(Kind kind, const CLSS* record) {
        if (!record) return false;
        return IsFolder(kind) ? record->errorCode == 1 && record->errorText.empty()
                              : record->errorCode == 0 && record->progress == 100.0;
    }

    void ExpectIdentical(Kind kind) {
        if (IsFolder(kind)) {
            auto sent = TreeDigests(Uploads(kind) ? local_.sub("tree") : disk_.sub("tree"));
            auto got = TreeDigests(Uploads(kind) ? disk_.sub("tree") : local_.sub("tree"));
            EXPECT_EQ(got, sent);
        } else {
            const std::string sent = Uploads(kind) ? local_.sub("file.bin") : disk_.sub("file.bin");
            const std::string got = Uploads(kind) ? disk_.sub("file.bin") : local_.sub("file.bin");
            ASSERT_TRUE(fs::exists(got));
            EXPECT_EQ(fs::file_size(got), fs::file_size(sent));
            EXPECT_EQ(Sha256(got), Sha256(sent));
        }
        // No partial of the server is left on the disk.
        for (const auto& entry : fs::recursive_directory_iterator(disk_.path()))
            EXPECT_EQ(entry.path().filename().string().rfind(".velk-", 0), std::string::npos)
                << entry.path();
    }

    // The first attempt ended by a fault; the repeat, marking what the
    // first one finished, must end identical and carry only what the
    // receiver was missing. lossless: the fault lost no byte in transit (an
    // orderly close), so the receiver kept all it was sent, less the part
    // of a block a download had not written yet. Records the figures.
    void RepeatAndCheck(Kind kind, const CLSS* first, const std::string& name, bool lossless) {
        // The server may notice the cut after the client did; what it keeps
        // is known once it said so.
        if (Uploads(kind) && !restarted_) {
            EXPECT_TRUE(ServerLogged("interrupted; holding", 10000)) << server_->Transcript();
        }
        const Flow flow = Uploads(kind) ? Flow::kToServer : Flow::kToClient;
        // Counted per connection: a stalled one of the first attempt may
        // still flush its last piece while the repeat runs.
        const int before = proxy_->Count(Leg::kAny);
        const uint64_t moved = DataBytes(flow, 0, before);
        const uint64_t kept = Kept(kind);
        const uint64_t total = Payload(kind);
        if (lossless) {
            EXPECT_GE(kept + (Uploads(kind) ? 0 : kBlock) + kOverhead, moved)
                << "sent " << moved << ", kept " << kept;
        }
        const long finished = IsFolder(kind) && first ? first->finishedCount : 0;
        const CLSS* again = Attempt(kind, finished);
        ASSERT_TRUE(Succeeded(kind, again))
            << LastError() << (again ? " / task: " + Narrow(again->errorText) : "");
        ExpectIdentical(kind);
        const uint64_t repeat = DataBytes(flow, before, proxy_->Count(Leg::kAny));
        EXPECT_GE(repeat + kept, total);
        EXPECT_LE(repeat, total - kept + kOverhead)
            << "first attempt moved " << moved << " of " << total << ", kept " << kept;
        Figures().push_back({name, total, moved, kept, repeat});
    }

    TempDir disk_;
    TempDir local_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FaultProxy> proxy_;
    Client client_;
    bool restarted_ = false;  // the server was killed and started again
    uint64_t fileSize_ = kFileSize;
    std::vector<TreeFile> tree_ = kTree;
};

// The login request as the library sends it: reset right after it.
uint64_t LoginFrameBytes(const ServerProcess& server, uint16_t port) {
    const std::wstring text = VELK::BuildCommand(VELK::CommandType::kLogin, nullptr,
                                                 {{L"LoginServer", server.whost()},
                                                  {L"port", std::to_wstring(port)},
                                                  {L"sessionId", L"session"},
                                                  {L"user", server.wuser()},
                                                  {L"pwd", server.wpassword()},
                                                  {L"winUser", L""},
                                                  {L"winUserPwd", L""}});
    return 255 + 2 * (RADOZEZ::WideToUtf16Le(text).size() / 2 + 1);
}

TEST_F(ReliabilityFaults, AResetRightAfterTheLoginIsRetriedOnANewConnection) {
    WriteFile(disk_.sub("docs/a.txt"), "abc");
    proxy_->AddRule({Leg::kCommand, 1, Flow::kToServer, LoginFrameBytes(*server_, server_->port()),
                     FaultAction::kReset, 0});
    const std::wstring listing =
        client_->listFile(server_->whost(), server_->port(), L"", L"", L"D:\\docs");
    EXPECT_EQ(client_->GetErrorNumber(), 0) << LastError();
    EXPECT_NE(listing.find(L"name=\"a.txt\""), std::wstring::npos) << Narrow(listing);
    EXPECT_EQ(proxy_->Fired(), 1);
    // The cut connection carried the login request and nothing else.
    const auto connections = proxy_->Connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].toServer, LoginFrameBytes(*server_, server_->port()));
    EXPECT_EQ(connections[0].toClient, 0u);
}

TEST_F(ReliabilityFaults, AResetAfterTheLoginThroughAPlainForwarderIsRetriedToo) {
    // No proxy setting: the library dials the forwarder as its server.
    FaultProxy forwarder(server_->host(), server_->port());
    client_->logIn(server_->whost(), forwarder.port(), L"", L"session", server_->wuser(),
                   server_->wpassword());
    fs::create_directories(disk_.sub("f"));
    const uint64_t login = LoginFrameBytes(*server_, forwarder.port());
    forwarder.AddRule({Leg::kCommand, 1, Flow::kToServer, login, FaultAction::kReset, 0});
    EXPECT_NE(client_->dir(server_->whost(), forwarder.port(), L"", L"", L"D:").find(L"name=\"f\""),
              std::wstring::npos)
        << LastError();
    EXPECT_EQ(forwarder.Fired(), 1);
    EXPECT_EQ(forwarder.Count(Leg::kCommand), 2);
}

TEST_F(ReliabilityFaults, ASlowLinkDelaysATransferButLosesNothing) {
    Prepare(Kind::kDownload);
    proxy_->AddRule({Leg::kData, 1, Flow::kToClient, kBlock, FaultAction::kDelay, 5});
    const CLSS* record = Attempt(Kind::kDownload, 0);
    ASSERT_TRUE(Succeeded(Kind::kDownload, record)) << LastError();
    EXPECT_EQ(proxy_->Fired(), 1);
    ExpectIdentical(Kind::kDownload);
}

TEST_F(ReliabilityFaults, AConnectionTheServerClosedWhenIdleIsLoggedInAgain) {
    proxy_.reset();
    server_.reset();
    // At info level a repeated login of the same user joins a summary line.
    StartServer(1, "debug");
    proxy_ = std::make_unique<FaultProxy>(server_->port());
    client_->logIn(server_->whost(), server_->port(), proxy_->Setting(), L"session",
                   server_->wuser(), server_->wpassword());
    fs::create_directories(disk_.sub("x"));
    const std::wstring host = server_->whost();
    EXPECT_NE(client_->dir(host, server_->port(), L"", L"", L"D:").find(L"name=\"x\""),
              std::wstring::npos)
        << LastError();
    ASSERT_TRUE(ServerLogged("idle for 1 s; closing", 15000))
        << "the server kept the idle connection";
    EXPECT_EQ(client_->mk(host, server_->port(), L"", L"", L"D:\\x\\y", false), 0) << LastError();
    EXPECT_TRUE(fs::is_directory(disk_.sub("x/y")));
    EXPECT_EQ(proxy_->Count(Leg::kCommand), 2);
    // The second login's line may still be on its way when mk's answer is.
    EXPECT_TRUE(ServerLogged("logged in from", 15000, 2)) << server_->Transcript();
}

struct CutCase {
    const char* name;
    Kind kind;
    FaultAction action;
    uint64_t atByte;  // of the data connection, in the file's direction
};

class Cuts : public ReliabilityFaults, public ::testing::WithParamInterface<CutCase> {};

TEST_P(Cuts, RepeatingTheCommandResumesToIdenticalFiles) {
    const CutCase& c = GetParam();
    Prepare(c.kind);
    const Flow flow = Uploads(c.kind) ? Flow::kToServer : Flow::kToClient;
    proxy_->AddRule({Leg::kData, 1, flow, c.atByte, c.action, 0});
    const CLSS* first = Attempt(c.kind, 0);
    ASSERT_NE(first, nullptr) << LastError();
    EXPECT_EQ(proxy_->Fired(), 1);
    EXPECT_FALSE(Succeeded(c.kind, first));
    // A folder task records the cut; a single file fails with it.
    if (!IsFolder(c.kind)) {
        EXPECT_NE(first->errorCode, 0);
    }
    EXPECT_FALSE(first->errorText.empty());
    RepeatAndCheck(c.kind, first, c.name, c.action == FaultAction::kClose);
}

constexpr CutCase kCuts[] = {
    {"upload_reset_early", Kind::kUpload, FaultAction::kReset, 50000},
    {"upload_reset_mid", Kind::kUpload, FaultAction::kReset, 5 * kBlock / 2},
    {"upload_close_mid", Kind::kUpload, FaultAction::kClose, 5 * kBlock / 2},
    {"upload_reset_late", Kind::kUpload, FaultAction::kReset, kFileSize - 1000},
    {"download_reset_early", Kind::kDownload, FaultAction::kReset, 50000},
    {"download_reset_mid", Kind::kDownload, FaultAction::kReset, 5 * kBlock / 2},
    {"download_close_mid", Kind::kDownload, FaultAction::kClose, 5 * kBlock / 2},
    {"download_reset_late", Kind::kDownload, FaultAction::kReset, kFileSize - 1000},
    {"folder_upload_reset_first_big", Kind::kFolderUpload, FaultAction::kReset, 2 * kBlock},
    {"folder_upload_close_second_big", Kind::kFolderUpload, FaultAction::kClose, 4 * kBlock},
    {"folder_upload_reset_last", Kind::kFolderUpload, FaultAction::kReset,
     5 * kBlock + 200 + kBlock / 6},
    {"folder_download_reset_first_big", Kind::kFolderDownload, FaultAction::kReset, 2 * kBlock},
    {"folder_download_close_second_big", Kind::kFolderDownload, FaultAction::kClose, 4 * kBlock},
    {"folder_download_reset_last", Kind::kFolderDownload, FaultAction::kReset,
     5 * kBlock + 200 + kBlock / 6},
};

INSTANTIATE_TEST_SUITE_P(Points, Cuts, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

class Kills : public ReliabilityFaults, public ::testing::WithParamInterface<Kind> {};

TEST_P(Kills, AServerKilledMidTransferAndStartedAgainResumes) {
    const Kind kind = GetParam();
    Prepare(kind, true);
    const Flow flow = Uploads(kind) ? Flow::kToServer : Flow::kToClient;
    // The transfer halts at a known point; the server dies there.
    proxy_->AddRule({Leg::kData, 1, flow, 5 * kBlock / 2, FaultAction::kStall, 0});
    const int task = Start(kind, 0);
    ASSERT_GT(task, 0) << LastError();
    ASSERT_TRUE(proxy_->WaitForFired(1, 30000));
    KillAndRestartServer();
    proxy_->ClearRules();
    ASSERT_EQ(Transfers().JoinTask(task), 0);
    const CLSS* first = client_->GetLoadState(task);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(Succeeded(kind, first));
    RepeatAndCheck(kind, first, std::string("kill_") + KindName(kind), false);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Kills,
                         ::testing::Values(Kind::kUpload, Kind::kDownload, Kind::kFolderUpload,
                                           Kind::kFolderDownload),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST_F(ReliabilityFaults, AStalledAnswerTimesOutDropsTheConnectionAndTheNextCommandWorks) {
    fs::create_directories(disk_.sub("s"));
    VELK::ClientInternals::Channel(*client_).timeout = ACE_Time_Value(1);
    proxy_->AddRule({Leg::kCommand, 1, Flow::kToClient, 0, FaultAction::kStall, 0});
    const std::wstring host = server_->whost();
    EXPECT_EQ(client_->dir(host, server_->port(), L"", L"", L"D:"), L"");
    EXPECT_EQ(client_->GetErrorNumber(), ETIME) << LastError();
    EXPECT_NE(client_->GetLastError1().find(L"Timer expired"), std::wstring::npos) << LastError();
    EXPECT_EQ(VELK::ClientInternals::Channel(*client_).FindServer(host), nullptr);
    EXPECT_NE(client_->dir(host, server_->port(), L"", L"", L"D:").find(L"name=\"s\""),
              std::wstring::npos)
        << LastError();
    EXPECT_EQ(proxy_->Count(Leg::kCommand), 2);
    proxy_->ClearRules();
}

struct StallCase {
    const char* name;
    Kind kind;
    uint64_t atByte;      // toward the client
    const wchar_t* text;  // the task's error text holds it
};

class Stalls : public ReliabilityFaults, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, AStalledDataConnectionFailsTheTaskAndTheRepeatResumes) {
    const StallCase& c = GetParam();
    Prepare(c.kind);
    Transfers().SetDataTimeout(ACE_Time_Value(1));
    proxy_->AddRule({Leg::kData, 1, Flow::kToClient, c.atByte, FaultAction::kStall, 0});
    const CLSS* first = Attempt(c.kind, 0);
    ASSERT_NE(first, nullptr) << LastError();
    EXPECT_EQ(first->errorCode, ETIME) << Narrow(first->errorText);
    EXPECT_NE(first->errorText.find(c.text), std::wstring::npos) << Narrow(first->errorText);
    proxy_->ClearRules();
    Transfers().SetDataTimeout(ACE_Time_Value(20));
    RepeatAndCheck(c.kind, first, c.name, false);
    EXPECT_EQ(proxy_->Count(Leg::kData), 2);
}

constexpr StallCase kStalls[] = {
    // Greeting answer (frame "OK": 255 + 6 bytes) then the offset reply.
    {"stall_upload_offset_reply", Kind::kUpload, 261, L"Timer expired"},
    // The design's text for a block that did not arrive; the number says why.
    {"stall_download_mid", Kind::kDownload, 2 * kBlock + 10000, L"connection aborted"},
};

INSTANTIATE_TEST_SUITE_P(Points, Stalls, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
