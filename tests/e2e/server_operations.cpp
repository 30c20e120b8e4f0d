// velk-server as an operator runs it: SIGHUP reloads, log lines that name
// what happened, and the metrics endpoint read with curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "fixtures/ChildProcess.h"
#include "fixtures/ServerProcess.h"
#include "server_client.h"
#include "users/Users.h"

namespace {

using namespace server_test;
using velk_test::ChildProcess;
using velk_test::ServerBinary;

// Upper bound in milliseconds for each wait on a log line, an exit or a closed connection.
constexpr int kWaitMs = 20000;

// The closing quote is part of the search, so the name has to match to its end; callers pass the
// letter with its colon, as in "D:".
bool Lists(const std::wstring& listing, const std::wstring& disk) {
    return listing.find(L"name=\"" + disk + L"\"") != std::wstring::npos;
}

// Counts lines and not occurrences: a line that holds the text twice adds one.
size_t LinesWith(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A server started from a configuration file that the test rewrites.
class ConfiguredServer {
public:
    // listenInFile: the address comes from the file, not the command line.
    explicit ConfiguredServer(std::vector<std::string> extra = {}, bool listenInFile = false) {
        // The users file and the disk folder have to be in place before the process starts,
        // because the configuration points at both. Login() uses this same user and password.
        velk_test::AddServerUser(dir_.sub("users"), "u", "pw");
        fs::create_directories(dir_.sub("d"));
        // Port 0 lets the system pick a free port, so servers of tests that run side by side don't
        // collide. The port chosen is read from the start line below.
        WriteConfig({"D=" + dir_.sub("d")}, listenInFile ? "listen = \"127.0.0.1:0\"\n" : "");
        std::vector<std::string> arguments = {"--config", config()};
        if (!listenInFile) arguments.insert(arguments.end(), {"--listen", "127.0.0.1:0"});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(ServerBinary(), arguments);
        // Waiting here means that a test can log in as soon as the constructor returns. A failed
        // start throws, since gtest's ASSERT macros can't be used in a constructor.
        const auto line = process_->WaitForLine("listening 127.0.0.1:", kWaitMs);
        if (!line) throw std::runtime_error("no start: " + process_->Transcript());
        port_ = static_cast<uint16_t>(std::stoi(line->substr(20)));
    }

    std::string config() const { return dir_.sub("velk-server.conf"); }
    // An existing folder is fine, so folder("d") also returns the path of the disk that the
    // constructor set up.
    std::string folder(const std::string& name) {
        fs::create_directories(dir_.sub(name));
        return dir_.sub(name);
    }
    void WriteConfig(const std::vector<std::string>& disks, const std::string& more = "") {
        std::string list;
        for (const std::string& disk : disks) list += (list.empty() ? "\"" : ", \"") + disk + "\"";
        velk_test::WriteFile(config(), "disk = [" + list + "]\nusers = \"" + dir_.sub("users") +
                                           "\"\n" + more);
    }
    // SIGHUP, then the count-th line with text (counted since the start).
    bool Reload(const std::string& text, size_t count = 1) {
        ::kill(process_->pid(), SIGHUP);
        // Messages of earlier reloads count too. A test that expects the same message again must
        // pass 2, 3 and so on, or the old line would satisfy the wait before this reload is done.
        return process_->WaitForErrorText(text, kWaitMs, count);
    }
    // Opens a new command connection on each call, to the port read at the start, so it also shows
    // whether that port is still served.
    Commands Login() { return Commands("127.0.0.1", port_, L"u", L"pw"); }
    uint16_t Port() const { return port_; }
    ChildProcess& process() { return *process_; }

private:
    // Declared before the process, so destroyed after it: the folder with the configuration, users
    // and disks outlives the server that uses it.
    velk_test::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

TEST(ServerOperations, SighupAddsADiskWhileASessionGoesOn) {
    ConfiguredServer server;
    // This session is opened before the configuration changes and is kept, to show that a reload
    // reaches connections that already exist.
    Commands session = server.Login();
    const std::wstring before = session.Ask(Type::kListDisk);
    ASSERT_TRUE(Lists(before, L"D:")) << RADOZEZ::WideToUtf8(before);
    EXPECT_FALSE(Lists(before, L"E:"));
    const std::string e = server.folder("e");
    velk_test::WriteFile(e + "/in-e.txt", "e");
    server.WriteConfig({"D=" + server.folder("d"), "E=" + e});
    ASSERT_TRUE(server.Reload("reloaded: disks")) << server.process().Transcript();
    // The session that was open all along sees the new disk, and its file.
    const std::wstring after = session.Ask(Type::kListDisk);
    EXPECT_TRUE(Lists(after, L"D:")) << RADOZEZ::WideToUtf8(after);
    EXPECT_TRUE(Lists(after, L"E:")) << RADOZEZ::WideToUtf8(after);
    EXPECT_NE(session.Ask(Type::kListFile, L"E:").find(L"in-e.txt"), std::wstring::npos);
    // The log names the letter and folder that were added, beside the general message of the
    // reload.
    EXPECT_TRUE(server.process().WaitForErrorText("added E=" + e, kWaitMs));
    // A disk taken out of the file goes too.
    server.WriteConfig({"E=" + e});
    // The second message of this kind: the first belongs to the reload that added E.
    ASSERT_TRUE(server.Reload("reloaded: disks", 2)) << server.process().Transcript();
    const std::wstring last = server.Login().Ask(Type::kListDisk);
    EXPECT_FALSE(Lists(last, L"D:")) << RADOZEZ::WideToUtf8(last);
    EXPECT_TRUE(Lists(last, L"E:"));
    EXPECT_TRUE(server.process().Running());
}

// Each broken file is tried on the same running server. A refused reload must change nothing at
// all, so the cases mix usable entries with one that is not, and the checks look for traces of the
// usable ones.
TEST(ServerOperations, AConfigurationThatCannotBeUsedKeepsTheSettingsInForce) {
    ConfiguredServer server;
    const std::string d = server.folder("d");
    struct Case {
        const char* name;
        std::vector<std::string> disks;
        std::string more;
    };
    // In the second case both disks are fine and only a number is wrong, which shows that one bad
    // option holds back the disks as well. The third gives D in both cases of the letter, which
    // counts as the same disk twice.
    const Case cases[] = {
        {"a disk folder that is missing", {"D=" + d, "E=" + d + "/missing"}, ""},
        {"a value that is not a number", {"D=" + d, "E=" + d}, "max-connections = \"many\"\n"},
        {"a letter given twice", {"D=" + d, "d=" + d}, ""},
        {"a broken disk", {"D=" + d, "nonsense"}, ""},
    };
    size_t failures = 0;
    for (const Case& broken : cases) {
        SCOPED_TRACE(broken.name);
        server.WriteConfig(broken.disks, broken.more);
        // The counter goes up before the call, so each round waits for its own failure message:
        // the first for one, the second for two.
        ASSERT_TRUE(server.Reload("reload failed, the settings in force stay", ++failures))
            << server.process().Transcript();
        ASSERT_TRUE(server.process().Running());
        // A new login shows that the users are still in force too, not just the disks.
        const std::wstring disks = server.Login().Ask(Type::kListDisk);
        EXPECT_TRUE(Lists(disks, L"D:")) << RADOZEZ::WideToUtf8(disks);
        EXPECT_FALSE(Lists(disks, L"E:")) << RADOZEZ::WideToUtf8(disks);
    }
    // A users file that cannot be read: the users in force stay as well.
    server.WriteConfig({"D=" + d, "E=" + d});
    // The configuration itself is valid now and would add E. Only the users file is broken, so a
    // missing E shows that disks and users are taken over together or not at all.
    velk_test::WriteFile(fs::path(server.config()).parent_path().string() + "/users", "broken line\n");
    ASSERT_TRUE(server.Reload("reload failed, the settings in force stay", ++failures))
        << server.process().Transcript();
    // The login works although the users file on disk no longer holds a usable line: the server
    // goes on with the users it has.
    EXPECT_FALSE(Lists(server.Login().Ask(Type::kListDisk), L"E:"));
}

// What may stand where the users file or the configuration file should be:
// each is refused at once (never read to its end, never waited on), the
// reload fails and everyone can still log in.
TEST(ServerOperations, AFileThatIsNotARegularOneFailsTheReloadAndKeepsTheSettings) {
    ConfiguredServer server;
    const std::string folder = fs::path(server.config()).parent_path().string();
    // Each put creates its odd file at a path that is free at that moment, because the loop below
    // moves the real file away first. The lambdas capture nothing, so they convert to plain
    // function pointers.
    struct Kind {
        const char* name;
        void (*put)(const std::string& path);
    };
    const Kind kinds[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
        {"a file beyond its size cap",
         [](const std::string& path) {
             velk_test::WriteFile(path, "# big\n");
             // Grows the file to 17 MiB (17825792 bytes) with zeros after the comment line,
             // without writing them out here.
             fs::resize_file(path, 17u << 20);
         }},
    };
    size_t failures = 0;
    // Two files with four kinds each give eight failed reloads in a row on one server, and
    // failures counts through all of them.
    for (const std::string& file : {folder + "/users", server.config()}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(file + " as " + kind.name);
            // The real file is set aside and put back at the end of the round, so each round has
            // just one thing wrong.
            fs::rename(file, file + ".real");
            kind.put(file);
            // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has
            // no end. A server caught by either would never log the failure, and this wait would
            // run out.
            ASSERT_TRUE(server.Reload("reload failed, the settings in force stay", ++failures))
                << server.process().Transcript();
            // Served while the odd file is still there; the users held stay.
            EXPECT_FALSE(IsError(server.Login().Ask(Type::kListDisk)));
            // Removes a folder as well as a file; for the symbolic link it takes away the link and
            // leaves /dev/zero alone.
            fs::remove_all(file);
            fs::rename(file + ".real", file);
        }
    }
    EXPECT_TRUE(server.process().Running());
    // Nor does the server start with one.
    velk_test::TempDir other;
    fs::create_directories(other.sub("d"));
    ASSERT_EQ(::mkfifo(other.sub("fifo").c_str(), 0600), 0);
    // The first start has the odd file as its users file. The other two name a good users file, so
    // that the configuration is what they fail on.
    const std::vector<std::vector<std::string>> starts = {
        {"--users", other.sub("fifo")},
        {"--users", folder + "/users", "--config", other.sub("fifo")},
        {"--users", folder + "/users", "--config", "/dev/zero"},
    };
    for (const std::vector<std::string>& start : starts) {
        std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--disk",
                                              "D=" + other.sub("d")};
        arguments.insert(arguments.end(), start.begin(), start.end());
        ChildProcess refused(ServerBinary(), arguments);
        const std::optional<int> status = refused.WaitForExit(kWaitMs);
        // No status means that the process was still running after the wait, as it would be if it
        // hung on the FIFO or kept reading.
        ASSERT_TRUE(status.has_value()) << start.back() << ": " << refused.Transcript();
        EXPECT_NE(*status, 0);
        // The message is checked as well, since a start can end with a failure for other reasons.
        EXPECT_NE(refused.Transcript().find("not a regular file"), std::string::npos)
            << refused.Transcript();
    }
}

// A mistyped option is never ignored: the line that sets nothing is named,
// at start and at a reload (which keeps the settings in force).
TEST(ServerOperations, AConfigurationLineThatSetsNoOptionIsRefusedByItsNumber) {
    ConfiguredServer server;
    const std::string d = server.folder("d");
    const std::string e = server.folder("e");
    // more is appended to a valid configuration, and named is the part of the message that has to
    // point at the faulty line.
    struct Case {
        std::string more;
        std::string named;
    };
    const Case cases[] = {
        {"[[[[\n", "line 3: \"[[[[\""},
        {"# fine\nmax-conections = 3\n", "line 4: \"max-conections\" is not an option"},
        {"log-level = \"debug\"\njust words\n", "line 4: \"just words\""},
        {"[adduser]\nusers = \"x\"\n", "line 3: \"[adduser]\""},
        {"disk = [\"E=" + e + "\",\n", "line 3: the list of \"disk\" has no closing ']'"},
        {"io-timeout =\n", "line 3: \"io-timeout\" has no value"},
    };
    size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        server.WriteConfig({"D=" + d, "E=" + e}, c.more);
        ASSERT_TRUE(server.Reload("reload failed, the settings in force stay", ++failures))
            << server.process().Transcript();
        // The general failure message and the line that names the cause are waited for separately,
        // so their order in the log doesn't matter.
        EXPECT_TRUE(server.process().WaitForErrorText(c.named, kWaitMs))
            << server.process().Transcript();
        // The file of each case also lists E, which must not appear as long as the reload is
        // refused.
        EXPECT_FALSE(Lists(server.Login().Ask(Type::kListDisk), L"E:"));
        // The same broken file is given to a second server, which must name the same line and exit
        // with status 2 instead of starting.
        ChildProcess start(ServerBinary(), {"--config", server.config(), "--listen", "127.0.0.1:0"});
        const std::optional<int> status = start.WaitForExit(kWaitMs);
        ASSERT_TRUE(status.has_value()) << start.Transcript();
        EXPECT_EQ(*status, 2);
        EXPECT_NE(start.Transcript().find(c.named), std::string::npos) << start.Transcript();
    }
    // A list over several lines is one option.
    velk_test::WriteFile(server.config(), "disk = [\"D=" + d + "\",\n  \"E=" + e +
                                              "\"]\nusers = \"" +
                                              fs::path(server.config()).parent_path().string() +
                                              "/users\"\n");
    // All reloads so far were refused, so this is the first success message and the default count
    // of 1 fits.
    ASSERT_TRUE(server.Reload("reloaded: disks")) << server.process().Transcript();
    EXPECT_TRUE(Lists(server.Login().Ask(Type::kListDisk), L"E:"));
}

