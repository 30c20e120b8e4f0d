// velk-server against request documents that would cost more than their
// size, through the real program: attributes by the thousand before and
// after a login, declarations, login frames beyond what a login needs,
// large requests of any command but a batch mk, and many large requests at
// once against the server's request budget. The library's own largest
// requests still go through.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "VELK_Cmd.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "server_client.h"

namespace {

namespace fs = std::filesystem;
namespace Type = VELK::CommandType;
using server_test::Commands;
using server_test::IsError;
using server_test::LoginText;
using server_test::Wire;
using velk_test::Narrow;
using velk_test::ServerOptions;
using velk_test::ServerProcess;

// A request whose command element also carries count attributes a0, a1, ...
std::wstring WithAttributes(const std::wstring& request, int count) {
    std::wstring extra;
    for (int i = 0; i < count; ++i) extra += L" a" + std::to_wstring(i) + L"=\"x\"";
    const size_t end = request.find(L"/></request_command>");
    return request.substr(0, end) + extra + request.substr(end);
}

// The request with text just after its XML declaration.
std::wstring AfterXmlDeclaration(const std::wstring& request, const std::wstring& text) {
    const size_t end = request.find(L"?>") + 2;
    return request.substr(0, end) + text + request.substr(end);
}

std::string FrameHeader(int64_t length) {
    std::string header(VELK::kFrameHeaderSize, '\0');
    const std::string digits = std::to_string(length);
    header.replace(0, digits.size(), digits);
    return header;
}

// A folder tree of siblings f0, f1, ... below top, as a batch mk takes it.
std::wstring FolderTree(const std::wstring& top, int siblings, const std::wstring& inner = L"") {
    std::wstring tree = L"<FolderArgument name=\"" + top + L"\">";
    for (int i = 0; i < siblings; ++i)
        tree += L"<Folder name=\"f" + std::to_wstring(i) + L"\"" + inner + L"/>";
    return tree + L"</FolderArgument>";
}

std::wstring BatchMk(const std::wstring& top, const std::wstring& tree) {
    return VELK::BuildCommand(Type::kMk, nullptr,
                              {{L"FileServer", L"127.0.0.1"},
                               {L"source_path", top},
                               {L"batch", L"1"},
                               {L"path", tree}});
}

// The answer to the first command after a login request of this text.
std::wstring AnswerAfterLogin(ServerProcess& server, const std::wstring& login) {
    Commands cmd(server.host(), server.port(), login);
    return cmd.Ask(Type::kListDisk);
}

TEST(HostileRequests, AttributesAndDeclarationsAreRefusedBeforeTheParse) {
    ServerProcess server;
    const std::wstring login = LoginText(server.wuser(), server.wpassword());
    std::wstring manyInTree;
    for (int i = 0; i < 40; ++i) manyInTree += L" a" + std::to_wstring(i) + L"=\"x\"";
    struct Case {
        const char* name;
        std::wstring login;    // empty: the connection logs in as usual
        std::wstring request;  // sent after the login when login is empty
        const wchar_t* refusal;
    };
    const Case cases[] = {
        {"a login of 40 attributes", WithAttributes(login, 40), L"",
         L"not logged in: the request has an XML element of more than 32 attributes"},
        {"a login with a declaration",
         AfterXmlDeclaration(login, L"<!DOCTYPE r [<!ATTLIST command a CDATA \"x\">]>"), L"",
         L"not logged in: the request carries a document type declaration"},
        {"a request of 40 attributes", L"",
         WithAttributes(VELK::BuildCommand(Type::kListDisk, nullptr, {}), 40),
         L"the request has an XML element of more than 32 attributes"},
        // Once the square of the count: 100,000 cost about 12 s of CPU.
        {"a request of 100,000 attributes", L"",
         WithAttributes(VELK::BuildCommand(Type::kMk, nullptr,
                                           {{L"source_path", L"D:\\m"}, {L"batch", L"1"}}),
                        100000),
         L"the request has an XML element of more than 32 attributes"},
        {"a request with entities declared", L"",
         AfterXmlDeclaration(VELK::BuildCommand(Type::kListDisk, nullptr, {}),
                             L"<!DOCTYPE request_command [<!ENTITY e \"xxxxxxxx\">]>"),
         L"the request carries a document type declaration"},
        {"a folder tree of 40 attributes in an element", L"",
         BatchMk(L"D:\\t", FolderTree(L"D:\\t", 3, manyInTree)),
         L"the folder tree has an XML element of more than 32 attributes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring answer;
        if (!c.login.empty()) {
            answer = AnswerAfterLogin(server, c.login);
        } else {
            Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
            ASSERT_TRUE(cmd.wire().SendFrame(c.request));
            answer = cmd.wire().ReceiveFrame(60).value_or(L"<no answer>");
            // The connection goes on.
            EXPECT_FALSE(IsError(cmd.Ask(Type::kListDisk)));
        }
        EXPECT_EQ(answer.find(std::wstring(VELK::kErrorPrefix) + c.refusal), 0u) << Narrow(answer);
    }
    EXPECT_FALSE(fs::exists(server.disk() + "/t"));
    EXPECT_FALSE(fs::exists(server.disk() + "/m"));
}

TEST(HostileRequests, FramesAreBoundedByWhatTheirStageAndKindNeed) {
    ServerProcess server;
    const std::wstring login = LoginText(server.wuser(), server.wpassword());
    // A login padded to 32 KiB: beyond the login limit, closed unanswered
    // by its header.
    {
        const std::wstring padded = VELK::BuildCommand(
            Type::kLogin, nullptr,
            {{L"user", server.wuser()}, {L"pwd", server.wpassword()},
             {L"sessionId", std::wstring(16 * 1024, L's')}});
        Wire wire(server.host(), server.port());
        wire.SendFrame(padded);
        wire.SendFrame(VELK::BuildCommand(Type::kListDisk, nullptr, {}));
        EXPECT_FALSE(wire.ReceiveFrame(10).has_value());
        EXPECT_TRUE(wire.WaitClosed());
    }
    // After a refused login, a request of up to the plain limit is read
    // past, not held, and answered with the refusal.
    {
        Commands refused(server.host(), server.port(), LoginText(server.wuser(), L"wrong"));
        const std::wstring answer =
            refused.Ask(Type::kDir, {{L"source_path", L"D:\\" + std::wstring(50 * 1024, L'p')}});
        EXPECT_EQ(answer.rfind(L"ERROR,login refused", 0), 0u) << Narrow(answer.substr(0, 200));
    }
    // Logged in: only a batch mk may be larger than 256 KiB.
    Commands cmd(server.host(), server.port(), server.wuser(), server.wpassword());
    const std::wstring longPath = L"D:\\" + std::wstring(200 * 1024, L'p');
    struct Case {
        const char* name;
        VELK::CommandPairs pairs;
        int type;
        const wchar_t* refusal;  // null: served
    };
    const Case cases[] = {
        {"dir", {{L"source_path", longPath}}, Type::kDir,
         L"ERROR,a dir request may be at most 256 KiB; only a batch mk may be larger"},
        {"a plain mk", {{L"source_path", longPath}, {L"batch", L"0"}, {L"path", longPath}},
         Type::kMk, L"ERROR,a mk request may be at most 256 KiB"},
        {"rename", {{L"source_path", L"D:\\a"}, {L"new_name", longPath}}, Type::kRename,
         L"ERROR,a rename request may be at most 256 KiB"},
        {"a batch mk of 20,000 folders",
         {{L"source_path", L"D:\\wide"}, {L"batch", L"1"}, {L"path", FolderTree(L"D:\\wide", 20000)}},
         Type::kMk, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring answer = cmd.Ask(c.type, c.pairs);
        if (c.refusal == nullptr) {
            EXPECT_EQ(answer, L"OK");
        } else {
            EXPECT_EQ(answer.rfind(c.refusal, 0), 0u) << Narrow(answer.substr(0, 200));
        }
    }
    EXPECT_TRUE(fs::is_directory(server.disk() + "/wide/f19999"));
}

// What the library sends at its largest: a login with a password of 4,096
// bytes given twice, and the folder tree of an upload of many folders.
TEST(HostileRequests, TheLibrarysLargestRequestsAreServed) {
    ServerProcess server;
    const std::string password(4096, 'k');
    velk_test::AddServerUser(server.usersFile(), "longpass", password);
    const std::wstring wpassword(password.begin(), password.end());
    velk_test::Client client = velk_test::NewClient();
    client->logIn(server.whost(), server.port(), L"", L"session", L"longpass", wpassword);
    const std::wstring disks = client->listdisk(server.whost(), server.port(), L"longpass", wpassword);
    EXPECT_NE(disks.find(L"<listing kind=\"disks\""), std::wstring::npos)
        << velk_test::LastErrorOf(*client);

    // 3,000 folders of long names: a tree of about 700 KiB on the wire.
    velk_test::TempDir local;
    const std::string top = local.sub("tree");
    const std::string name(80, 'n');
    for (int i = 0; i < 3000; ++i) fs::create_directories(top + "/" + name + std::to_string(i));
    int task = 0;
    ASSERT_EQ(client->upLoadFolder(server.whost(), server.port(), L"longpass", wpassword,
                                   velk_test::Wide(top), L"D:\\", task, false, 0),
              0)
        << velk_test::LastErrorOf(*client);
    EXPECT_TRUE(fs::is_directory(server.disk() + "/tree/" + name + "2999"));
}

// One connection holds the whole budget with a 64 MiB request that it
// sends only in part; another large request waits its turn, and is refused
// when the turn does not come in time.
TEST(HostileRequests, LargeRequestsShareTheServersBudget) {
    ServerOptions options;
    options.logLevel = "debug";
    options.extraArguments = {"--request-budget", "64"};
    ServerProcess server(options);
    Commands other(server.host(), server.port(), server.wuser(), server.wpassword());
    ASSERT_FALSE(IsError(other.Ask(Type::kListDisk)));
    // 5,000 folders: about 370 KiB on the wire, a large request.
    const std::wstring request = BatchMk(L"D:\\many", FolderTree(L"D:\\many", 5000));
    const int64_t whole = int64_t{64} << 20;
    size_t holds = 0;
    // A holder that goes away before its frame is whole gives its share back.
    auto hold = [&] {
        auto holder = std::make_unique<Commands>(server.host(), server.port(), server.wuser(),
                                                 server.wpassword());
        EXPECT_FALSE(IsError(holder->Ask(Type::kListDisk)));
        EXPECT_TRUE(holder->wire().SendBytes(FrameHeader(whole) + std::string(1 << 20, 'a')));
        EXPECT_TRUE(server.process().WaitForErrorText(
            "reads a request of " + std::to_string(whole) + " bytes within the request budget",
            20000, ++holds));
        return holder;
    };

    {
        auto holder = hold();
        // The turn does not come within the wait: refused, the frame read past.
        ASSERT_TRUE(other.wire().SendFrame(request));
        const std::wstring refused = other.wire().ReceiveFrame(60).value_or(L"<no answer>");
        EXPECT_EQ(refused.rfind(L"ERROR,the server is reading other large requests (64 MiB of "
                                L"them at once); try again shortly",
                                0),
                  0u)
            << Narrow(refused.substr(0, 200));
        EXPECT_FALSE(fs::exists(server.disk() + "/many"));
        EXPECT_FALSE(IsError(other.Ask(Type::kListDisk)));
    }

    // The turn comes while it waits: served.
    auto holder = hold();
    auto waiting = std::async(std::launch::async, [&] {
        if (!other.wire().SendFrame(request)) return std::wstring(L"<not sent>");
        return other.wire().ReceiveFrame(60).value_or(L"<no answer>");
    });
    holder.reset();
    EXPECT_EQ(waiting.get(), L"OK");
    EXPECT_TRUE(fs::is_directory(server.disk() + "/many/f4999"));
}

}  // namespace
