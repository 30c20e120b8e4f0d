// velk-server's guards, against the real program: who may log in, who may
// use a data port, and that no remote path reaches outside its disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/ServerProcess.h"
#include "fixtures/WideText.h"
#include "server_client.h"

namespace {

using namespace server_test;
using velk_test::Narrow;


// Lets a test wait for the server's own report of an event instead of sleeping for a guessed time.
bool LogHas(velk_test::ServerProcess& server, const std::string& text, int timeoutMs) {
    return server.process().WaitForErrorText(text, timeoutMs);
}

// GoogleTest builds a new fixture object for each test, so every test here runs against its own
// server process and changes to one disk can't leak into the next test.
class ServerSecurity : public ::testing::Test {
protected:
    // Must stay the first member: disk and cmd are initialised from it in declaration order, so
    // moving it down would have them read a server that isn't constructed yet.
    velk_test::ServerProcess server;
    std::string disk = server.disk();
    Commands cmd{server.host(), server.port(), server.wuser(), server.wpassword()};
};

// Runs each row on its own connection, because a refused login ends the connection it came on. One
// server sees the whole table, so a refusal must not spoil the rows after it.
TEST_F(ServerSecurity, LoginNeedsTheRightUserAndPassword) {
    struct Case {
        std::wstring user, password, winUser, winPassword;
        bool accepted;
    };
    const std::wstring u = server.wuser();
    const std::wstring p = server.wpassword();
    const Case cases[] = {
        {u, p, L"", L"", true},
        {L"", L"", u, p, true},           // the Windows pair stands in when user is empty
        {u, p + L"x", L"", L"", false},
        {u, L"", L"", L"", false},
        {u + L"x", p, L"", L"", false},
        {L"", L"", L"", L"", false},
        {u, L"wrong", u, p, false},       // user decides when it is given
        {L"", L"", u, L"wrong", false},
    };
    // One byte long, so the size asked for by an accepted login is "1".
    WriteFile(disk + "/f.txt", "f");
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.user + L"/" + c.password + L"/" + c.winUser + L"/" + c.winPassword));
        Commands login(server.host(), server.port(),
                       server_test::LoginText(c.user, c.password, c.winUser, c.winPassword));
        if (c.accepted) {
            // Asked twice to show that the login holds for the connection and not just for its
            // first request.
            for (int i = 0; i < 2; ++i) EXPECT_EQ(login.Ask(Type::kFolderSize, L"D:\\f.txt"), L"1");
            continue;
        }
        // The refusal answers the first request; then the connection closes.
        const std::wstring answer = login.Ask(Type::kUpload, L"D:\\x");
        // With position 0, rfind can only match at the very start, so this checks a prefix and
        // leaves the rest of the answer free.
        EXPECT_EQ(answer.rfind(L"ERROR,login refused", 0), 0u) << Narrow(answer);
        EXPECT_TRUE(login.wire().WaitClosed());
    }
    // Runs after the whole table, when the password has been sent as user password, as Windows
    // password and with an extra letter, in accepted and in refused logins.
    for (const std::string& line : server.process().ErrorLines())
        EXPECT_EQ(line.find(server.password()), std::string::npos) << "password logged: " << line;
}

// The opening frame is a well-formed command, so it is refused for not being a login and not for
// its form. Only the prefix of the answer is fixed, and the close must follow it.
TEST_F(ServerSecurity, AFirstFrameThatIsNotALoginLeavesTheConnectionLoggedOut) {
    const std::wstring notLogin = VELK::BuildCommand(Type::kListDisk, nullptr, {});
    Commands other(server.host(), server.port(), notLogin);
    const std::wstring answer = other.Ask(Type::kListDisk);
    EXPECT_EQ(answer.rfind(L"ERROR,not logged in", 0), 0u) << Narrow(answer);
    EXPECT_TRUE(other.wire().WaitClosed());
}

// Sends a header and no body, so the server has to decide from the announced length alone. A
// server that waited for the 10000000 bytes would keep the connection open and fail the test.
TEST_F(ServerSecurity, ALoginFrameBeyondItsLimitClosesTheConnection) {
    Wire wire(server.host(), server.port());
    std::string header(VELK::kFrameHeaderSize, '\0');
    const std::string length = "10000000";
    // Overwrites the first eight zero bytes with eight digits. The header keeps its full size, and
    // the zeros after the digits end the number.
    header.replace(0, length.size(), length);
    ASSERT_TRUE(wire.SendBytes(header));
    EXPECT_TRUE(wire.WaitClosed());
}