// Rights come from the users file as it is after the last reload: a removed
// user's connections end, idle or busy, and a changed right holds from the
// next request of a connection that was open all along.
TEST(ServerOperations, AReloadEndsRemovedUsersAndAppliesChangedRights) {
    // Two connections of alice show both ways to end: one sends nothing after the reload, the
    // other sends a request. bob stays a user but loses the right to write.
    ConfiguredServer server;
    const std::string users = fs::path(server.config()).parent_path().string() + "/users";
    velk_test::AddServerUser(users, "alice", "a-pw");
    velk_test::AddServerUser(users, "bob", "b-pw");
    const uint16_t port = server.Port();
    Commands idle("127.0.0.1", port, L"alice", L"a-pw");
    Commands busy("127.0.0.1", port, L"alice", L"a-pw");
    Commands bob("127.0.0.1", port, L"bob", L"b-pw");
    // One answered request on each connection proves that all three were logged in before anything
    // changes.
    for (Commands* session : {&idle, &busy, &bob})
        ASSERT_FALSE(IsError(session->Ask(Type::kListDisk)));
    // bob can write at this point, so the refusals after the reload come from the changed right.
    EXPECT_EQ(bob.Ask(Type::kMk, {{L"path", L"D:\\before"}}), L"OK");
    std::string error;
    ASSERT_TRUE(VELK_Server::RemoveUser(users, "alice", error)) << error;
    VELK_Server::DiskRights readOnly;
    // "D:ro" leaves bob disk D for reading only. This and the removal change the file; the reload
    // below applies them to the open connections.
    ASSERT_TRUE(VELK_Server::DiskRights::Parse("D:ro", readOnly, error)) << error;
    ASSERT_TRUE(VELK_Server::SetUserRights(users, "bob", readOnly, error)) << error;
    ASSERT_TRUE(server.Reload("reloaded: disks")) << server.process().Transcript();
    // Nothing is sent on this connection: the server has to close it by itself.
    EXPECT_TRUE(idle.wire().WaitClosed(kWaitMs));
    // The request races with the server closing the connection, so either no answer or an error is
    // right. What must not happen is that the folder is made, which is checked on the disk below.
    const std::wstring refused = busy.Ask(Type::kMk, {{L"path", L"D:\\after-removal"}});
    EXPECT_TRUE(refused == L"<no answer>" || IsError(refused)) << RADOZEZ::WideToUtf8(refused);
    EXPECT_TRUE(busy.wire().WaitClosed(kWaitMs));
    // The same connection as before the reload: making a folder and asking for an upload are
    // refused, while listing the disk still works.
    EXPECT_TRUE(IsError(bob.Ask(Type::kMk, {{L"path", L"D:\\after-grant"}})));
    EXPECT_TRUE(IsError(bob.Ask(Type::kUpload, L"D:\\after-grant.txt")));
    EXPECT_FALSE(IsError(bob.Ask(Type::kDir, L"D:")));
    const std::string d = server.folder("d");
    // The answers alone could mislead, so the folder itself is checked: only what was made before
    // the reload is there.
    EXPECT_TRUE(fs::exists(d + "/before"));
    EXPECT_FALSE(fs::exists(d + "/after-removal"));
    EXPECT_FALSE(fs::exists(d + "/after-grant"));
    // A new login of the removed user is refused as well.
    EXPECT_TRUE(IsError(Commands("127.0.0.1", port, L"alice", L"a-pw").Ask(Type::kListDisk)));
}

