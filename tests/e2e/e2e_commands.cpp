// The synchronous commands against the real velk-server, directly and
// through each kind of real proxy: one suite, run once per connection mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <ace/INET_Addr.h>

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/ClientInternals.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ConnectionRoutes.h"
#include "fixtures/RouteSuite.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"

namespace {

namespace fs = std::filesystem;
using VELK::CVELK_Cmd;
using velk_test::Client;
using velk_test::Mode;
using velk_test::ModeName;
using velk_test::Narrow;
using velk_test::ProxyRoute;
using velk_test::StartRoute;
using velk_test::Wide;

// The server is started with this pair and the good logins use it; the refused login keeps the
// name and changes only the password, so the password alone decides.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "wonder land";

// The server is started once for the suite, while each test logs in anew through the route its
// parameter names.
class CommandsOverEveryRoute : public velk_test::RouteSuite {
protected:
    // gtest calls this once, before the first test and without a fixture object, so it can reach
    // static members only. The credentials have to be in the options before the server starts.
    static void SetUpTestSuite() {
        velk_test::ServerOptions options;
        options.user = kUser;
        options.password = kPassword;
        StartServer(options);
    }

    void SetUp() override { LogIn({}, L"session-1"); }

    int Port() const { return server_->port(); }
};

const std::wstring kHost = L"127.0.0.1";
const std::wstring kWinUser = L"";
const std::wstring kWinUserPwd = L"";

// The call runs once; the client's last error is read only when the check fails, after the call
// has set it. It needs client_ in scope and suits commands that return 0 on success, not those
// that return text.
#define EXPECT_OK(call) EXPECT_EQ((call), 0) << velk_test::LastErrorOf(*client_)

// The steps build on each other: a.txt becomes b.txt, b.txt is copied to c.txt, and the folder
// copy and the size count on both. Moving one step changes what later ones find.
TEST_P(CommandsOverEveryRoute, ManagesFoldersAndFiles) {
    CVELK_Cmd& c = *client_;

    // This returns the listing itself, so success shows only in GetErrorNumber, read before
    // another command can replace it.
    const std::wstring disks = c.listdisk(kHost, Port(), kWinUser, kWinUserPwd);
    ASSERT_EQ(c.GetErrorNumber(), 0) << Narrow(c.GetLastError1());
    EXPECT_NE(disks.find(L"name=\"D:\""), std::wstring::npos) << Narrow(disks);

    // Plain mk makes a folder with its missing parents.
    EXPECT_OK(c.mk(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs"), false));
    EXPECT_TRUE(fs::is_directory(OnDisk("docs")));
    // The document form makes a whole tree.
    const std::wstring tree = L"<FolderArgument name=\"" + Remote(L"tree") +
                              L"\"><Folder name=\"a\"><Folder name=\"b\"/></Folder>"
                              L"<Folder name=\"c\"/></FolderArgument>";
    EXPECT_OK(c.mk(kHost, Port(), kWinUser, kWinUserPwd, tree, true));
    EXPECT_TRUE(fs::is_directory(OnDisk("tree/a/b")));
    EXPECT_TRUE(fs::is_directory(OnDisk("tree/c")));

    // Written straight to the server's disk, not through the client. The sizes, 5 and 1000 bytes,
    // return in the folder size below.
    velk_test::WriteFile(OnDisk("docs/a.txt"), "hello");
    velk_test::WriteFile(OnDisk("docs/sub/deep.bin"), std::string(1000, 'x'));

    const std::wstring folders = c.dir(kHost, Port(), kWinUser, kWinUserPwd, Remote(L""));
    ASSERT_EQ(c.GetErrorNumber(), 0) << Narrow(c.GetLastError1());
    EXPECT_NE(folders.find(L"name=\"docs\""), std::wstring::npos) << Narrow(folders);
    EXPECT_NE(folders.find(L"name=\"tree\""), std::wstring::npos) << Narrow(folders);
    const std::wstring files = c.listFile(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs"));
    ASSERT_EQ(c.GetErrorNumber(), 0) << Narrow(c.GetLastError1());
    EXPECT_NE(files.find(L"name=\"a.txt\""), std::wstring::npos) << Narrow(files);

    // The old name is a full remote path, the new one a bare name: the file stays in docs.
    EXPECT_OK(c.renameFile(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs\\a.txt"), L"b.txt"));
    EXPECT_FALSE(fs::exists(OnDisk("docs/a.txt")));
    EXPECT_EQ(velk_test::ReadFile(OnDisk("docs/b.txt")), "hello");

    // copy takes the source first; copyFolder the destination first.
    EXPECT_OK(c.copy(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs\\b.txt"),
                     Remote(L"docs\\c.txt")));
    EXPECT_EQ(velk_test::ReadFile(OnDisk("docs/c.txt")), "hello");
    // The contents of docs land directly in copy, so docs/c.txt becomes copy/c.txt and not
    // copy/docs/c.txt.
    EXPECT_OK(c.copyFolder(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"copy"),
                           Remote(L"docs")));
    EXPECT_EQ(velk_test::ReadFile(OnDisk("copy/c.txt")), "hello");
    EXPECT_EQ(fs::file_size(OnDisk("copy/sub/deep.bin")), 1000u);

    std::wstring size;
    EXPECT_OK(c.folderSize(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs"), size));
    // b.txt and c.txt hold 5 bytes each and sub/deep.bin 1000: 5 + 5 + 1000 = 1010. This counts
    // the subfolder too, and has to come before c.txt is deleted.
    EXPECT_NE(size.find(L"1010"), std::wstring::npos) << Narrow(size);

    EXPECT_OK(c.delFile(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs\\c.txt")));
    EXPECT_FALSE(fs::exists(OnDisk("docs/c.txt")));
    EXPECT_OK(c.renameFolder(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"copy"), L"copy2"));
    EXPECT_TRUE(fs::is_directory(OnDisk("copy2/sub")));
    // The folder still holds files and a subfolder here, so rm has to remove a whole tree.
    EXPECT_OK(c.rm(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"copy2")));
    EXPECT_FALSE(fs::exists(OnDisk("copy2")));

    // A refusal: the server's reason and -1.
    EXPECT_EQ(c.delFile(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"docs\\missing.txt")), -1);
    EXPECT_EQ(c.GetErrorNumber(), -1);
    EXPECT_NE(c.GetLastError1(), L"");
    std::wstring refused;
    EXPECT_EQ(c.folderSize(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"nothing"), refused), -1);
    // On failure the size argument carries the error text instead; rfind from position 0 tests for
    // a prefix.
    EXPECT_EQ(refused.rfind(L"ERROR,", 0), 0u) << Narrow(refused);

    // Every command went over the one logged-in connection, made to the
    // proxy when the mode names one.
    const VELK::CCmdChannel& channel = VELK::ClientInternals::Channel(c);
    // Fatal on failure, because begin() is dereferenced next.
    ASSERT_EQ(channel.servers.size(), 1u);
    ACE_INET_Addr peer;
    ASSERT_EQ(channel.servers.begin()->second->stream.get_remote_addr(peer), 0);
    // The socket's own peer tells the route: through a proxy it is the proxy's port, otherwise the
    // server's.
    EXPECT_EQ(peer.get_port_number(), route_.proxy ? route_.proxy->port() : server_->port());
}

// The return of logIn is not looked at: the refusal has to surface in the commands that follow. A
// separate client keeps the fixture's login out of it.
TEST_P(CommandsOverEveryRoute, RefusedLoginShowsInTheAnswers) {
    Client other = velk_test::NewClient();
    other->logIn(L"127.0.0.1", Port(), route_.setting, L"", Wide(kUser), L"wrong password");
    EXPECT_EQ(other->listdisk(kHost, Port(), kWinUser, kWinUserPwd), L"");
    EXPECT_EQ(other->GetErrorNumber(), -1);
    EXPECT_NE(other->GetLastError1(), L"");
    EXPECT_EQ(other->mk(kHost, Port(), kWinUser, kWinUserPwd, Remote(L"never"), false), -1);
    EXPECT_EQ(other->GetErrorNumber(), -1);
    // Looks at the disk itself, so an error reported after the folder was made would still fail
    // the test.
    EXPECT_FALSE(fs::exists(OnDisk("never")));
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandsOverEveryRoute, testing::ValuesIn(velk_test::kEveryRoute),
                         ModeName);

// Wrong proxy credentials fail the connection with the proxy's refusal.
class RefusedProxyCredentials : public ::testing::TestWithParam<Mode> {};

TEST_P(RefusedProxyCredentials, FailTheConnection) {
    // Declared before the client, so it is destroyed after it and the route outlasts the client's
    // use of it.
    ProxyRoute route = StartRoute(GetParam().route, true);
    Client client = velk_test::NewClient();
    // The server is never reached: any port will do.
    client->logIn(L"127.0.0.1", 1, route.setting, L"", Wide(kUser), Wide(kPassword));
    EXPECT_EQ(client->listdisk(kHost, velk_test::PickFreePort(), kWinUser, kWinUserPwd), L"");
    // Only the prefix is compared, as the text after the comma may differ between proxies. It
    // places the failure at the proxy, not at the server behind it.
    EXPECT_EQ(client->GetLastError1().rfind(L"连接代理服务器失败, ", 0), 0u)
        << Narrow(client->GetLastError1());
    // A connection that failed must leave no entry behind among the channel's servers.
    EXPECT_TRUE(VELK::ClientInternals::Channel(*client).servers.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedProxyCredentials,
                         testing::ValuesIn(velk_test::kAuthenticatedRoutes), ModeName);

}  // namespace
