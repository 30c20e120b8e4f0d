// velk check and sync --checksum against the real server on loopback:
// contents compared, so a file whose size and time agree but whose bytes
// do not is found; and against a server without the hash command, a plain
// word that a newer server is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fixtures/ScriptedPeer.h"

namespace {

using namespace velk_cli_test;

// Rewrites a file with other bytes of the same length and gives it back
// its modification time, so that only its contents tell it apart.
void ChangeBytesKeepStamp(const std::string& path) {
    const auto stamp = fs::last_write_time(path);
    std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    WriteFile(path, bytes);
    fs::last_write_time(path, stamp);
}

class CliCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!velk_cli_test::HaveBinaries()) return;
        server_ = new velk_test::ServerProcess();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "velk and velk-server must be part of this build";
        for (const auto& entry : fs::directory_iterator(disk())) fs::remove_all(entry.path());
    }
    static std::string disk() { return server_->disk('D'); }
    std::vector<std::string> Env() const { return velk_cli_test::ServerEnvironment(*server_, local_.path()); }
    RunResult Velk(const std::vector<std::string>& args) const { return RunVelk(args, Env()); }

    // The same tree on both sides, each file with the same time.
    void SameTrees(const std::string& local, const std::string& remote) {
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a.txt", "alpha\n"},
            {"sub/b.bin", PatternBytes(3 << 20, 5)},
            {"sub/deep/c.txt", "charlie\n"},
            {"empty", ""},
            {".hidden", "dot\n"},
        };
        for (const auto& [name, bytes] : files) {
            WriteFile(local + "/" + name, bytes);
            WriteFile(remote + "/" + name, bytes);
            fs::last_write_time(remote + "/" + name, fs::last_write_time(local + "/" + name));
        }
        fs::create_directories(local + "/void");
        fs::create_directories(remote + "/void");
    }

    static velk_test::ServerProcess* server_;
    velk_test::TempDir local_;
};

velk_test::ServerProcess* CliCheck::server_ = nullptr;

TEST_F(CliCheck, IdenticalTreesAndFilesAreSaidToBe) {
    const std::string here = local_.sub("tree");
    SameTrees(here, disk() + "/tree");
    const std::vector<std::vector<std::string>> runs = {
        {"check", "-r", here, "D:/tree"},
        {"check", "-r", "-j", "1", here, "D:/tree"},
        {"check", here + "/sub/b.bin", "D:/tree/sub/b.bin"},
        {"check", here + "/empty", "D:/tree/"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[2]);
        const RunResult r = Velk(args);
        EXPECT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_TRUE(Has(r.out, "no differences")) << r.Transcript();
        EXPECT_EQ(r.outLines.size(), 1u) << r.Transcript();
    }
}

TEST_F(CliCheck, EveryKindOfDifferenceIsOneLine) {
    const std::string here = local_.sub("tree");
    const std::string there = disk() + "/tree";
    SameTrees(here, there);
    ChangeBytesKeepStamp(there + "/sub/b.bin");
    ChangeBytesKeepStamp(here + "/a.txt");
    WriteFile(here + "/sub/deep/c.txt", "charlie, longer\n");
    WriteFile(here + "/only-here.txt", "mine");
    WriteFile(there + "/sub/only-there.txt", "theirs");
    fs::create_directories(there + "/void/inner");
    const RunResult r = Velk({"check", "-r", here, "D:/tree"});
    EXPECT_EQ(r.exit, 1) << r.Transcript();
    const std::vector<std::string> lines = {
        "content differs: a.txt",
        "content differs: sub/b.bin",
        "size differs: sub/deep/c.txt (16 bytes here, 8 on the server)",
        "missing on the server: only-here.txt",
        "missing here: sub/only-there.txt",
        "missing here: void/inner/",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.out, line + "\n")) << line << "\n" << r.Transcript();
    EXPECT_TRUE(Has(r.out, "6 differences (1 missing on the server, 2 missing here, 1 of another size, "
                           "2 of other content)"))
        << r.Transcript();

    // A single file, and a remote file that is not there.
    const RunResult one = Velk({"check", here + "/a.txt", "D:/tree/a.txt"});
    EXPECT_EQ(one.exit, 1) << one.Transcript();
    EXPECT_TRUE(Has(one.out, "content differs: D:\\tree\\a.txt\n")) << one.Transcript();
    const RunResult missing = Velk({"check", here + "/a.txt", "D:/tree/none.txt"});
    EXPECT_EQ(missing.exit, 1) << missing.Transcript();
    EXPECT_TRUE(Has(missing.out, "missing on the server: D:\\tree\\none.txt\n")) << missing.Transcript();
    const RunResult noTree = Velk({"check", "-r", here, "D:/none"});
    EXPECT_EQ(noTree.exit, 1) << noTree.Transcript();
    EXPECT_TRUE(Has(noTree.out, "missing on the server: D:\\none\n")) << noTree.Transcript();
}