// Two servers, because the outcome depends on where the address came from: the first has it from
// the command line, the second from the file.
TEST(ServerOperations, AReloadNamesWhatTakesARestartAndKeepsListening) {
    {
        // The command line's --listen wins over the file's, before and after.
        ConfiguredServer server;
        const std::string d = server.folder("d");
        server.WriteConfig({"D=" + d}, "listen = \"127.0.0.1:1\"\nmax-connections = 3\n");
        // Of the two settings added to the file, only max-connections is reported: the address in
        // the file has no effect here, so its change is nothing to restart for.
        ASSERT_TRUE(server.Reload("takes a restart: max-connections"))
            << server.process().Transcript();
        EXPECT_EQ(LinesWith(server.process().ErrorLines(), "listen"), 1u)  // the start line
            << server.process().Transcript();
        EXPECT_FALSE(IsError(server.Login().Ask(Type::kListDisk)));
    }
    // Without --listen on the command line the file's address counts, so changing it is now
    // reported as taking a restart.
    ConfiguredServer server({}, true);
    const std::string e = server.folder("e");
    server.WriteConfig({"D=" + server.folder("d"), "E=" + e}, "listen = \"127.0.0.1:1\"\n");
    ASSERT_TRUE(server.Reload("takes a restart: listen")) << server.process().Transcript();
    // What can change did; the socket is the one it had.
    Commands session = server.Login();
    // The login went to the old port, and E is there: a setting that needs a restart doesn't hold
    // back the rest of the reload.
    EXPECT_TRUE(Lists(session.Ask(Type::kListDisk), L"E:"));
}