TEST_F(ServerSecurity, ADataConnectionFromAnotherHostIsRefused) {
    WriteFile(disk + "/g.txt", "g");
    const uint16_t port = cmd.Port(Type::kDownload, L"D:\\g.txt");
    ASSERT_NE(port, 0);
    {
        Data stranger(server.host(), port, "127.0.0.2");
        // The greeting is the right one, which leaves the address the connection comes from as the
        // only ground for refusal.
        stranger.wire().SendFrame(VELK::kDataGreeting);
        EXPECT_FALSE(stranger.wire().ReceiveFrame(5).has_value());
        EXPECT_TRUE(stranger.wire().WaitClosed());
    }
    // The grant still waits for its own client.
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    EXPECT_EQ(data.Download(L"D:\\g.txt"), std::string("g"));
}

TEST_F(ServerSecurity, ConnectionsThatNeverGreetDoNotUseUpTheGrant) {
    // From the client's own host: a port probe, a silent connection that
    // is still open when the client comes, a half greeting, another
    // protocol.
    WriteFile(disk + "/p.txt", "p");
    const uint16_t port = cmd.Port(Type::kDownload, L"D:\\p.txt");
    ASSERT_NE(port, 0);
    { Wire probe(server.host(), port); }
    // Declared outside a block on purpose: it stays open until the test ends, while the
    // connections in the blocks close at their closing brace.
    Wire silent(server.host(), port);
    {
        Wire half(server.host(), port);
        // Half a header never becomes a frame, so the server sees this connection close in the
        // middle of the greeting.
        ASSERT_TRUE(half.SendBytes(std::string(VELK::kFrameHeaderSize / 2, '0')));
    }
    {
        Wire other(server.host(), port);
        ASSERT_TRUE(other.SendBytes("GET / HTTP/1.0\r\n\r\n"));
    }
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    EXPECT_EQ(data.Download(L"D:\\p.txt"), std::string("p"));
    // The port closed with the greeting.
    EXPECT_THROW(Wire(server.host(), port), std::runtime_error);
}

TEST_F(ServerSecurity, AWrongGreetingIsRefused) {
    const std::wstring greetings[] = {L"VELK-DATA/0.9 ok", L"velk-data/1.0 ok", L"", L"OK"};
    for (const std::wstring& greeting : greetings) {
        SCOPED_TRACE(Narrow(greeting));
        // Each greeting gets a port of its own, so no row depends on what the previous refusal did
        // to its grant.
        Wire wire(server.host(), cmd.Port(Type::kUploadFolder, L"D:\\w"));
        ASSERT_TRUE(wire.SendFrame(greeting));
        const auto answer = wire.ReceiveFrame(5);
        // The answer may be an error text or missing altogether; both differ from OK, and only an
        // accepted greeting fails here.
        EXPECT_NE(answer, std::optional<std::wstring>(L"OK"));
        EXPECT_TRUE(wire.WaitClosed());
    }
}

TEST_F(ServerSecurity, AGrantTakesOneConnection) {
    const uint16_t port = cmd.Port(Type::kUploadFolder, L"D:\\once");
    Data first(server.host(), port);
    ASSERT_TRUE(first.Greet());
    EXPECT_THROW(Wire(server.host(), port), std::runtime_error);
    // The grant covers the folder D:\once, and once.txt lies beside it. Sharing the leading
    // letters must not count as being inside. A missing reply becomes an empty text, which lacks
    // the prefix and fails as well.
    EXPECT_EQ(first.Upload(L"D:\\once.txt", "x").value_or("").rfind("ERROR,", 0), 0u);
}

// A plain TEST, since the time-out must be in the options before the server starts and the fixture
// starts its server with defaults.
TEST(ServerGrants, AnUnusedGrantExpires) {
    velk_test::ServerOptions options;
    options.grantTimeout = 1;
    velk_test::ServerProcess server(options);
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const uint16_t port = cmd.Port(Type::kUpload, L"D:\\late.txt");
    ASSERT_NE(port, 0);
    // The log line marks the moment the grant is gone; connecting before it could still find the
    // port open.
    ASSERT_TRUE(LogHas(server, "port " + std::to_string(port) + " expired unused", 10000))
        << server.Transcript();
    EXPECT_THROW(Wire(server.host(), port), std::runtime_error);
}

