// Folder upload and download against a scripted server: the requests they
// send, how they read the answers, and the structure documents of a server
// that tries to make the client write outside its target folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/ClientInternals.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/TaskPolling.h"
#include "fixtures/TempDir.h"
#include "fixtures/WideText.h"
#include "peer/RequestText.h"
#include "platform/CharacterSets.h"
#include "protocol/DataProtocol.h"
#include "transfer/VELK_DTP.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNode.h"

namespace {

namespace fs = std::filesystem;
using VELK::CLSS;
using VELK::CVELK_Cmd;
using velk_test::Client;
using velk_test::PathRequest;
using velk_test::PeerConnection;
using velk_test::PeerScript;
using velk_test::ScriptedPeer;
using velk_test::TempDir;
using velk_test::Wide;
using velk_test::WriteFile;

Client NewClient() { return velk_test::NewClient({.commandSeconds = 2, .dataSeconds = 2}); }

const std::wstring kServer = L"127.0.0.1";
const std::wstring kWinUser = L"wu";
const std::wstring kWinUserPwd = L"wp";
const std::wstring kRefused = L"downLoadFolder function refused the remote directory structure: ";

std::wstring N(int n) { return std::to_wstring(n); }

int32_t ErrorCodeOf(const CLSS* record) { return velk_test::Load(record->errorCode); }

// Waits, bounded, for a task that runs without being waited for to end.
bool WaitForEnd(const CLSS* record) {
    return velk_test::WaitFor([record] { return ErrorCodeOf(record) != 0; }, 1000,
                              std::chrono::milliseconds(10));
}

// Every entry below root, as relative paths.
std::set<std::string> TreeOf(const std::string& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(entry.path(), root).string());
    return entries;
}

// The folders only: files may arrive meanwhile, from a task that runs.
std::set<std::string> FoldersOf(const std::string& root) {
    std::set<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::error_code error;
        if (entry.is_directory(error)) folders.insert(fs::relative(entry.path(), root).string());
    }
    return folders;
}

// The command connection: the login, then each request with its answer.
struct Exchange {
    std::wstring request;  // empty: not compared
    std::wstring answer;
};
PeerScript CommandScript(std::vector<Exchange> exchanges) {
    return [exchanges](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), velk_test::DefaultLogin(kWinUser, kWinUserPwd));
        for (const Exchange& e : exchanges) {
            const std::wstring request = c.ReadFrame();
            if (!e.request.empty()) {
                EXPECT_EQ(request, e.request);
            }
            c.WriteFrame(e.answer);
        }
    };
}

// A data connection that greets and then refuses.
PeerScript RefuseGreeting() {
    return [](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), VELK::kDataGreeting);
        c.WriteFrame(L"NO");
        c.WaitForClose(5000);
    };
}

// A data connection that accepts, records the first file's two frames and
// resets.
PeerScript FirstFileThenReset(std::wstring* path, std::wstring* direction) {
    return [path, direction](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), VELK::kDataGreeting);
        c.WriteFrame(VELK::kGreetingAccepted);
        *path = c.ReadFrame();
        *direction = c.ReadFrame();
        c.Reset();
    };
}

// A data connection that accepts and then only waits for the client to
// close (a task with nothing left to move).
PeerScript AcceptThenWaitForClose() {
    return [](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), VELK::kDataGreeting);
        c.WriteFrame(VELK::kGreetingAccepted);
        EXPECT_TRUE(c.WaitForClose(5000));
    };
}

// ---------------------------------------------------------------- download

// target lies three levels down, so that "..\..\..\.." from target\data
// would reach the temporary folder itself.
class FolderDownload : public ::testing::Test {
protected:
    void SetUp() override {
        target = temp.sub("a/b/target");
        fs::create_directories(target);
    }
    int Download(uint16_t port, const std::wstring& remote = L"D:\\data", bool noWait = false,
                 long finished = 0) {
        return client->downLoadFolder(kServer, port, kWinUser, kWinUserPwd, remote, Wide(target), task,
                                      noWait, finished);
    }

