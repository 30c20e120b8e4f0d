// velk-server's access rights, against the real program: a read-only disk
// refuses every write and serves every read; a user limited to some disks
// neither sees nor reaches the others; a read-only user cannot upload
// through the library; and the users file sub-commands keep the file's
// owner and mode and never print a hash.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "VELK_Cmd.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/WideText.h"
#include "server_client.h"
#include "storage/PartialRecord.h"

namespace {

using namespace server_test;
using velk_test::Narrow;

const std::wstring kTree =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FolderArgument name=\"E:\\tree\">"
    L"<Folder name=\"a\"/></FolderArgument>\n";

// Every entry below a folder with the bytes of its files, to show that
// nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        entries[name] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "<folder>";
    }
    return entries;
}

struct Request {
    const char* what;
    int type;
    VELK::CommandPairs pairs;
};

// The requests that write on E:, each with the attributes the library sends.
std::vector<Request> WritesOnE() {
    return {
        {"mk", Type::kMk, {{L"source_path", L"E:"}, {L"batch", L"0"}, {L"path", L"E:\\new"}}},
        {"batch mk", Type::kMk, {{L"source_path", L"E:"}, {L"batch", L"1"}, {L"path", kTree}}},
        {"rm", Type::kRm, {{L"source_path", L"E:\\sub"}}},
        {"delFile", Type::kDelFile, {{L"source_path", L"E:\\f.txt"}}},
        {"delFile of a name without a file", Type::kDelFile, {{L"source_path", L"E:\\none.bin"}}},
        {"rename", Type::kRename, {{L"source_path", L"E:\\f.txt"}, {L"new_name", L"g.txt"}}},
        {"move", Type::kRename, {{L"source_path", L"E:\\f.txt"}, {L"new_name", L"E:\\sub\\f.txt"}}},
        {"copy onto E", Type::kCopy, {{L"source_path", L"D:\\d.txt"}, {L"to", L"E:\\d.txt"}}},
        {"copy within E", Type::kCopy, {{L"source_path", L"E:\\f.txt"}, {L"to", L"E:\\f2.txt"}}},
        {"copyFolder onto E", Type::kCopyFolder, {{L"source_path", L"D:\\dsub"}, {L"to", L"E:\\x"}}},
        {"upload", Type::kUpload, {{L"source_path", L"E:\\up.bin"}}},
        {"upload over a file", Type::kUpload, {{L"source_path", L"E:\\f.txt"}}},
        {"upLoadFolder", Type::kUploadFolder, {{L"source_path", L"E:\\sub"}}},
    };
}

// The requests that only read E:.
std::vector<Request> ReadsOfE() {
    return {
        {"dir", Type::kDir, {{L"source_path", L"E:"}}},
        {"listFile", Type::kListFile, {{L"source_path", L"E:\\"}}},
        {"folderSize", Type::kFolderSize, {{L"source_path", L"E:\\sub"}}},
        {"download", Type::kDownload, {{L"source_path", L"E:\\f.txt"}}},
        {"structure", Type::kFolderInfo, {{L"source_path", L"E:\\sub"}}},
        {"copy from E", Type::kCopy, {{L"source_path", L"E:\\f.txt"}, {L"to", L"D:\\from-e.txt"}}},
        {"copyFolder from E", Type::kCopyFolder,
         {{L"source_path", L"E:\\sub"}, {L"to", L"D:\\sub-from-e"}}},
    };
}

// D read-write, E read-only for everyone (given as E:ro=FOLDER).
class ServerRights : public ::testing::Test {
protected:
    velk_test::TempDir scratch;
    std::string e = Filled(scratch.sub("disk E: with a colon"));
    velk_test::ServerProcess server{Options()};
    std::string d = server.disk('D');

    std::string Filled(const std::string& folder) {
        WriteFile(folder + "/f.txt", "eeee");
        WriteFile(folder + "/sub/g.txt", "g");
        return folder;
    }
    velk_test::ServerOptions Options() {
        velk_test::ServerOptions options;
        options.extraArguments = {"--disk", "E:ro=" + e};
        return options;
    }
    void SetUp() override {
        WriteFile(d + "/d.txt", "dd");
        WriteFile(d + "/dsub/h.txt", "h");
    }
};