// Paths that must never reach outside the disk, whatever the command.
class ServerConfinement : public ServerSecurity {
protected:
    // Holds exactly one entry, the secret, once SetUp has run; ExpectOutsideUntouched counts on
    // that.
    velk_test::TempDir outside;
    void SetUp() override {
        WriteFile(outside.sub("secret"), "secret");
        WriteFile(disk + "/docs/in.txt", "inside");
        // Three links lead out: a folder link and a file link with absolute targets, and one with
        // a relative target. The last two stay inside, one relative and one absolute, so a check
        // that merely rejects absolute targets fails too.
        fs::create_directory_symlink(outside.path(), disk + "/out");
        fs::create_symlink(outside.sub("secret"), disk + "/abslink");
        // A relative target is resolved from the folder that holds the link, so this one names the
        // parent of the disk.
        fs::create_directory_symlink("..", disk + "/up");
        fs::create_directory_symlink("docs", disk + "/inlink");
        fs::create_directory_symlink(disk + "/docs", disk + "/absin");
    }
    // Catches changes to the secret, files added beside it or removed, and the loss of the users
    // file. A test calls it last, after its commands have run.
    void ExpectOutsideUntouched() {
        EXPECT_EQ(ReadFile(outside.sub("secret")), "secret");
        size_t count = 0;
        for (const auto& item : fs::directory_iterator(outside.path())) {
            (void)item;
            ++count;
        }
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(fs::exists(server.usersFile()));
    }
};

TEST_F(ServerConfinement, NoCommandReachesOutsideTheDisk) {
    const std::wstring longName(300, L'n');
    // Each component has 200 characters, short enough for a file name, so only the total is too
    // long: 2 + 25 * 201 = 5027, past Linux's limit of 4096 bytes for a path.
    std::wstring longPath = L"D:";
    while (longPath.size() < 5000) longPath += L"\\" + std::wstring(200, L'p');
    // The literal with \x01 is split in two because a hex escape takes every hex digit after it,
    // and b is one.
    const std::wstring paths[] = {
        L"D:\\..",
        L"D:\\docs\\..\\..\\x",
        L"D:\\.\\docs",
        L"D:/docs",
        L"/etc/passwd",
        L"\\\\server\\share\\x",
        L"..\\x",
        L"D:\\out",
        L"D:\\out\\secret",
        L"D:\\out\\new",
        L"D:\\abslink",
        L"D:\\up",
        L"D:\\up\\users",
        L"D:\\docs\\a\x01" L"b",
        L"D:\\docs\\a\nb",
        L"D:\\docs\\a/b",
        L"D:\\docs\\" + longName,
        longPath,
        L"D:\\docs\\.velk-partial.in.txt",
    };
    for (const std::wstring& path : paths) {
        SCOPED_TRACE(Narrow(path));
        const bool linkEntry = path == L"D:\\out" || path == L"D:\\abslink" || path == L"D:\\up";
        const VELK::CommandPairs source = {{L"source_path", path}};
        for (int type : {Type::kDir, Type::kListFile, Type::kFolderSize, Type::kDownload,
                         Type::kFolderInfo, Type::kRm, Type::kDelFile, Type::kUploadFolder}) {
            // Deleting or renaming a link works on the link itself (tested
            // below), not on what it names.
            if (type == Type::kDelFile && linkEntry) continue;
            const std::wstring answer = cmd.Ask(type, source);
            // The size of a partial's name is what this login's upload of
            // the file holds (nothing here), never a file's size.
            if (type == Type::kFolderSize && path == L"D:\\docs\\.velk-partial.in.txt") {
                EXPECT_EQ(answer, L"0");
                continue;
            }
            EXPECT_TRUE(IsError(answer)) << "type " << type << ": " << Narrow(answer);
        }
        const std::wstring upload = cmd.Ask(Type::kUpload, source);
        if (!IsError(upload)) {
            // A name that may exist but whose folder does not: refused at the
            // file itself.
            Data data(server.host(), VELK::ReadDataPort(upload));
            ASSERT_TRUE(data.Greet());
            const auto reply = data.Announce(path, 6);
            EXPECT_EQ(reply.value_or("").rfind("ERROR,", 0), 0u) << reply.value_or("<closed>");
        }
        EXPECT_TRUE(IsError(cmd.Ask(Type::kMk, {{L"source_path", L"D:"}, {L"batch", L"0"}, {L"path", path}})));
        if (!linkEntry) {
            EXPECT_TRUE(IsError(cmd.Ask(Type::kRename, {{L"source_path", path}, {L"new_name", L"r"}})));
        }
        // The other end of each copy is valid, so a refusal can only come from the path under
        // test, first as target and then as source.
        EXPECT_TRUE(IsError(cmd.Ask(Type::kCopy, {{L"source_path", L"D:\\docs\\in.txt"}, {L"to", path}})));
        EXPECT_TRUE(IsError(cmd.Ask(Type::kCopy, {{L"source_path", path}, {L"to", L"D:\\docs"}})));
        EXPECT_TRUE(IsError(cmd.Ask(Type::kCopyFolder, {{L"source_path", L"D:\\docs"}, {L"to", path}})));
    }
    ExpectOutsideUntouched();
    EXPECT_EQ(ReadFile(disk + "/docs/in.txt"), "inside");
    EXPECT_FALSE(fs::exists(disk + "/docs/r"));
}