TEST_F(CliCheck, MistakesAreSaid) {
    const std::string here = local_.sub("tree");
    SameTrees(here, disk() + "/tree");
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* err;
    };
    const std::vector<Case> cases = {
        {{"check", here, "D:/tree"}, 1, "is a folder; use check -r"},
        {{"check", here + "/a.txt", "D:/tree/sub"}, 1, "D:\\tree\\sub is a folder on the server"},
        {{"check", "-r", here, "D:/tree/a.txt"}, 1, "D:\\tree\\a.txt is a file on the server"},
        {{"check", local_.sub("none"), "D:/tree"}, 1, "no such local file or folder"},
        {{"check", here}, 2, "remote is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        EXPECT_TRUE(Has(r.err, c.err)) << r.Transcript();
    }
}

TEST_F(CliCheck, SyncWithChecksumSendsWhatOnlyItsContentsTellApart) {
    const std::string src = local_.sub("src");
    WriteFile(src + "/same.txt", "unchanged\n");
    WriteFile(src + "/sub/changed.bin", PatternBytes(2 << 20, 9));
    ASSERT_EQ(Velk({"sync", src, "D:/mirror"}).exit, 0);
    ChangeBytesKeepStamp(disk() + "/mirror/sub/changed.bin");

    // By size and time, nothing changed.
    const RunResult plain = Velk({"sync", src, "D:/mirror"});
    ASSERT_EQ(plain.exit, 0) << plain.Transcript();
    EXPECT_TRUE(Has(plain.out, "sent 0 files")) << plain.Transcript();
    EXPECT_NE(ReadFile(disk() + "/mirror/sub/changed.bin"), ReadFile(src + "/sub/changed.bin"));

    const RunResult dry = Velk({"sync", "-c", "-n", src, "D:/mirror"});
    ASSERT_EQ(dry.exit, 0) << dry.Transcript();
    EXPECT_TRUE(Has(dry.out, "would send 1 file")) << dry.Transcript();
    const RunResult up = Velk({"sync", "--checksum", src, "D:/mirror"});
    ASSERT_EQ(up.exit, 0) << up.Transcript();
    EXPECT_TRUE(Has(up.out, "sent 1 file")) << up.Transcript();
    EXPECT_TRUE(Has(up.out, "1 unchanged")) << up.Transcript();
    EXPECT_EQ(ReadFile(disk() + "/mirror/sub/changed.bin"), ReadFile(src + "/sub/changed.bin"));

    // Down: the local copy's bytes changed under the server's time.
    const std::string dst = local_.sub("dst");
    ASSERT_EQ(Velk({"sync", "D:/mirror", dst}).exit, 0);
    ChangeBytesKeepStamp(dst + "/same.txt");
    const RunResult plainDown = Velk({"sync", "D:/mirror", dst});
    EXPECT_TRUE(Has(plainDown.out, "fetched 0 files")) << plainDown.Transcript();
    const RunResult down = Velk({"sync", "-c", "D:/mirror", dst});
    ASSERT_EQ(down.exit, 0) << down.Transcript();
    EXPECT_TRUE(Has(down.out, "fetched 1 file")) << down.Transcript();
    EXPECT_EQ(ReadFile(dst + "/same.txt"), "unchanged\n");
    const RunResult check = Velk({"check", "-r", dst, "D:/mirror"});
    EXPECT_EQ(check.exit, 0) << check.Transcript();
}