TEST_F(ServerRights, AReadOnlyDiskRefusesEveryWriteAndNamesTheDiskAndTheRight) {
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const auto before = Snapshot(e);
    for (const Request& request : WritesOnE()) {
        SCOPED_TRACE(request.what);
        EXPECT_EQ(cmd.Ask(request.type, request.pairs),
                  L"ERROR,E: is read-only for tester (a read-only disk)");
    }
    EXPECT_EQ(Snapshot(e), before);
    // The same requests on D are served: the refusals came from E's mode.
    EXPECT_EQ(cmd.Ask(Type::kMk, {{L"source_path", L"D:"}, {L"batch", L"0"}, {L"path", L"D:\\new"}}),
              L"OK");
}

TEST_F(ServerRights, AReadOnlyDiskServesEveryRead) {
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    for (const Request& request : ReadsOfE()) {
        SCOPED_TRACE(request.what);
        const std::wstring answer = cmd.Ask(request.type, request.pairs);
        EXPECT_FALSE(IsError(answer)) << Narrow(answer);
    }
    EXPECT_EQ(ReadFile(d + "/from-e.txt"), "eeee");
    EXPECT_EQ(ReadFile(d + "/sub-from-e/g.txt"), "g");
    const std::wstring disks = cmd.Ask(Type::kListDisk);
    EXPECT_NE(disks.find(L"name=\"E:\""), std::wstring::npos) << Narrow(disks);
    EXPECT_NE(disks.find(L"access=\"ro\""), std::wstring::npos) << Narrow(disks);
    EXPECT_NE(disks.find(L"access=\"rw\""), std::wstring::npos) << Narrow(disks);
    Data data(server.host(), cmd.Port(Type::kDownload, L"E:\\f.txt"));
    ASSERT_TRUE(data.Greet());
    EXPECT_EQ(data.Download(L"E:\\f.txt"), std::string("eeee"));
}

