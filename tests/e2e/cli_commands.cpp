// The velk binary against the real server on loopback: every sub-command's
// exit status and output shape, --raw and --json, the password sources, a
// wrong password, usage errors and proxy URLs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"

namespace {

using namespace velk_cli_test;

class CliCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!velk_cli_test::HaveBinaries()) return;
        server_ = new velk_test::ServerProcess();
        state_ = new velk_test::TempDir();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete state_;
        server_ = nullptr;
        state_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "velk and velk-server must be part of this build";
        for (const auto& entry : fs::directory_iterator(disk())) fs::remove_all(entry.path());
        WriteFile(disk() + "/docs/a.txt", "hello world\n");  // 12 bytes
        WriteFile(disk() + "/docs/sub/b.txt", std::string(3000, 'b'));
    }
    static std::string disk() { return server_->disk('D'); }
    static std::vector<std::string> Env() {
        return velk_cli_test::ServerEnvironment(*server_, state_->path());
    }
    static RunResult Velk(const std::vector<std::string>& args) { return RunVelk(args, Env()); }

    static velk_test::ServerProcess* server_;
    static velk_test::TempDir* state_;
};

velk_test::ServerProcess* CliCommands::server_ = nullptr;
velk_test::TempDir* CliCommands::state_ = nullptr;

TEST_F(CliCommands, EverySubCommand) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> outHas;
        std::vector<std::string> outLacks;
        std::function<void()> check;
    };
    const std::string d = disk();
    const Case cases[] = {
        {{"disks"}, 0, {"TYPE", "FREE", "disk", "D:"}, {}, nullptr},
        {{"ls", "D:/docs"}, 0, {"NAME", "folder", "sub", "file", "12 B", "a.txt"}, {}, nullptr},
        {{"ls", "D:\\docs\\"}, 0, {"sub", "a.txt"}, {}, nullptr},
        {{"ls", "-d", "D:/docs"}, 0, {"sub"}, {"a.txt"}, nullptr},
        {{"files", "D:/docs"}, 0, {"a.txt", "12 B"}, {"sub"}, nullptr},
        {{"files", "--bytes", "D:/docs/sub"}, 0, {"3000", "b.txt"}, {"KiB"}, nullptr},
        {{"du", "D:/docs"}, 0, {"2.94 KiB\tD:\\docs"}, {}, nullptr},
        {{"du", "--bytes", "D:/docs"}, 0, {"3012\tD:\\docs"}, {}, nullptr},
        {{"mkdir", "D:/docs/new", "D:/docs/new2"}, 0, {}, {},
         [d] {
             EXPECT_TRUE(fs::is_directory(d + "/docs/new"));
             EXPECT_TRUE(fs::is_directory(d + "/docs/new2"));
         }},
        {{"mkdir", "-p", "D:/deep/er/est"}, 0, {}, {}, [d] { EXPECT_TRUE(fs::is_directory(d + "/deep/er/est")); }},
        {{"cp", "D:/docs/a.txt", "D:/docs/copy.txt"}, 0, {}, {},
         [d] { EXPECT_EQ(ReadFile(d + "/docs/copy.txt"), "hello world\n"); }},
        {{"cpdir", "D:/docs/sub", "D:/subcopy"}, 0, {}, {},
         [d] { EXPECT_EQ(ReadFile(d + "/subcopy/b.txt"), std::string(3000, 'b')); }},
        {{"mv", "D:/docs/copy.txt", "moved.txt"}, 0, {}, {},
         [d] {
             EXPECT_FALSE(fs::exists(d + "/docs/copy.txt"));
             EXPECT_EQ(ReadFile(d + "/docs/moved.txt"), "hello world\n");
         }},
        {{"mv", "-d", "D:/subcopy", "subcopy2"}, 0, {}, {},
         [d] { EXPECT_TRUE(fs::exists(d + "/subcopy2/b.txt")); }},
        {{"del", "D:/docs/moved.txt"}, 0, {}, {}, [d] { EXPECT_FALSE(fs::exists(d + "/docs/moved.txt")); }},
        {{"rm", "D:/subcopy2"}, 0, {}, {}, [d] { EXPECT_FALSE(fs::exists(d + "/subcopy2")); }},
        // Failures the server reports: its text and the library's number.
        {{"ls", "D:/missing"}, velk_cli::kExitNotFound, {}, {}, nullptr},
        {{"files", "Q:/"}, 4, {}, {}, nullptr},
        {{"del", "D:/missing.txt"}, velk_cli::kExitNotFound, {}, {}, nullptr},
        {{"rm", "D:/docs/a.txt/x"}, 1, {}, {}, nullptr},
        {{"du", "D:/missing"}, velk_cli::kExitNotFound, {}, {}, nullptr},
        {{"cp", "D:/missing", "D:/x"}, velk_cli::kExitNotFound, {}, {}, nullptr},
        // Usage errors: nothing reaches the server.
        {{"mkdir", "bare-name"}, 2, {}, {}, [d] { EXPECT_FALSE(fs::exists(d + "/bare-name")); }},
        {{"ls"}, 2, {}, {}, nullptr},
        {{"ls", "D:docs"}, 2, {}, {}, nullptr},  // what an unquoted D:\docs becomes
        {{"nosuch"}, 2, {}, {}, nullptr},
        {{"ls", "--raw", "--json", "D:/"}, 2, {}, {}, nullptr},
        {{"--help"}, 0, {"Subcommands:", "VELK_PASSWORD", "put", "get"}, {}, nullptr},
        {{"put", "--help"}, 0, {"Examples:", "--resume", "--retries"}, {}, nullptr},
        {{"get", "--help"}, 0, {"Examples:", "get -r"}, {}, nullptr},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        for (const std::string& part : c.outHas) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.Transcript();
        for (const std::string& part : c.outLacks) EXPECT_FALSE(Has(r.out, part)) << part << "\n" << r.Transcript();
        if (c.exit == 1) {
            // "velk: <text>", one line, on stderr only; no "(error -1)",
            // which would tell the user nothing.
            ASSERT_EQ(r.errLines.size(), 1u) << r.Transcript();
            EXPECT_EQ(r.errLines[0].rfind("velk: ", 0), 0u) << r.Transcript();
            EXPECT_FALSE(Has(r.errLines[0], "(error")) << r.Transcript();
            EXPECT_EQ(r.out, "");
        }
        if (c.exit == 2) {
            EXPECT_FALSE(r.err.empty());
        }
        if (c.check) c.check();
    }
}

