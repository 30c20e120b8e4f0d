// velk shell in a pseudo-terminal against the real server: one password
// prompt for the whole session, cd/lcd/pwd/lpwd, commands relative to the
// current folders, completion of remote names, history, and "velk" with a
// server but no command opening the shell on a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"

namespace {

using namespace velk_cli_test;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class CliShell : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velk_cli_test::HaveBinaries());
        server_ = std::make_unique<velk_test::ServerProcess>();
        WriteFile(disk() + "/docs/report.txt", "the report\n");
        WriteFile(disk() + "/docs/notes.txt", "notes\n");
        fs::create_directories(disk() + "/docs/archive-2024");
        WriteFile(local_.sub("work/up.txt"), "sent from the shell\n");
    }
    std::string disk() const { return server_->disk('D'); }
    // Everything but the password: the shell must ask for it.
    std::vector<std::string> Env() const {
        std::vector<std::string> env = velk_cli_test::CleanEnvironment(local_.path());
        velk_cli_test::SetEnv(env, "VELK_SERVER", server_->host());
        velk_cli_test::SetEnv(env, "VELK_PORT", std::to_string(server_->port()));
        velk_cli_test::SetEnv(env, "VELK_USER", server_->user());
        velk_cli_test::SetEnv(env, "TERM", "dumb");
        return env;
    }

    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir local_;
};

TEST_F(CliShell, OneLoginFoldersAndCommands) {
    const std::string pw = server_->password() + "\r";
    std::vector<TerminalInput> steps = {
        {"password: ", pw},
        {"velk D:\\> ", "cd docs\r"},
        {"velk D:\\docs> ", "pwd\r"},
        {"velk D:\\docs> ", "ls\r"},
        {"velk D:\\docs> ", "lcd " + local_.sub("work") + "\r"},
        {"velk D:\\docs> ", "lpwd\r"},
        {"velk D:\\docs> ", "get -q report.txt\r"},
        {"velk D:\\docs> ", "put -q up.txt ./\r"},
        {"velk D:\\docs> ", "cd ..\r"},
        {"velk D:\\> ", "cd nowhere\r"},
        {"velk D:\\> ", "lss\r"},
        {"velk D:\\> ", "exit\r"},
    };
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
    // The mistyped command was the last to fail: a usage error.
    EXPECT_EQ(r.exit, 2) << r.out;
    // Asked once for the whole session, though many commands ran.
    EXPECT_EQ(Count(r.out, "password: "), 1u) << r.out;
    EXPECT_NE(r.out.find("D:\\docs\r\n"), std::string::npos) << r.out;            // pwd
    EXPECT_NE(r.out.find("archive-2024"), std::string::npos) << r.out;           // ls of the current folder
    EXPECT_NE(r.out.find(local_.sub("work") + "\r\n"), std::string::npos) << r.out;  // lpwd
    EXPECT_EQ(ReadFile(local_.sub("work/report.txt")), "the report\n");          // get into the local folder
    EXPECT_EQ(ReadFile(disk() + "/docs/up.txt"), "sent from the shell\n");       // put into the remote one
    EXPECT_NE(r.out.find("nowhere"), std::string::npos) << r.out;                // cd failure said, shell goes on
    EXPECT_NE(r.out.find("did you mean \"ls\""), std::string::npos) << r.out;   // a mistyped command
    // History is kept for the next session.
    std::string history = ReadFile(local_.path() + "/velk/history");
    // libedit writes blanks as \040.
    EXPECT_NE(history.find("cd\\040docs"), std::string::npos) << history;
}

// The shell's status is that of the last line that failed, whatever
// succeeded after it, and whether it ends with exit or with Ctrl-D.
TEST_F(CliShell, ExitsWithTheLastFailure) {
    struct Case {
        std::vector<std::string> lines;
        const char* end;
        int exit;
    } cases[] = {
        {{"pwd", "ls docs"}, "exit\r", 0},
        {{"cd nowhere", "pwd"}, "exit\r", 1},
        {{"get -q D:/docs/missing.txt " + local_.sub("work"), "ls"}, "\x04", velk_cli::kExitNotFound},
        {{"lss", "pwd"}, "quit\r", 2},
        {{"ls 'D:/docs", "pwd"}, "exit\r", 2},
        {{"lss", "cd nowhere", "pwd"}, "exit\r", 1},
        {{"cd nowhere", "del -x D:/docs/notes.txt", "pwd"}, "\x04", 2},
    };
    for (const Case& c : cases) {
        std::vector<TerminalInput> steps = {{"password: ", server_->password() + "\r"}};
        for (const std::string& line : c.lines) steps.push_back({"velk D:\\> ", line + "\r"});
        steps.push_back({"velk D:\\> ", c.end});
        RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
        EXPECT_EQ(r.exit, c.exit) << c.lines.front() << "\n" << r.out;
    }
    // Nothing was deleted by the refused line.
    EXPECT_EQ(ReadFile(disk() + "/docs/notes.txt"), "notes\n");
}