// A user limited to D (the users file changes while the server runs, and
// the next login counts it) neither lists E nor reads or writes on it.
TEST_F(ServerRights, AUserWithoutADiskDoesNotSeeItAndIsRefusedOnIt) {
    velk_test::AddServerUser(server.usersFile(), "bob", "bob-password", 1000, "D:rw");
    Commands bob(server.host(), server.port(), L"bob", L"bob-password");
    const std::wstring disks = bob.Ask(Type::kListDisk);
    EXPECT_NE(disks.find(L"name=\"D:\""), std::wstring::npos) << Narrow(disks);
    EXPECT_EQ(disks.find(L"E:"), std::wstring::npos) << Narrow(disks);
    std::vector<Request> all = ReadsOfE();
    for (const Request& request : WritesOnE()) all.push_back(request);
    for (const Request& request : all) {
        SCOPED_TRACE(request.what);
        EXPECT_EQ(bob.Ask(request.type, request.pairs), L"ERROR,E: is not open to bob");
    }
    EXPECT_FALSE(fs::exists(d + "/from-e.txt"));
    EXPECT_FALSE(fs::exists(d + "/sub-from-e"));
    EXPECT_EQ(bob.Ask(Type::kFolderSize, L"D:\\d.txt"), L"2");
    // The user with every disk still sees both.
    Commands tester(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_NE(tester.Ask(Type::kListDisk).find(L"name=\"E:\""), std::wstring::npos);
}

// Read-only on D for one user: every write of that user is refused there,
// reads are served, and another user still writes.
TEST_F(ServerRights, AReadOnlyUserIsRefusedEveryWriteOnTheDisk) {
    velk_test::AddServerUser(server.usersFile(), "carol", "carol-password", 1000, "*:ro");
    Commands carol(server.host(), server.port(), L"carol", L"carol-password");
    const auto before = Snapshot(d);
    const std::vector<Request> writes = {
        {"mk", Type::kMk, {{L"source_path", L"D:"}, {L"batch", L"0"}, {L"path", L"D:\\new"}}},
        {"delFile", Type::kDelFile, {{L"source_path", L"D:\\d.txt"}}},
        {"rename", Type::kRename, {{L"source_path", L"D:\\d.txt"}, {L"new_name", L"x.txt"}}},
        {"copy", Type::kCopy, {{L"source_path", L"D:\\d.txt"}, {L"to", L"D:\\y.txt"}}},
        {"rm", Type::kRm, {{L"source_path", L"D:\\dsub"}}},
        {"upload", Type::kUpload, {{L"source_path", L"D:\\up.bin"}}},
    };
    for (const Request& request : writes) {
        SCOPED_TRACE(request.what);
        EXPECT_EQ(carol.Ask(request.type, request.pairs), L"ERROR,D: is read-only for carol");
    }
    EXPECT_EQ(Snapshot(d), before);
    EXPECT_EQ(carol.Ask(Type::kFolderSize, L"D:\\d.txt"), L"2");
    Commands tester(server.host(), server.port(), server.wuser(), server.wpassword());
    EXPECT_EQ(tester.Ask(Type::kDelFile, L"D:\\d.txt"), L"OK");
}

// delFile of a name that only an unfinished upload holds removes the
// partial: a right to write, too.
TEST_F(ServerRights, AReadOnlyUserCannotRemoveTheirOwnPartial) {
    velk_test::AddServerUser(server.usersFile(), "dave", "dave-password");
    const std::string bytes = PatternBytes(2 * VELK::kBlockSize, 3);
    const std::string partial = d + "/" + VELK_Server::PartialName("cut.bin");
    {
        Commands dave(server.host(), server.port(), L"dave", L"dave-password");
        Data data(server.host(), dave.Port(Type::kUpload, L"D:\\cut.bin"));
        ASSERT_TRUE(data.Greet());
        ASSERT_EQ(data.Announce(L"D:\\cut.bin", static_cast<int64_t>(bytes.size())),
                  std::string("0"));
        ASSERT_TRUE(data.wire().SendBytes(bytes.substr(0, 1000)));
    }
    ASSERT_TRUE(fs::exists(partial));
    velk_test::AddServerUser(server.usersFile(), "dave", "dave-password", 1000, "D:ro");
    Commands readOnly(server.host(), server.port(), L"dave", L"dave-password");
    EXPECT_EQ(readOnly.Ask(Type::kDelFile, L"D:\\cut.bin"), L"ERROR,D: is read-only for dave");
    EXPECT_TRUE(fs::exists(partial));
    // Given the right back, the next login removes it (once the cut upload
    // has let go of it).
    velk_test::AddServerUser(server.usersFile(), "dave", "dave-password", 1000, "D:rw");
    Commands writer(server.host(), server.port(), L"dave", L"dave-password");
    std::wstring answer;
    for (int i = 0; i < 100; ++i) {
        answer = writer.Ask(Type::kDelFile, L"D:\\cut.bin");
        if (answer.find(L"in progress") == std::wstring::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer, L"OK");
    EXPECT_FALSE(fs::exists(partial));
}

// Through the library's own members: a read-only user's upload and mk fail
// with the server's reason; the download works.
TEST(ServerRightsWithLibrary, AReadOnlyUserCannotUpload) {
    velk_test::ServerOptions options;
    options.rights = "D:ro";
    velk_test::ServerProcess server(options);
    velk_test::TempDir local;
    WriteFile(local.sub("up.bin"), PatternBytes(5000, 2));
    WriteFile(server.disk() + "/there.txt", "there");
    velk_test::Client client = velk_test::NewClient();
    client->logIn(server.whost(), server.port(), L"", L"session", server.wuser(),
                  server.wpassword());
    int task = 0;
    EXPECT_NE(client->upload(server.whost(), server.port(), L"", L"", local.wpath() + L"/up.bin",
                             L"D:\\up.bin", task, false),
              0);
    EXPECT_NE(Narrow(client->GetLastError1()).find("D: is read-only for tester"), std::string::npos)
        << Narrow(client->GetLastError1());
    EXPECT_FALSE(fs::exists(server.disk() + "/up.bin"));
    EXPECT_NE(client->mk(server.whost(), server.port(), L"", L"", L"D:\\new", false), 0);
    EXPECT_NE(Narrow(client->GetLastError1()).find("D: is read-only for tester"), std::string::npos)
        << Narrow(client->GetLastError1());
    EXPECT_FALSE(fs::exists(server.disk() + "/new"));
    EXPECT_EQ(client->download(server.whost(), server.port(), L"", L"", L"D:\\there.txt",
                               local.wpath(), L"", task, false),
              0)
        << Narrow(client->GetLastError1());
    EXPECT_EQ(ReadFile(local.sub("there.txt")), "there");
}

struct ToolRun {
    int status = -1;
    std::string output;
    std::string transcript;
};

ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& input = "") {
    velk_test::ChildOptions options;
    options.stdinText = input;
    velk_test::ChildProcess tool(velk_test::ServerBinary(), arguments, options);
    ToolRun run;
    run.status = tool.WaitForExit(30000).value_or(-1);
    for (const std::string& line : tool.OutputLines()) run.output += line + "\n";
    run.transcript = tool.Transcript();
    return run;
}

// Every change of the users file keeps its owner, group and mode, leaves
// no temporary file behind, and a new file is the caller's, 0600. As root
// the file first goes to another user (nobody), so that a rewrite by root
// shows whether it stays so.
TEST(ServerUsersFile, EveryChangeKeepsTheFilesOwnerAndMode) {
    velk_test::TempDir folder;
    const std::string users = folder.sub("users");
    velk_test::AddServerUser(users, "alice", "alice-password");
    struct stat status {};
    ASSERT_EQ(::stat(users.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    uid_t owner = ::geteuid();
    gid_t group = ::getegid();
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        owner = nobody->pw_uid;
        group = nobody->pw_gid;
        ASSERT_EQ(::chown(users.c_str(), owner, group), 0);
    }
    ASSERT_EQ(::chmod(users.c_str(), 0640), 0);

    const std::string iterations = "1000";
    struct Change {
        const char* what;
        std::vector<std::string> arguments;
        std::string input;
        int status;
    };
    const Change changes[] = {
        {"passwd", {"passwd", "--users", users, "--iterations", iterations, "alice"}, "new\n", 0},
        {"grant", {"grant", "--users", users, "alice", "D:rw,E:ro"}, "", 0},
        {"adduser with disks",
         {"adduser", "--users", users, "--iterations", iterations, "--disks", "E:ro", "bob"},
         "bob-password\n", 0},
        {"adduser of a known user", {"adduser", "--users", users, "--iterations", iterations, "bob"},
         "again\n", 0},
        {"deluser", {"deluser", "--users", users, "bob"}, "", 0},
        {"deluser of an unknown user", {"deluser", "--users", users, "carol"}, "", 1},
        {"passwd of an unknown user",
         {"passwd", "--users", users, "--iterations", iterations, "carol"}, "x\n", 1},
        {"grant of bad rights", {"grant", "--users", users, "alice", "D:rx"}, "", 2},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const ToolRun run = RunTool(change.arguments, change.input);
        EXPECT_EQ(run.status, change.status) << run.transcript;
        ASSERT_EQ(::stat(users.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, owner);
        EXPECT_EQ(status.st_gid, group);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "a temporary file stayed";
    }

    // What the changes left: alice with her rights and new password, no bob.
    const ToolRun list = RunTool({"users", "--users", users});
    ASSERT_EQ(list.status, 0) << list.transcript;
    EXPECT_EQ(list.output, "USER   DISKS\nalice  D:rw,E:ro\n");
}

// users prints names and rights only: no salt, no hash, no scheme.
TEST(ServerUsersFile, TheListingNeverShowsAHash) {
    velk_test::TempDir folder;
    const std::string users = folder.sub("users");
    velk_test::AddServerUser(users, "alice", "alice-password", 1000, "*:ro,D:rw");
    velk_test::AddServerUser(users, "bob", "bob-password");
    velk_test::AddServerUser(users, "carol", "carol-password", 1000, "none");
    const ToolRun list = RunTool({"users", "--users", users});
    ASSERT_EQ(list.status, 0) << list.transcript;
    EXPECT_EQ(list.output, "USER   DISKS\nalice  *:ro,D:rw\nbob    all\ncarol  none\n");
    const std::string text = ReadFile(users);
    size_t start = 0;
    int secrets = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t field = 0;
        for (int i = 0; i < 5; ++i) {
            const size_t colon = line.find(':', field);
            fields.push_back(line.substr(field, colon - field));
            field = colon + 1;
        }
        for (size_t i = 3; i < 5; ++i) {
            EXPECT_EQ(list.transcript.find(fields[i]), std::string::npos) << fields[i];
            ++secrets;
        }
    }
    EXPECT_EQ(secrets, 6);
    EXPECT_EQ(list.transcript.find("pbkdf2"), std::string::npos);
}

}  // namespace