// F is only on the command line, while D is in both places with different folders. The command
// line writes it as "d", so the letters are matched without regard to case.
TEST(ServerOperations, DisksOfTheCommandLineJoinTheFileAndWinForTheirLetter) {
    velk_test::TempDir other;
    fs::create_directories(other.sub("f"));
    fs::create_directories(other.sub("d"));
    velk_test::WriteFile(other.sub("d") + "/from-command-line.txt", "x");
    ConfiguredServer server({"--disk", "F=" + other.sub("f"), "--disk", "d=" + other.sub("d")});
    Commands session = server.Login();
    const std::wstring disks = session.Ask(Type::kListDisk);
    EXPECT_TRUE(Lists(disks, L"D:")) << RADOZEZ::WideToUtf8(disks);
    EXPECT_TRUE(Lists(disks, L"F:")) << RADOZEZ::WideToUtf8(disks);
    // This file lies only in the command line's folder for D, so finding it tells which of the two
    // folders is served.
    EXPECT_NE(session.Ask(Type::kListFile, L"D:").find(L"from-command-line.txt"),
              std::wstring::npos);
    // A reload keeps the command line's disks and takes the file's new ones.
    const std::string e = server.folder("e");
    // The file names its own folder for D again, so the command line has to win at the reload as
    // well as at the start.
    server.WriteConfig({"D=" + server.folder("d"), "E=" + e});
    ASSERT_TRUE(server.Reload("reloaded: disks")) << server.process().Transcript();
    const std::wstring after = session.Ask(Type::kListDisk);
    for (const wchar_t* letter : {L"D:", L"E:", L"F:"})
        EXPECT_TRUE(Lists(after, letter)) << RADOZEZ::WideToUtf8(after);
    EXPECT_NE(session.Ask(Type::kListFile, L"D:").find(L"from-command-line.txt"),
              std::wstring::npos);
}