// No session: a server that cannot be found is a failure, a missing
// setting a usage error.
TEST_F(CliShell, ExitsWithTheLoginsStatusWithoutASession) {
    std::vector<std::string> unknown = Env();
    velk_cli_test::SetEnv(unknown, "VELK_SERVER", "no-such-host.invalid");
    velk_cli_test::SetEnv(unknown, "VELK_PASSWORD", "x");
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, unknown, {}, 100, 60000);
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.out.find("cannot find the server no-such-host.invalid"), std::string::npos) << r.out;
    std::vector<std::string> none = Env();
    std::erase_if(none, [](const std::string& e) { return e.rfind("VELK_SERVER=", 0) == 0; });
    velk_cli_test::SetEnv(none, "VELK_PASSWORD", "x");
    RunResult usage = velk_cli_test::RunVelkInTerminalSteps({"shell"}, none, {}, 100, 60000, {"VELK_SERVER"});
    EXPECT_EQ(usage.exit, 2) << usage.out;
}

// A server that stops in the middle of a session is said as one that had
// answered: neither a wrong port nor something else than a velk server.
TEST_F(CliShell, AServerThatStopsMidSessionIsSaidAsStopped) {
    std::vector<TerminalInput> steps = {
        {"password: ", server_->password() + "\r"},
        {"velk D:\\> ", "ls docs\r"},
        {"velk D:\\> ", "ls docs\r", [this] { server_->Stop(); }},
        {"velk D:\\> ", "ls docs\r"},
        {"velk D:\\> ", "exit\r"},
    };
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
    EXPECT_EQ(r.exit, velk_cli::kExitNetwork) << r.out;
    EXPECT_EQ(Count(r.out, "archive-2024"), 1u) << r.out;
    EXPECT_EQ(r.out.find("is that port a velk server"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("is the port right"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(it had answered before)"), std::string::npos) << r.out;
}

TEST_F(CliShell, CompletesRemoteNames) {
    std::vector<velk_cli_test::TerminalInput> steps = {
        {"password: ", server_->password() + "\r"},
        // A folder completes with its separator, a file with a blank.
        {"velk D:\\> ", "ls D:/do\t"},
        {"ls D:/docs/", "\x15"},  // Ctrl-U clears the line
        {"velk D:\\> ", "cd docs\r"},
        {"velk D:\\docs> ", "get -q rep\t"},
        {"report.txt ", local_.sub("work") + "\r"},
        {"velk D:\\docs> ", "ls ar\t"},
        {"archive-2024", "\r"},
        {"velk D:\\docs> ", "quit\r"},
    };
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(ReadFile(local_.sub("work/report.txt")), "the report\n") << r.out;
    EXPECT_NE(r.out.find("ls D:/docs/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ls archive-2024/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not expected"), std::string::npos) << r.out;
}

// The forms an sftp user types: put FILE into the current remote folder
// (also after an option with a value), get FILE into the local one, ls -l
// and history.
TEST_F(CliShell, TakesSftpsForms) {
    WriteFile(local_.sub("work/second.txt"), "second\n");
    std::vector<TerminalInput> steps = {
        {"password: ", server_->password() + "\r"},
        {"velk D:\\> ", "cd docs\r"},
        {"velk D:\\docs> ", "lcd " + local_.sub("work") + "\r"},
        {"velk D:\\docs> ", "put -q up.txt\r"},
        {"velk D:\\docs> ", "put -q --retries 2 second.txt\r"},
        {"velk D:\\docs> ", "get -q notes.txt\r"},
        {"velk D:\\docs> ", "ls -l\r"},
        {"velk D:\\docs> ", "history\r"},
        {"velk D:\\docs> ", "exit\r"},
    };
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(ReadFile(disk() + "/docs/up.txt"), "sent from the shell\n") << r.out;
    EXPECT_EQ(ReadFile(disk() + "/docs/second.txt"), "second\n") << r.out;
    EXPECT_EQ(ReadFile(local_.sub("work/notes.txt")), "notes\n") << r.out;
    EXPECT_NE(r.out.find("archive-2024"), std::string::npos) << r.out;  // ls -l
    // history: every line so far, numbered, this one last.
    const size_t listed = r.out.find("    1  cd docs\r\n");
    EXPECT_NE(listed, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    7  history\r\n", listed), std::string::npos) << r.out;
}

// After a local source, put completes the remote destination; get's first
// path is remote, the next one local.
TEST_F(CliShell, CompletesEachSideOfPutAndGet) {
    std::vector<velk_cli_test::TerminalInput> steps = {
        {"password: ", server_->password() + "\r"},
        {"velk D:\\> ", "lcd " + local_.path() + "\r"},
        {"velk D:\\> ", "put -q work/u\t"},
        {"work/up.txt ", "D:/do\t"},
        {"D:/docs/", "\r"},
        {"velk D:\\> ", "get -q D:/docs/rep\t"},
        {"D:/docs/report.txt ", "wo\t"},
        {"work/", "\r"},
        {"velk D:\\> ", "quit\r"},
    };
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({"shell"}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(ReadFile(disk() + "/docs/up.txt"), "sent from the shell\n") << r.out;
    EXPECT_EQ(ReadFile(local_.sub("work/report.txt")), "the report\n") << r.out;
}

TEST_F(CliShell, NoCommandOnATerminalOpensTheShell) {
    TerminalInput pw{"password: ", server_->password() + "\r"};
    std::vector<TerminalInput> steps = {pw, {"velk D:\\> ", "pwd\r"}, {"velk D:\\> ", "exit\r"}};
    RunResult r = velk_cli_test::RunVelkInTerminalSteps({}, Env(), steps, 100, 60000, {"VELK_PASSWORD"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("D:\\\r\n"), std::string::npos) << r.out;
}

}  // namespace