// A transfer the server refuses names its path once, whether the server's
// answer already begins with it or not.
TEST_F(CliCommands, ARefusedTransferNamesItsPathOnce) {
    velk_test::TempDir into;
    struct Case {
        std::vector<std::string> args;
        const char* path;
    };
    const Case cases[] = {
        {{"get", "D:/missing.txt", into.path()}, "D:\\missing.txt"},
        {{"get", "-r", "D:/missing", into.path()}, "D:\\missing"},
    };
    for (const Case& c : cases) {
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, velk_cli::kExitNotFound) << r.Transcript();
        const size_t first = r.err.find(c.path);
        ASSERT_NE(first, std::string::npos) << r.Transcript();
        EXPECT_EQ(r.err.find(std::string(c.path) + ":", first + 1), std::string::npos) << r.Transcript();
    }
}

TEST_F(CliCommands, RawAndJson) {
    RunResult raw = Velk({"ls", "--raw", "D:/docs"});
    ASSERT_EQ(raw.exit, 0) << raw.Transcript();
    // ls asks for the folders, then the files: two answers, as received.
    size_t folders = raw.out.find("<listing kind=\"folders\"");
    size_t files = raw.out.find("<listing kind=\"files\"");
    ASSERT_NE(folders, std::string::npos) << raw.out;
    ASSERT_NE(files, std::string::npos) << raw.out;
    EXPECT_LT(folders, files);
    EXPECT_LT(raw.out.find("name=\"sub\""), files) << raw.out;
    EXPECT_GT(raw.out.find("name=\"a.txt\" type=\"file\" size=\"12\""), files) << raw.out;

    RunResult json = Velk({"ls", "--json", "D:/docs"});
    ASSERT_EQ(json.exit, 0) << json.Transcript();
    EXPECT_EQ(json.out.front(), '[');
    EXPECT_EQ(json.outLines.back(), "]");
    EXPECT_TRUE(Has(json.out, "{\"name\": \"sub\", \"type\": \"folder\"")) << json.out;
    EXPECT_TRUE(Has(json.out, "{\"name\": \"a.txt\", \"type\": \"file\", \"size\": 12, \"modified\": \"")) << json.out;
    EXPECT_TRUE(Has(json.out, "\"path\": \"D:\\\\docs\\\\a.txt\"")) << json.out;

    RunResult none = Velk({"files", "--json", "D:/docs/sub"});
    ASSERT_EQ(none.exit, 0) << none.Transcript();
    EXPECT_TRUE(Has(none.out, "\"b.txt\""));

    RunResult du = Velk({"du", "--json", "D:/docs"});
    ASSERT_EQ(du.exit, 0) << du.Transcript();
    EXPECT_EQ(du.out, "{\"path\": \"D:\\\\docs\", \"size\": 3012}\n");
    RunResult duRaw = Velk({"du", "--raw", "D:/docs"});
    EXPECT_EQ(duRaw.out, "3012\n");

    RunResult disks = Velk({"disks", "--json"});
    ASSERT_EQ(disks.exit, 0) << disks.Transcript();
    EXPECT_TRUE(Has(disks.out, "{\"name\": \"D:\", \"type\": \"disk\", \"size\": ")) << disks.out;
    EXPECT_TRUE(Has(disks.out, "\"free\": ")) << disks.out;
}