TEST(ServerOperations, LogLinesNameTheDisksBothSidesAndTheCommand) {
    velk_test::TempDir d;
    velk_test::TempDir e;
    velk_test::ServerOptions options;
    // Two disks are needed for the start line that lists them and for the refused rename from one
    // disk to the other.
    options.disks = {{'D', d.path()}, {'E', e.path()}};
    velk_test::ServerProcess server(options);
    ChildProcess& log = server.process();
    EXPECT_TRUE(log.WaitForErrorText("; disks D=" + d.path() + ", E=" + e.path(), kWaitMs))
        << server.Transcript();
    velk_test::WriteFile(d.sub("a.txt"), "a");
    fs::create_directories(d.sub("sub"));
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    struct Step {
        int type;
        VELK::CommandPairs pairs;
        std::string logged;
    };
    // The steps build on each other and must stay in this order: a.txt becomes b.txt, moves to
    // sub\c.txt and is copied to d.txt, which a later step tries to move to E. A new name in the
    // same folder is logged as renamed, a path in another folder as moved.
    const Step steps[] = {
        {Type::kRename, {{L"source_path", L"D:\\a.txt"}, {L"new_name", L"b.txt"}},
         "renamed D:\\a.txt to D:\\b.txt"},
        {Type::kRename, {{L"source_path", L"D:\\b.txt"}, {L"new_name", L"D:\\sub\\c.txt"}},
         "moved D:\\b.txt to D:\\sub\\c.txt"},
        {Type::kCopy, {{L"source_path", L"D:\\sub\\c.txt"}, {L"to", L"D:\\d.txt"}},
         "copied file D:\\sub\\c.txt to D:\\d.txt"},
        {Type::kCopyFolder, {{L"source_path", L"D:\\sub"}, {L"to", L"D:\\sub2"}},
         "copied folder D:\\sub to D:\\sub2"},
        {Type::kMk, {{L"path", L"D:\\..\\x"}}, "mk refused: D:\\..\\x"},
        {Type::kDelFile, {{L"source_path", L"D:\\none.txt"}}, "delFile refused: D:\\none.txt"},
        {Type::kRename, {{L"source_path", L"D:\\d.txt"}, {L"new_name", L"E:\\d.txt"}},
         "rename refused: "},
        {Type::kCopyFolder, {{L"source_path", L"D:\\sub"}, {L"to", L"D:\\sub\\in"}},
         "copyFolder refused: "},
        {99, {}, "command type 99 refused: "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.logged);
        // The answer is dropped, since the log line is what counts here. All steps share one
        // connection, so a refused command must leave it usable for the next.
        cmd.Ask(step.type, step.pairs);
        EXPECT_TRUE(log.WaitForErrorText(step.logged, kWaitMs)) << server.Transcript();
    }
    // Commands with a name are logged by it, as in "mk refused"; a number appears only for a type
    // such as 99 that has no name.
    for (const char* old : {" type 4 refused", " type 6 refused", " type 15 refused"})
        EXPECT_EQ(LinesWith(log.ErrorLines(), old), 0u) << server.Transcript();
}