    TempDir temp;
    std::string target;
    Client client = NewClient();
    int task = -7;
};

std::wstring Document(uint16_t port, const std::wstring& entries,
                      const std::wstring& rootPath = L"D:\\data") {
    return L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Folder type=\"0\" path=\"" + rootPath +
           L"\" port=\"" + N(port) + L"\" total_size=\"3\">" + entries + L"</Folder>";
}

TEST_F(FolderDownload, MaliciousStructureDocumentsCreateNothing) {
    const std::wstring absolute = Wide(temp.path()) + L"/escaped-absolute";
    // Each document starts with good folders, so a command that made
    // folders before it had read the whole document would leave them.
    const std::wstring good =
        L"<E type=\"0\" path=\"D:\\data\\good\" name=\"good\"/>"
        L"<E type=\"0\" path=\"D:\\data\\sub\" name=\"sub\">"
        L"<E type=\"1\" path=\"D:\\data\\sub\\f.txt\" name=\"f.txt\"/></E>";
    const struct {
        const char* name;
        std::wstring entries;
        std::wstring rootPath;
        std::wstring reasonPart;
    } cases[] = {
        {"dot-dot in a file path",
         L"<E type=\"1\" path=\"D:\\data\\..\\..\\..\\..\\escaped\" name=\"escaped\"/>",
         L"D:\\data", L"would lead outside"},
        {"dot-dot in a leaf folder", L"<E type=\"0\" path=\"D:\\data\\..\\..\\..\\..\\escaped\"/>",
         L"D:\\data", L"would lead outside"},
        {"slashes that separate locally",
         L"<E type=\"1\" path=\"D:\\data\\x/../../../../../escaped\"/>", L"D:\\data",
         L"would lead outside"},
        {"absolute path after the cut",
         L"<E type=\"1\" path=\"D:\\data\\" + absolute + L"\" name=\"escaped-absolute\"/>",
         L"D:\\data", L"would lead outside"},
        {"name with separators",
         L"<E type=\"1\" path=\"D:\\data\\f\" name=\"..\\..\\..\\..\\escaped\"/>", L"D:\\data",
         L"not a plain name"},
        {"path outside the requested folder", L"<E type=\"1\" path=\"D:\\escaped\"/>", L"D:\\data",
         L"does not lie in"},
        {"sibling with the folder's name as prefix", L"<E type=\"0\" path=\"D:\\database\"/>",
         L"D:\\data", L"does not lie in"},
        {"root for another folder", L"<E type=\"1\" path=\"D:\\data\\f\"/>", L"D:\\",
         L"not for the requested folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A task started by mistake would dial this peer.
        ScriptedPeer trap({});
        const std::wstring answer = Document(trap.port(), good + c.entries, c.rootPath);
        auto peer = std::make_unique<ScriptedPeer>(std::vector<PeerScript>{
            CommandScript({{PathRequest(18, kServer, L"D:\\data"), answer}})});
        task = -7;
        EXPECT_EQ(Download(peer->port()), -1);
        EXPECT_EQ(client->GetErrorNumber(), -1);
        const std::wstring text = client->GetLastError1();
        EXPECT_EQ(text.rfind(kRefused, 0), 0u) << RADOZEZ::WideToUtf8(text);
        EXPECT_NE(text.find(c.reasonPart), std::wstring::npos) << RADOZEZ::WideToUtf8(text);
        EXPECT_EQ(task, -7);
        EXPECT_TRUE(peer->Wait());
        peer.reset();
        EXPECT_EQ(trap.accepted(), 0);
        // The target folder is made before the request; nothing else is.
        EXPECT_EQ(TreeOf(temp.path()), (std::set<std::string>{"a", "a/b", "a/b/target"}));
        EXPECT_FALSE(fs::exists(RADOZEZ::WideToUtf8(absolute)));
        // The next case gets a fresh connection.
        VELK::ClientInternals::Channel(*client).DropServer(L"");
    }
}

TEST_F(FolderDownload, CreatesTheTreeAndFetchesTheUnfinishedEntries) {
    std::wstring path, direction;
    ScriptedPeer data({FirstFileThenReset(&path, &direction)});
    // Leaf folders D:\data\a\b and D:\data\c; files in document order.
    const std::wstring entries =
        L"<E type=\"0\" path=\"D:\\data\\a\"><E type=\"0\" path=\"D:\\data\\a\\b\">"
        L"<E type=\"1\" path=\"D:\\data\\a\\b\\one\"/><E type=\"1\" path=\"D:\\data\\a\\b\\two\"/>"
        L"</E></E><E type=\"0\" path=\"D:\\data\\c\"/>"
        L"<E type=\"1\" path=\"D:\\data\\three\" IsFinished=\"1\"/>";
    ScriptedPeer command(
        {CommandScript({{PathRequest(18, kServer, L"D:\\data"), Document(data.port(), entries)}})});
    ASSERT_EQ(Download(command.port(), L"D:\\data", true, 1), 0)
        << RADOZEZ::WideToUtf8(client->GetLastError1());
    EXPECT_GE(task, 1);
    EXPECT_EQ(client->GetDataPort(), data.port());
    // The folders are made before the task starts; its files come after.
    EXPECT_EQ(FoldersOf(target), (std::set<std::string>{"data", "data/a", "data/a/b", "data/c"}));
    const CLSS* record = client->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(WaitForEnd(record));
    EXPECT_TRUE(data.Wait());
    // The first file counts as done; the server's own mark on the third is
    // not taken.
    EXPECT_EQ(path, L"D:\\data\\a\\b\\two");
    EXPECT_EQ(direction, L"1");
    EXPECT_EQ(record->localRoot, Wide(target));
    EXPECT_EQ(record->remoteRoot, L"D:\\data");
}

TEST_F(FolderDownload, WaitingReportsTheTasksErrorText) {
    ScriptedPeer data({RefuseGreeting()});
    ScriptedPeer command(
        {CommandScript({{L"", Document(data.port(), L"<E type=\"1\" path=\"D:\\data\\f\"/>")}})});
    EXPECT_EQ(Download(command.port()), -1);
    EXPECT_EQ(client->GetErrorNumber(), -1);
    const CLSS* record = client->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(client->GetLastError1(), record->errorText);
    EXPECT_NE(client->GetLastError1().find(L"step:5"), std::wstring::npos);
    EXPECT_TRUE(data.Wait());
}

TEST_F(FolderDownload, EmptyTreeEndsWithoutAnError) {
    ScriptedPeer data({AcceptThenWaitForClose()});
    ScriptedPeer command({CommandScript({{L"", Document(data.port(), L"")}})});
    EXPECT_EQ(Download(command.port()), 0) << RADOZEZ::WideToUtf8(client->GetLastError1());
    EXPECT_EQ(client->GetErrorNumber(), 0);
    EXPECT_EQ(ErrorCodeOf(client->GetLoadState(task)), 1);
    EXPECT_EQ(TreeOf(target), (std::set<std::string>{"data"}));
    EXPECT_TRUE(data.Wait());
}

TEST_F(FolderDownload, AnswersThatGiveNoTask) {
    const std::wstring notXml =
        L"downLoadFolder function in XML format to get a remote directory structure, but get "
        L"the wrong format XML data.";
    const std::wstring noPort =
        L"downLoadFolder function to get to a remote communication port is invalid.";
    const struct {
        const char* name;
        std::wstring answer;
        std::wstring text;
        int number;
        std::set<std::string> made;  // below target
    } cases[] = {
        {"refusal", L"ERROR,no such folder", L"no such folder", -1, {}},
        {"not XML", L"<Folder", notXml, 22, {}},
        // The folders are made before the port is read.
        {"no port",
         L"<R path=\"D:\\data\"><E type=\"0\" path=\"D:\\data\\x\"/></R>",
         noPort,
         -1,
         {"data", "data/x"}},
        {"port 0", L"<R path=\"D:\\data\" port=\"0\"/>", noPort, -1, {}},
        {"port 65536", L"<R path=\"D:\\data\" port=\"65536\"/>", noPort, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        ScriptedPeer command({CommandScript({{PathRequest(18, kServer, L"D:\\data"), c.answer}})});
        task = -7;
        EXPECT_EQ(Download(command.port()), -1);
        EXPECT_EQ(client->GetLastError1(), c.text);
        EXPECT_EQ(client->GetErrorNumber(), c.number);
        EXPECT_EQ(task, -7);
        EXPECT_TRUE(command.Wait());
        EXPECT_EQ(TreeOf(target), c.made);
        VELK::ClientInternals::Channel(*client).DropServer(L"");
    }
}

TEST_F(FolderDownload, InvalidArgumentsSendNothing) {
    ScriptedPeer command({});
    const std::wstring invalid = L"downLoadFolder function detects an invalid parameter.";
    const struct {
        std::wstring server;
        int port;
        std::wstring remote;
        std::wstring local;
    } cases[] = {
        {L"", command.port(), L"D:\\data", Wide(target)},
        {kServer, 0, L"D:\\data", Wide(target)},
        {kServer, command.port(), L"", Wide(target)},
        {kServer, command.port(), L"D:\\data", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client->downLoadFolder(c.server, c.port, kWinUser, kWinUserPwd, c.remote, c.local,
                                         task, false, 0),
                  -1);
        EXPECT_EQ(client->GetLastError1(), invalid);
        EXPECT_EQ(client->GetErrorNumber(), 22);
        EXPECT_EQ(task, -7);
    }
    EXPECT_EQ(command.accepted(), 0);
}

// ------------------------------------------------------------------ upload

class FolderUpload : public ::testing::Test {
protected:
    void SetUp() override {
        top = temp.sub("photos");
        WriteFile(top + "/sub/only.txt", "abc");
        fs::create_directories(top + "/empty");
        // Neither a file nor a folder: never sent.
        ::mkfifo((top + "/pipe").c_str(), 0600);
    }
    int Upload(uint16_t port, const std::wstring& local, bool noWait, long finished = 0) {
        return client->upLoadFolder(kServer, port, kWinUser, kWinUserPwd, local, L"E:\\backup",
                                    task, noWait, finished);
    }

    TempDir temp;
    std::string top;
    Client client = NewClient();
    int task = -7;
};

const std::wstring kPortRequest = PathRequest(19, kServer, L"E:\\backup");

// The mk request: its source_path and the tree document it carries.
struct MkSeen {
    std::wstring sourcePath, batch, rootName;
    std::set<std::wstring> folders;
};
// The port request and the mk of the tree come before either is answered
// (in one write); oneByOne: the client's second try, which waits for each.
PeerScript UploadCommands(uint16_t dataPort, MkSeen* seen, std::wstring mkAnswer = L"OK",
                          bool oneByOne = false) {
    return [=](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), velk_test::DefaultLogin(kWinUser, kWinUserPwd));
        EXPECT_EQ(c.ReadFrame(), kPortRequest);
        if (oneByOne) c.WriteFrame(N(dataPort));
        RADOZEZ::UQXmlDocument request;
        ASSERT_EQ(request.Parse(c.ReadFrame()), 0);
        const RADOZEZ::UQXmlNode command = request.GetRoot().GetChild(0);
        EXPECT_EQ(command.GetAttribute(L"cmdType"), L"4");
        seen->sourcePath = command.GetAttribute(L"source_path");
        seen->batch = command.GetAttribute(L"batch");
        RADOZEZ::UQXmlDocument tree;
        ASSERT_EQ(tree.Parse(command.GetAttribute(L"path")), 0);
        seen->rootName = tree.GetRoot().GetAttribute(L"name");
        for (int i = 0; i < tree.GetRoot().GetChildCount(); ++i)
            seen->folders.insert(tree.GetRoot().GetChild(i).GetAttribute(L"name"));
        if (!oneByOne) c.WriteFrame(N(dataPort));
        c.WriteFrame(mkAnswer);
    };
}