// In the shell, check's first path is local and its second remote (the
// names exist on one side each).
TEST_F(CliCheck, TheShellCompletesALocalThenARemotePath) {
    WriteFile(local_.sub("here/note.txt"), "the note\n");
    WriteFile(disk() + "/there/note.txt", "the note\n");
    std::vector<velk_cli_test::TerminalInput> steps = {
        {"velk D:\\> ", "lcd " + local_.path() + "\r"},
        {"velk D:\\> ", "check her\t"},
        // The line is drawn again from where each completion adds.
        {"e/", "no\t"},
        {"te.txt ", "D:/the\t"},
        {"re/", "no\t"},
        {"te.txt ", "\r"},
        {"no differences", "quit\r"},
    };
    const RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "check: 1 file compared by contents, no differences")) << r.out;
}

// A server that knows no hash command (as an older velk-server answers
// one): listings of D:\x with one file, the refusal for everything else.
void OlderServer(velk_test::PeerConnection& c) {
    c.ReadFrame();  // the login, never answered
    for (int i = 0; i < 32; ++i) {
        std::wstring request;
        try {
            request = c.ReadFrame(20000);
        } catch (const velk_test::PeerError&) {
            return;  // the client is done
        }
        auto names = [&request](const wchar_t* path) {
            return request.find(std::wstring(L"source_path=\"") + path + L"\"") != std::wstring::npos;
        };
        if (request.find(L"cmdType=\"2\"") != std::wstring::npos) {
            c.WriteFrame(names(L"D:\\") ? L"<listing kind=\"folders\" path=\"D:\\\"><entry name=\"x\" type=\"folder\" "
                                          L"size=\"0\" modified=\"2024-05-01T12:34:56Z\" path=\"D:\\x\"/></listing>"
                                        : L"<listing kind=\"folders\" path=\"D:\\x\"></listing>");
        } else if (request.find(L"cmdType=\"3\"") != std::wstring::npos) {
            c.WriteFrame(names(L"D:\\x") ? L"<listing kind=\"files\" path=\"D:\\x\"><entry name=\"a.txt\" type=\"file\" "
                                           L"size=\"5\" modified=\"2024-05-01T12:34:56Z\" path=\"D:\\x\\a.txt\"/></listing>"
                                         : L"<listing kind=\"files\" path=\"D:\\\"></listing>");
        } else {
            const size_t at = request.find(L"cmdType=\"");
            const std::wstring type = at == std::wstring::npos ? L"?" : request.substr(at + 9, 2);
            c.WriteFrame(L"ERROR,unknown command type " + type);
        }
    }
}

TEST(CliCheckOlderServer, ContentsNeedANewerServer) {
    ASSERT_TRUE(velk_cli_test::HaveBinaries()) << "velk and velk-server must be part of this build";
    velk_test::TempDir local;
    WriteFile(local.sub("x/a.txt"), "abcde");
    const std::vector<std::vector<std::string>> runs = {
        {"check", local.sub("x/a.txt"), "D:/x/a.txt"},
        {"check", "-r", local.sub("x"), "D:/x"},
        {"sync", "-c", local.sub("x"), "D:/x"},
        {"sync", "--checksum", "D:/x", local.sub("x")},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<velk_test::PeerScript> scripts(8, OlderServer);
        velk_test::ScriptedPeer peer(scripts);
        std::vector<std::string> env = CleanEnvironment(local.path());
        SetEnv(env, "VELK_SERVER", "127.0.0.1");
        SetEnv(env, "VELK_PORT", std::to_string(peer.port()));
        SetEnv(env, "VELK_USER", "someone");
        SetEnv(env, "VELK_PASSWORD", "secret");
        const RunResult r = RunVelk(args, env);
        EXPECT_EQ(r.exit, 1) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "checking contents needs a newer velk-server")) << r.Transcript();
        EXPECT_EQ(r.errLines.size(), 1u) << r.Transcript();
        // Nothing was sent or fetched meanwhile.
        EXPECT_FALSE(Has(r.out, "sent") || Has(r.out, "fetched")) << r.Transcript();
        EXPECT_EQ(ReadFile(local.sub("x/a.txt")), "abcde");
    }
}

}  // namespace