TEST(ServerOperations, RepeatedLoginsOfAUserFromAnAddressBecomeOneSummary) {
    velk_test::ServerOptions options;
    velk_test::ServerProcess server(options);
    // The first login gets a line of its own and the other 11 go into the summary, so the text
    // looked for below is "11 more logins of" the user.
    constexpr int kLogins = 12;
    for (int i = 0; i < kLogins; ++i) {
        // One connection per command, as velk makes them.
        Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
        ASSERT_FALSE(IsError(cmd.Ask(Type::kListDisk)));
    }
    // A wrong password is never summarised away.
    {
        Commands wrong(server.host(), server.port(), server.wuser(), L"wrong");
        EXPECT_TRUE(IsError(wrong.Ask(Type::kListDisk)));
    }
    // The stop writes the summary of the window still open.
    EXPECT_EQ(server.Stop(10000), 0);
    const std::vector<std::string> lines = server.process().ErrorLines();
    EXPECT_EQ(LinesWith(lines, "logged in from"), 1u) << server.Transcript();
    // The text ends before the length of the window, which depends on how long the logins took.
    EXPECT_EQ(LinesWith(lines, std::to_string(kLogins - 1) + " more logins of " + server.user() +
                                   " from 127.0.0.1 in the last "),
              1u)
        << server.Transcript();
    EXPECT_EQ(LinesWith(lines, "login refused for user"), 1u) << server.Transcript();
}