TEST_F(ServerConfinement, LinksThatStayInsideTheDiskWork) {
    for (const std::wstring path : {L"D:\\inlink", L"D:\\absin"}) {
        SCOPED_TRACE(Narrow(path));
        EXPECT_NE(cmd.Ask(Type::kListFile, path).find(L"in.txt"), std::wstring::npos);
        // The file holds "inside", six bytes, and is reached through the link.
        EXPECT_EQ(cmd.Ask(Type::kFolderSize, path + L"\\in.txt"), L"6");
    }
    // Listings show inside links and leave out the ones that lead outside.
    const std::wstring root = cmd.Ask(Type::kDir, L"D:");
    EXPECT_NE(root.find(L"name=\"inlink\""), std::wstring::npos) << Narrow(root);
    EXPECT_EQ(root.find(L"name=\"out\""), std::wstring::npos) << Narrow(root);
    EXPECT_EQ(root.find(L"name=\"up\""), std::wstring::npos) << Narrow(root);
    EXPECT_EQ(cmd.Ask(Type::kListFile, L"D:").find(L"abslink"), std::wstring::npos);
    // Renaming or removing a link works on the link, never on what it names.
    EXPECT_EQ(cmd.Ask(Type::kRename, {{L"source_path", L"D:\\abslink"}, {L"new_name", L"moved"}}), L"OK");
    // is_symlink looks at the entry without following it, so it shows that the link moved and not
    // its target.
    EXPECT_TRUE(fs::is_symlink(disk + "/moved"));
    EXPECT_EQ(cmd.Ask(Type::kDelFile, L"D:\\moved"), L"OK");
    EXPECT_EQ(cmd.Ask(Type::kDelFile, L"D:\\out"), L"OK");
    ExpectOutsideUntouched();
}

TEST_F(ServerConfinement, AFolderGrantRefusesFilesBehindOutsideLinks) {
    // The grant covers the whole disk, so each path below lies inside it as text; only resolving
    // the links can tell that the file would land elsewhere.
    const uint16_t port = cmd.Port(Type::kUploadFolder, L"D:\\");
    Data data(server.host(), port);
    ASSERT_TRUE(data.Greet());
    for (const std::wstring path : {L"D:\\out\\evil", L"D:\\up\\evil", L"D:\\out\\secret"}) {
        SCOPED_TRACE(Narrow(path));
        const auto reply = data.Announce(path, 4);
        EXPECT_EQ(reply.value_or("").rfind("ERROR,", 0), 0u) << reply.value_or("<closed>");
    }
    // Uses the same connection after three refusals, so a refused file must leave the grant
    // usable.
    EXPECT_EQ(data.Upload(L"D:\\inlink\\ok.txt", "fine"), std::string("0"));
    EXPECT_EQ(ReadFile(disk + "/docs/ok.txt"), "fine");
    ExpectOutsideUntouched();
    EXPECT_FALSE(fs::exists(fs::path(disk).parent_path() / "evil"));
}

}  // namespace