// What the user may do on each disk: a read-only disk, a disk the user
// was granted read-only, and a disk the user may write.
TEST_F(CliCommands, DisksSayWhichAreReadOnly) {
    velk_test::TempDir d, e, f;
    velk_test::ServerOptions options;
    options.disks = {{'D', d.path()}, {'E', e.path()}};
    options.extraArguments = {"--disk", "F:ro=" + f.path()};
    options.rights = "D:rw,E:ro,F:rw";
    velk_test::ServerProcess server(options);
    const std::vector<std::string> env = velk_cli_test::ServerEnvironment(server, state_->path());

    RunResult table = RunVelk({"disks"}, env);
    ASSERT_EQ(table.exit, 0) << table.Transcript();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(table.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << table.out;
    const size_t access = lines[0].find("ACCESS");
    ASSERT_NE(access, std::string::npos) << table.out;
    const struct {
        const char* disk;
        const char* access;
    } expected[] = {{"D:", "rw"}, {"E:", "ro"}, {"F:", "ro"}};
    for (const auto& want : expected) {
        SCOPED_TRACE(want.disk);
        bool found = false;
        for (const std::string& line : lines)
            if (line.size() > 2 && line.compare(line.size() - 2, 2, want.disk) == 0) {
                found = true;
                EXPECT_EQ(line.substr(access, 2), want.access) << table.out;
            }
        EXPECT_TRUE(found) << table.out;

        RunResult json = RunVelk({"disks", "--json"}, env);
        ASSERT_EQ(json.exit, 0) << json.Transcript();
        const size_t entry = json.out.find(std::string("{\"name\": \"") + want.disk + "\"");
        ASSERT_NE(entry, std::string::npos) << json.out;
        const std::string object = json.out.substr(entry, json.out.find('}', entry) - entry);
        EXPECT_TRUE(Has(object, std::string("\"access\": \"") + want.access + "\"")) << object;
    }
}

TEST_F(CliCommands, PasswordSources) {
    velk_test::TempDir files;
    WriteFile(files.sub("good"), server_->password() + "\n");
    WriteFile(files.sub("bad"), "not-the-password\n");
    auto without = [](std::vector<std::string> env, const std::string& name) {
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        return env;
    };
    std::vector<std::string> base = without(Env(), "VELK_PASSWORD");
    // The test's own environment must not lend a password either.
    velk_cli_test::SetEnv(base, "VELK_PASSWORD_FILE", "");

    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        {"right password in VELK_PASSWORD", Env(), {"ls", "D:/"}, 0},
        {"wrong password in VELK_PASSWORD", [&] { auto e = base; velk_cli_test::SetEnv(e, "VELK_PASSWORD", "wrong-one"); return e; }(),
         {"ls", "D:/"}, velk_cli::kExitLogin},
        {"VELK_PASSWORD_FILE", [&] { auto e = base; velk_cli_test::SetEnv(e, "VELK_PASSWORD_FILE", files.sub("good")); return e; }(),
         {"ls", "D:/"}, 0},
        {"--password-file wins over VELK_PASSWORD",
         [&] { auto e = base; velk_cli_test::SetEnv(e, "VELK_PASSWORD", "wrong-one"); return e; }(),
         {"--password-file", files.sub("good"), "ls", "D:/"}, 0},
        {"wrong --password-file", base, {"--password-file", files.sub("bad"), "ls", "D:/"}, velk_cli::kExitLogin},
        {"missing --password-file", base, {"--password-file", files.sub("none"), "ls", "D:/"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = RunVelk(c.args, c.env);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        EXPECT_FALSE(Has(r.out + r.err, "wrong-one"));
        EXPECT_FALSE(Has(r.out + r.err, server_->password()));
        if (c.exit == 1) {
            ASSERT_EQ(r.errLines.size(), 1u) << r.Transcript();
            EXPECT_EQ(r.errLines[0].rfind("velk: ", 0), 0u);
            EXPECT_FALSE(Has(r.errLines[0], "(error")) << r.Transcript();
        }
    }
}

TEST_F(CliCommands, PasswordPromptDoesNotEcho) {
    std::vector<std::string> env = Env();
    std::erase_if(env, [](const std::string& e) { return e.rfind("VELK_PASSWORD=", 0) == 0; });
    // An empty VELK_PASSWORD would be a password; remove it altogether.
    velk_cli_test::SetEnv(env, "VELK_PASSWORD_FILE", "");
    velk_cli_test::TerminalInput input{"password: ", server_->password() + "\n"};
    RunResult r = velk_cli_test::RunVelkInTerminal({"-u", server_->user(), "ls", "D:/"}, env, 100, 60000,
                                                   &input, {"VELK_PASSWORD"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(Has(r.out, server_->user() + "@127.0.0.1's password: ")) << r.out;
    EXPECT_TRUE(Has(r.out, "docs")) << r.out;
    EXPECT_FALSE(Has(r.out, server_->password())) << r.out;
}

TEST_F(CliCommands, MissingLocalFileAndUnreachableServer) {
    RunResult put = Velk({"put", state_->sub("no-such-file.bin"), "D:/docs/"});
    EXPECT_EQ(put.exit, 1) << put.Transcript();
    ASSERT_EQ(put.errLines.size(), 1u) << put.Transcript();
    EXPECT_TRUE(Has(put.errLines[0], "no-such-file.bin: no such local file")) << put.err;

    RunResult folder = Velk({"put", state_->path(), "D:/docs/"});
    EXPECT_EQ(folder.exit, 1) << folder.Transcript();
    EXPECT_TRUE(Has(folder.err, "use put -r")) << folder.err;

    RunResult notFolder = Velk({"put", "-r", state_->sub("no-such-folder"), "D:/docs"});
    EXPECT_EQ(notFolder.exit, 1) << notFolder.Transcript();

    // A port nobody listens on: the system's number (connection refused).
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string closedPort = std::to_string(ntohs(addr.sin_port));
    RunResult refused = Velk({"--port", closedPort, "ls", "D:/"});
    close(fd);
    EXPECT_EQ(refused.exit, velk_cli::kExitNetwork) << refused.Transcript();
    EXPECT_TRUE(Has(refused.err, "(error " + std::to_string(ECONNREFUSED) + ")")) << refused.err;

    struct Case {
        std::vector<std::string> args;
        const char* errPart;
    } settings[] = {
        {{"--server", "", "ls", "D:/"}, "no server given"},
        {{"--port", "0", "ls", "D:/"}, "--port"},
        {{"--port", "70000", "ls", "D:/"}, "--port"},
    };
    for (const Case& c : settings) {
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, 2) << r.Transcript();
        EXPECT_TRUE(Has(r.err, c.errPart)) << r.Transcript();
    }
}

TEST_F(CliCommands, ProxyUrls) {
    velk_cli_test::SlowSocks5Relay relay(64 << 20);
    RunResult through = Velk({"--proxy", relay.url(), "ls", "D:/docs"});
    EXPECT_EQ(through.exit, 0) << through.Transcript();
    EXPECT_TRUE(Has(through.out, "a.txt"));
    EXPECT_GE(relay.connections(), 1);

    std::vector<std::string> env = Env();
    velk_cli_test::SetEnv(env, "VELK_PROXY", relay.url());
    int before = relay.connections();
    RunResult fromEnv = RunVelk({"files", "D:/docs"}, env);
    EXPECT_EQ(fromEnv.exit, 0) << fromEnv.Transcript();
    EXPECT_GT(relay.connections(), before);
    // "none" on the command line wins over the environment.
    before = relay.connections();
    RunResult direct = RunVelk({"--proxy", "none", "files", "D:/docs"}, env);
    EXPECT_EQ(direct.exit, 0) << direct.Transcript();
    EXPECT_EQ(relay.connections(), before);

    const char* bad[] = {"http://proxy-user:Pr0xySecret@127.0.0.1", "gopher://127.0.0.1:70",
                         "socks4://u:Pr0xySecret@127.0.0.1:1080"};
    for (const char* url : bad) {
        RunResult r = Velk({"--proxy", url, "ls", "D:/"});
        EXPECT_EQ(r.exit, 2) << url << "\n" << r.Transcript();
        EXPECT_TRUE(Has(r.err, "velk: ")) << r.Transcript();
        EXPECT_FALSE(Has(r.out + r.err, "Pr0xySecret")) << r.Transcript();
    }
}

}  // namespace
