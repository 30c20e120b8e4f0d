// The library's single-file upload against the real velk-server, directly
// and through every real proxy, where the grant offers the bytes behind the
// announcement: a small file over a partial of its login is sent whole and
// a large one resumes, a refused file leaves the client usable, and two
// clients uploading one name end with one whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "VELK_Cmd.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ConnectionRoutes.h"
#include "fixtures/RouteSuite.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "protocol/DataProtocol.h"
#include "server_client.h"

namespace {

namespace fs = std::filesystem;
namespace Type = VELK::CommandType;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::Wide;
using velk_test::WriteFile;

// The login text of server_test's raw connections: the library logs in
// with it too, so that a partial they leave is the library's to resume.
constexpr wchar_t kSession[] = L"test-session";

class SingleUpload : public velk_test::RouteSuite {
protected:
    void SetUp() override {
        LogIn({.dataSeconds = 20}, kSession);
        fs::create_directories(OnDisk());
    }
    int Upload(VELK::CVELK_Cmd& client, const std::string& local, const std::wstring& remote) {
        int task = 0;
        return client.upload(server_->whost(), server_->port(), L"", L"", Wide(local), remote, task, false);
    }
    // Leaves a partial of remote holding the first cut bytes of other,
    // sent by this login's user and session text.
    void LeavePartial(const std::wstring& remote, const std::string& other, size_t cut) {
        server_test::Commands cmd(server_->host(), server_->port(), server_->wuser(), server_->wpassword());
        server_test::Data data(server_->host(), cmd.Port(Type::kUpload, remote));
        ASSERT_TRUE(data.Greet());
        ASSERT_EQ(data.Announce(remote, static_cast<int64_t>(other.size())), std::string("0"));
        ASSERT_TRUE(data.wire().SendBytes(other.substr(0, cut)));
        data.wire().Close();
        // The session lets go of the partial a moment after its client.
        const std::string partial = OnDisk(".velk-partial." + Narrow(remote.substr(remote.rfind(L'\\') + 1)));
        for (int i = 0; i < 300 && (!fs::exists(partial) || fs::file_size(partial) <= other.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

    velk_test::TempDir local_;
};

// A file within the offer goes whole, from 0, whatever its login's partial
// held; a larger one resumes that partial, as the plain exchange does.
TEST_P(SingleUpload, ASmallFileGoesWholeOverAPartialAndALargeOneResumes) {
    struct Case {
        const char* name;
        size_t size;
        bool resumes;
    };
    const Case cases[] = {
        {"small", 200000, false},
        {"the largest offered", static_cast<size_t>(VELK::kEagerBytes), false},
        {"beyond the offer", static_cast<size_t>(VELK::kEagerBytes) + VELK::kBlockSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring remote = Remote("partial.bin");
        const std::string mine = PatternBytes(c.size, 1);
        const std::string other = PatternBytes(c.size, 2);
        const size_t cut = c.size / 2;
        LeavePartial(remote, other, cut);
        if (HasFailure()) return;
        WriteFile(local_.sub("partial.bin"), mine);
        ASSERT_EQ(Upload(*client_, local_.sub("partial.bin"), remote), 0);
        const std::string stored = ReadFile(OnDisk("partial.bin"));
        // A resume keeps what the partial held: the same login's bytes.
        const std::string expected = c.resumes ? other.substr(0, cut) + mine.substr(cut) : mine;
        EXPECT_TRUE(stored == expected) << "stored " << stored.size() << " bytes";
        fs::remove(OnDisk("partial.bin"));
    }
}

// A file the server refuses is the caller's error, with the server's
// reason; the same client then uploads the next file.
TEST_P(SingleUpload, ARefusedFileLeavesTheClientUsable) {
    WriteFile(local_.sub("f.bin"), PatternBytes(5000, 3));
    EXPECT_EQ(Upload(*client_, local_.sub("f.bin"), Remote("missing\\f.bin")), -1);
    EXPECT_NE(client_->GetLastError1().find(L"folder does not exist"), std::wstring::npos)
        << velk_test::LastErrorOf(*client_);
    EXPECT_FALSE(fs::exists(OnDisk("missing/f.bin")));
    ASSERT_EQ(Upload(*client_, local_.sub("f.bin"), Remote("f.bin")), 0) << velk_test::LastErrorOf(*client_);
    EXPECT_TRUE(ReadFile(OnDisk("f.bin")) == PatternBytes(5000, 3));
}

// Two clients upload one name at once: each succeeds or is told that the
// other's upload is in progress, and the file is one of those that
// succeeded, whole.
TEST_P(SingleUpload, TwoClientsAtOnceEndWithOneWholeFile) {
    velk_test::Client second = velk_test::NewClient({.dataSeconds = 20});
    second->logIn(server_->whost(), server_->port(), route_.setting, kSession, server_->wuser(),
                  server_->wpassword());
    const std::wstring remote = Remote("same.bin");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string a = PatternBytes(VELK::kBlockSize + 11, 2 * round + 1);
        const std::string b = PatternBytes(VELK::kBlockSize + 11, 2 * round + 2);
        WriteFile(local_.sub("a.bin"), a);
        WriteFile(local_.sub("b.bin"), b);
        auto other = std::async(std::launch::async, [&] { return Upload(*second, local_.sub("b.bin"), remote); });
        const int mine = Upload(*client_, local_.sub("a.bin"), remote);
        const int theirs = other.get();
        if (mine != 0) {
            EXPECT_NE(client_->GetLastError1().find(L"in progress"), std::wstring::npos)
                << velk_test::LastErrorOf(*client_);
        }
        if (theirs != 0) {
            EXPECT_NE(second->GetLastError1().find(L"in progress"), std::wstring::npos)
                << velk_test::LastErrorOf(*second);
        }
        ASSERT_TRUE(mine == 0 || theirs == 0);
        const std::string stored = ReadFile(OnDisk("same.bin"));
        EXPECT_TRUE((mine == 0 && stored == a) || (theirs == 0 && stored == b))
            << "stored " << stored.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SingleUpload, testing::ValuesIn(velk_test::kEveryRoute),
                         velk_test::ModeName);

}  // namespace