// The metrics as curl reads them: "name{labels}" to value.
std::map<std::string, double> Scrape(const std::string& url, std::string* transcript = nullptr) {
    // curl gives up after 10 seconds, well inside the 20 seconds waited for it, so a server that
    // doesn't answer shows up as a failed exit status.
    ChildProcess curl("curl", {"-sS", "--max-time", "10", url});
    const auto status = curl.WaitForExit(20000);
    if (transcript) *transcript = curl.Transcript();
    std::map<std::string, double> values;
    // A timeout and a failed curl both give an empty map. The transcript is filled in before this,
    // so the caller can still print the reason.
    if (status.value_or(-1) != 0) return values;
    for (const std::string& line : curl.OutputLines()) {
        // Lines that begin with '#' are comments of the metrics format and carry no value.
        if (line.empty() || line[0] == '#') continue;
        // Split at the last space, since a label value may hold spaces: velk_disks 1 gives the key
        // velk_disks and the value 1.
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
}

// The body goes to /dev/null and -w prints the status code, so the first line of output is the
// code. Without any output the result is -1.
int CurlStatus(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                                    "%{http_code}"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildProcess curl("curl", all);
    // The exit status is not used: without --fail, curl ends with 0 even for an answer such as
    // 404.
    curl.WaitForExit(20000);
    const auto lines = curl.OutputLines();
    return lines.empty() ? -1 : std::atoi(lines.front().c_str());
}

TEST(ServerOperations, MetricsAnswerCurlAndMoveWithLoginsAndTransfers) {
    velk_test::ServerOptions options;
    options.extraArguments = {"--metrics", "127.0.0.1:0"};
    velk_test::ServerProcess server(options);
    ASSERT_TRUE(server.process().WaitForErrorText("metrics on http://127.0.0.1:", kWaitMs))
        << server.Transcript();
    std::string url;
    // Port 0 was asked for, so the real address has to come from the log. The URL runs to the end
    // of its line.
    for (const std::string& l : server.process().ErrorLines()) {
        const size_t at = l.find("http://127.0.0.1:");
        if (at != std::string::npos) url = l.substr(at);
    }
    ASSERT_FALSE(url.empty());
    std::string transcript;
    auto before = Scrape(url, &transcript);
    ASSERT_FALSE(before.empty()) << transcript;
    // Taken before any client connects, so the exact counts further down belong to this test's own
    // actions.
    EXPECT_EQ(before["velk_logins_total{result=\"passed\"}"], 0);
    EXPECT_EQ(before["velk_transfers_total{direction=\"received\"}"], 0);
    EXPECT_EQ(before["velk_disks"], 1);

    const std::string bytes = PatternBytes(100000, 7);
    {
        Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
        {
            // The inner blocks end each data session before the next step, so the upload is over
            // before the same file is downloaded.
            Data up(server.host(), cmd.Port(Type::kUpload, L"D:\\m.bin"));
            ASSERT_TRUE(up.Greet());
            ASSERT_EQ(up.Upload(L"D:\\m.bin", bytes), std::string("0"));
        }
        {
            Data down(server.host(), cmd.Port(Type::kDownload, L"D:\\m.bin"));
            ASSERT_TRUE(down.Greet());
            ASSERT_EQ(down.Download(L"D:\\m.bin"), bytes);
        }
        // A path that leads out of the disk is refused; this is the one that the refusals counter
        // must show later.
        EXPECT_TRUE(IsError(cmd.Ask(Type::kMk, {{L"path", L"D:\\..\\x"}})));
        Commands wrong(server.host(), server.port(), server.wuser(), L"wrong");
        EXPECT_TRUE(IsError(wrong.Ask(Type::kListDisk)));
    }
    // The data sessions count their file as they end, which may be a moment
    // after the client has its last byte: bounded polling.
    std::map<std::string, double> after;
    // The map is still empty at the first call, so the lookups give 0 and the loop scrapes at
    // least once.
    const auto reached = [&] {
        return after["velk_transfers_total{direction=\"sent\"}"] >= 1 &&
               after["velk_transfers_total{direction=\"received\"}"] >= 1 &&
               after["velk_logins_total{result=\"failed\"}"] >= 1;
    };
    // Up to 100 scrapes with 100 ms between them, just under 10 seconds of sleep; the first comes
    // without a pause.
    for (int i = 0; i < 100 && !reached(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = Scrape(url, &transcript);
    }
    ASSERT_TRUE(reached()) << transcript;
    // The polling accepts one or more, while these checks want exactly one. The data sessions of
    // the two transfers don't count as logins.
    EXPECT_EQ(after["velk_logins_total{result=\"passed\"}"], 1);
    EXPECT_EQ(after["velk_logins_total{result=\"failed\"}"], 1);
    EXPECT_EQ(after["velk_transfers_total{direction=\"received\"}"], 1);
    EXPECT_EQ(after["velk_transfers_total{direction=\"sent\"}"], 1);
    // Only the file's content is counted, 100000 bytes each way, without what the protocol adds
    // around it.
    EXPECT_EQ(after["velk_transfer_bytes_total{direction=\"received\"}"], bytes.size());
    EXPECT_EQ(after["velk_transfer_bytes_total{direction=\"sent\"}"], bytes.size());
    // The two are cmd and wrong; the data connections and curl's own requests are not part of this
    // number.
    EXPECT_EQ(after["velk_connections_accepted_total"], 2);
    EXPECT_GE(after["velk_refusals_total{kind=\"command\"}"], 1);
    // Only the presence of the metric is checked, and count doesn't add a missing key as
    // operator[] would.
    EXPECT_EQ(after.count("velk_partials_held"), 1u) << transcript;

    // Only GET /metrics; a request too large is refused, not read on.
    const std::string base = url.substr(0, url.find("/metrics"));
    EXPECT_EQ(CurlStatus({base + "/other"}), 404);
    EXPECT_EQ(CurlStatus({"-X", "POST", url}), 405);
    EXPECT_EQ(CurlStatus({"-H", "X-Big: " + std::string(16384, 'a'), url}), 431);
    // A normal request after the three refused ones shows that the endpoint still answers.
    EXPECT_EQ(CurlStatus({url}), 200);
}

}  // namespace