// A connection that goes after the port request and mk, before their
// answers: the client logs in again and asks once more, one at a time.
TEST_F(FolderUpload, APortRequestAndMkLostWithTheirConnectionAreAskedAgain) {
    ScriptedPeer data({AcceptThenWaitForClose()});
    MkSeen seen;
    ScriptedPeer command({[](PeerConnection& c) {
                              EXPECT_EQ(c.ReadFrame(), velk_test::DefaultLogin(kWinUser, kWinUserPwd));
                              EXPECT_EQ(c.ReadFrame(), kPortRequest);
                              c.ReadFrame();  // the mk
                          },
                          UploadCommands(data.port(), &seen, L"OK", true)});
    EXPECT_EQ(Upload(command.port(), Wide(top), false, 1), 0) << RADOZEZ::WideToUtf8(client->GetLastError1());
    EXPECT_TRUE(command.Wait());
    EXPECT_EQ(command.accepted(), 2);
    EXPECT_EQ(seen.rootName, L"E:\\backup\\photos");
    EXPECT_TRUE(data.Wait());
}

TEST_F(FolderUpload, SendsTheTreeThenEveryUnfinishedFile) {
    for (const bool asDot : {false, true}) {
        SCOPED_TRACE(asDot ? "as ." : "as a path with a trailing separator");
        std::wstring path, direction;
        ScriptedPeer data({FirstFileThenReset(&path, &direction)});
        MkSeen seen;
        ScriptedPeer command({UploadCommands(data.port(), &seen)});
        const fs::path before = fs::current_path();
        if (asDot) fs::current_path(top);
        const int result = Upload(command.port(), asDot ? L"." : Wide(top) + L"/", true);
        fs::current_path(before);
        ASSERT_EQ(result, 0) << RADOZEZ::WideToUtf8(client->GetLastError1());
        EXPECT_GE(task, 1);
        EXPECT_EQ(client->GetDataPort(), data.port());
        EXPECT_TRUE(command.Wait());
        // The tree arrives as the remote folder and the local folder's name.
        EXPECT_EQ(seen.rootName, L"E:\\backup\\photos");
        EXPECT_EQ(seen.sourcePath, L"E:\\backup");
        EXPECT_EQ(seen.batch, L"1");
        EXPECT_EQ(seen.folders, (std::set<std::wstring>{L"empty", L"sub"}));
        const CLSS* record = client->GetLoadState(task);
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(WaitForEnd(record));
        EXPECT_TRUE(data.Wait());
        EXPECT_EQ(path, L"E:\\backup\\photos\\sub\\only.txt");
        EXPECT_EQ(direction, L"0");
        EXPECT_EQ(record->localRoot, Wide(fs::canonical(top).string()));
        VELK::ClientInternals::Channel(*client).DropServer(L"");
    }
}

TEST_F(FolderUpload, FinishedEntriesAreNotSentAgain) {
    ScriptedPeer data({AcceptThenWaitForClose()});
    MkSeen seen;
    ScriptedPeer command({UploadCommands(data.port(), &seen)});
    EXPECT_EQ(Upload(command.port(), Wide(top), false, 1), 0)
        << RADOZEZ::WideToUtf8(client->GetLastError1());
    EXPECT_EQ(client->GetErrorNumber(), 0);
    const CLSS* record = client->GetLoadState(task);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->errorCode, 1);
    EXPECT_EQ(record->finishedCount, 1);
    EXPECT_EQ(record->totalSize, 3);
    EXPECT_TRUE(data.Wait());
}

TEST_F(FolderUpload, WaitingReportsTheTasksErrorText) {
    ScriptedPeer data({RefuseGreeting()});
    MkSeen seen;
    ScriptedPeer command({UploadCommands(data.port(), &seen)});
    EXPECT_EQ(Upload(command.port(), Wide(top), false), -1);
    EXPECT_EQ(client->GetErrorNumber(), -1);
    EXPECT_NE(client->GetLastError1().find(L"step:5"), std::wstring::npos);
    EXPECT_GE(task, 1);
    EXPECT_TRUE(data.Wait());
}

TEST_F(FolderUpload, FailuresBeforeTheTask) {
    const std::wstring noPort =
        L"upLoadFoder function to get to a remote communication port is invalid.";
    const std::string missing = temp.sub("missing");
    const std::string badNames = temp.sub("bad");
    WriteFile(badNames + "/ok.txt", "x");
    WriteFile(badNames + "/ctl\x01.txt", "x");
    struct Case {
        const char* name;
        std::string local;
        std::vector<Exchange> exchanges;  // after the login
        std::wstring text;                // empty: only textPart is checked
        std::wstring textPart;
        int number;
    };
    // The port request and mk go in one write (the mk's answer follows the
    // port's), so the walk that makes mk's tree comes before both: a
    // folder that cannot be walked asks the server nothing.
    const Case cases[] = {
        {"refused port request", top, {{kPortRequest, L"ERROR,no room"}, {L"", L"OK"}}, L"no room", L"", 22},
        {"refusal without reason", top, {{kPortRequest, L"ERROR,"}, {L"", L"OK"}}, L"", L"", 22},
        {"port 0", top, {{kPortRequest, L"0"}, {L"", L"OK"}}, noPort, L"", -1},
        {"no digits", top, {{kPortRequest, L"port"}, {L"", L"OK"}}, noPort, L"", -1},
        {"missing local folder", missing, {}, Wide(std::strerror(ENOENT)), L"", ENOENT},
        {"name that cannot travel", badNames, {}, L"", L"ctl\\x01.txt", EILSEQ},
        // mk's own error state stands.
        {"mk refused",
         top,
         {{kPortRequest, L"9"}, {L"", L"ERROR,read-only disk"}},
         L"read-only disk",
         L"",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool asks = !c.exchanges.empty();
        ScriptedPeer command(asks ? std::vector<PeerScript>{CommandScript(c.exchanges)} : std::vector<PeerScript>{});
        task = -7;
        EXPECT_EQ(Upload(command.port(), Wide(c.local), false), -1);
        if (c.textPart.empty()) {
            EXPECT_EQ(client->GetLastError1(), c.text);
        } else {
            EXPECT_NE(client->GetLastError1().find(c.textPart), std::wstring::npos)
                << RADOZEZ::WideToUtf8(client->GetLastError1());
        }
        EXPECT_EQ(client->GetErrorNumber(), c.number);
        EXPECT_EQ(task, -7);
        EXPECT_TRUE(command.Wait());
        EXPECT_EQ(command.accepted(), asks ? 1 : 0);
        VELK::ClientInternals::Channel(*client).DropServer(L"");
    }
}

TEST_F(FolderUpload, InvalidArgumentsSendNothing) {
    ScriptedPeer command({});
    const struct {
        std::wstring server;
        int port;
        std::wstring local;
        std::wstring remote;
    } cases[] = {
        {L"", command.port(), Wide(top), L"E:\\b"}, {kServer, 0, Wide(top), L"E:\\b"},
        {kServer, -1, Wide(top), L"E:\\b"},         {kServer, command.port(), L"", L"E:\\b"},
        {kServer, command.port(), Wide(top), L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client->upLoadFolder(c.server, c.port, kWinUser, kWinUserPwd, c.local, c.remote,
                                       task, false, 0),
                  -1);
        EXPECT_EQ(client->GetLastError1(), L"upLoadFolder function detects an invalid parameter.");
        EXPECT_EQ(client->GetErrorNumber(), 22);
        EXPECT_EQ(task, -7);
    }
    EXPECT_EQ(command.accepted(), 0);
}

TEST_F(FolderUpload, FailedExchangeReportsTheChannel) {
    // Nobody listens on the port any more.
    uint16_t closedPort = 0;
    {
        ScriptedPeer gone({});
        closedPort = gone.port();
    }
    EXPECT_EQ(Upload(closedPort, Wide(top), false), -1);
    VELK::CCmdChannel& channel = VELK::ClientInternals::Channel(*client);
    EXPECT_EQ(client->GetLastError1(), channel.errorText);
    EXPECT_EQ(client->GetErrorNumber(), channel.errorNumber);
    EXPECT_NE(client->GetErrorNumber(), 0);
    EXPECT_EQ(task, -7);
}

// ---------------------------------------------------------- downLoadFolderEx

TEST(DownLoadFolderEx, OneTaskPerFileInDocumentOrder) {
    TempDir temp;
    Client client = NewClient();
    std::vector<PeerScript> scripts(3, RefuseGreeting());
    ScriptedPeer data(scripts);
    // Its tasks dial the address of the channel's last connection, which a
    // structure request would have made.
    VELK::ClientInternals::Channel(*client).connectedAddress = kServer;
    RADOZEZ::UQXmlDocument doc;
    ASSERT_EQ(
        doc.Parse(L"<E type=\"0\" name=\"top\"><E type=\"1\" name=\"a\" path=\"D:\\top\\a\"/>"
                  L"<E type=\"0\" name=\"s\"><E type=\"1\" name=\"b\" path=\"D:\\top\\s\\b\"/>"
                  L"</E><E type=\"1\" name=\"c\" path=\"D:\\top\\c\"/></E>"),
        0);
    RADOZEZ::UQXmlNode root = doc.GetRoot();
    std::list<long> tasks;
    EXPECT_EQ(
        VELK::ClientInternals::DownLoadFolderEx(*client, kServer, data.port(), kWinUser,
                                                kWinUserPwd, temp.wpath(), root, tasks, false),
        0);
    ASSERT_EQ(tasks.size(), 3u);
    std::vector<std::wstring> remote, local;
    for (const long t : tasks) {
        const CLSS* record = client->GetLoadState(t);
        ASSERT_NE(record, nullptr);
        remote.push_back(record->remotePath);
        local.push_back(record->localPath);
        EXPECT_FALSE(record->isFolder);
    }
    EXPECT_EQ(remote, (std::vector<std::wstring>{L"D:\\top\\a", L"D:\\top\\s\\b", L"D:\\top\\c"}));
    EXPECT_EQ(local,
              (std::vector<std::wstring>{temp.wpath() + L"/top/a", temp.wpath() + L"/top/s/b",
                                         temp.wpath() + L"/top/c"}));
    EXPECT_EQ(TreeOf(temp.path()), (std::set<std::string>{"top", "top/s"}));
    EXPECT_TRUE(data.Wait());
}

TEST(DownLoadFolderEx, RefusesBeforeMakingAnything) {
    const wchar_t* documents[] = {
        L"<E type=\"1\" name=\"f\" path=\"D:\\f\"/>",
        L"<E type=\"0\" name=\"..\"/>",
        L"<E type=\"0\" name=\"top\"><E type=\"0\" name=\"s\">"
        L"<E type=\"1\" name=\"..\\..\\..\\x\" path=\"D:\\x\"/></E></E>",
        L"<E type=\"0\" name=\"top\"><E type=\"1\" name=\"ok\" path=\"D:\\ok\"/>"
        L"<E type=\"7\" name=\"odd\"/></E>",
    };
    for (const wchar_t* text : documents) {
        TempDir temp;
        Client client = NewClient();
        RADOZEZ::UQXmlDocument doc;
        ASSERT_EQ(doc.Parse(text), 0);
        RADOZEZ::UQXmlNode root = doc.GetRoot();
        std::list<long> tasks;
        errno = 0;
        EXPECT_EQ(VELK::ClientInternals::DownLoadFolderEx(
                      *client, kServer, 9, kWinUser, kWinUserPwd, temp.wpath(), root, tasks, true),
                  -1);
        EXPECT_EQ(errno, 22);
        EXPECT_TRUE(tasks.empty());
        EXPECT_TRUE(TreeOf(temp.path()).empty());
    }
}

}  // namespace
