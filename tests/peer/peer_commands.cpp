// The synchronous commands of the client object against a scripted server:
// the request each one sends, how each reads the answer, the argument
// checks, and the copy of a failed exchange into the error state.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/ClientInternals.h"
#include "fixtures/ClientHandle.h"
#include "fixtures/FreePort.h"
#include "fixtures/ScriptedPeer.h"
#include "peer/RequestText.h"

namespace {

using velk_test::Client;
using velk_test::PathRequest;
using velk_test::PeerConnection;
using velk_test::PickFreePort;
using velk_test::RequestText;
using velk_test::ScriptedPeer;
using velk_test::XmlEscaped;
using VELK::CVELK_Cmd;

// One second is the time-out that the slow-answer test at the end must exceed with its 1500 ms
// pause. Raising it here means raising that pause as well, or the test stops proving anything.
Client NewClient() { return velk_test::NewClient({.commandSeconds = 1}); }

const std::wstring kServer = L"127.0.0.1";
const std::wstring kWinUser = L"wu";
const std::wstring kWinUserPwd = L"wp";

// What a call gave back: the int result (text members: 0 when the error
// number stayed 0, else -1) and the text (the returned listing, or the
// answer argument of folderSize).
struct Outcome {
    int result = 0;
    std::wstring text;
};
using Call = std::function<Outcome(CVELK_Cmd&, const std::wstring& server, int port)>;

// The listing call is an argument, so it has finished before this body reads the error number.
// That order lets the number describe the call just made rather than the one before it.
Outcome TextResult(CVELK_Cmd& c, std::wstring text) {
    return {c.GetErrorNumber() == 0 ? 0 : -1, std::move(text)};
}

// Every command member, called with the leading quadruple given and its own
// further arguments.
Call ListDisk() {
    return [](CVELK_Cmd& c, const std::wstring& s, int p) {
        return TextResult(c, c.listdisk(s, p, kWinUser, kWinUserPwd));
    };
}
Call Dir(std::wstring path) {
    return [path](CVELK_Cmd& c, const std::wstring& s, int p) {
        return TextResult(c, c.dir(s, p, kWinUser, kWinUserPwd, path));
    };
}
Call ListFile(std::wstring path) {
    return [path](CVELK_Cmd& c, const std::wstring& s, int p) {
        return TextResult(c, c.listFile(s, p, kWinUser, kWinUserPwd, path));
    };
}
Call FolderSize(std::wstring path) {
    return [path](CVELK_Cmd& c, const std::wstring& s, int p) {
        Outcome o;
        o.text = L"stale";
        o.result = c.folderSize(s, p, kWinUser, kWinUserPwd, path, o.text);
        return o;
    };
}
Call FileHash(std::wstring path, std::wstring algorithm, int64_t offset = 0, int64_t length = -1) {
    return [path, algorithm, offset, length](CVELK_Cmd& c, const std::wstring& s, int p) {
        Outcome o;
        o.text = L"stale";
        o.result = c.fileHash(s, p, kWinUser, kWinUserPwd, path, algorithm, offset, length, o.text);
        return o;
    };
}
std::wstring HashRequest(const std::wstring& rest) {
    return RequestText(L"cmdType=\"23\" FileServer=\"127.0.0.1\" source_path=\"D:\\a.bin\" " + rest);
}
Call ListTree(std::wstring path, std::wstring after) {
    return [path, after](CVELK_Cmd& c, const std::wstring& s, int p) {
        Outcome o;
        o.text = L"stale";
        o.result = c.listTree(s, p, kWinUser, kWinUserPwd, path, after, o.text);
        return o;
    };
}
Call Mk(std::wstring path, bool batch) {
    return [path, batch](CVELK_Cmd& c, const std::wstring& s, int p) {
        return Outcome{c.mk(s, p, kWinUser, kWinUserPwd, path, batch), L""};
    };
}
using TwoTexts = int (CVELK_Cmd::*)(const std::wstring&, int, const std::wstring&,
                                    const std::wstring&, const std::wstring&, const std::wstring&);
using OneText = int (CVELK_Cmd::*)(const std::wstring&, int, const std::wstring&,
                                   const std::wstring&, const std::wstring&);
Call Member(OneText member, std::wstring a) {
    return [member, a](CVELK_Cmd& c, const std::wstring& s, int p) {
        return Outcome{(c.*member)(s, p, kWinUser, kWinUserPwd, a), L""};
    };
}
Call Member(TwoTexts member, std::wstring a, std::wstring b) {
    return [member, a, b](CVELK_Cmd& c, const std::wstring& s, int p) {
        return Outcome{(c.*member)(s, p, kWinUser, kWinUserPwd, a, b), L""};
    };
}

const std::wstring kTree = L"<FolderArgument name=\"D:\\up\\photos\"><Folder name=\"a\"/></FolderArgument>";
const std::wstring kTreeWithoutName = L"<FolderArgument><Folder name=\"a\"/></FolderArgument>";

std::wstring MkRequest(const std::wstring& parent, const wchar_t* batch, const std::wstring& path) {
    return RequestText(L"cmdType=\"4\" FileServer=\"127.0.0.1\" source_path=\"" + XmlEscaped(parent) +
                       L"\" batch=\"" + batch + L"\" path=\"" + XmlEscaped(path) + L"\"");
}
// The second attribute's name depends on the command: new_name for type 15, to for types 20 and
// 22. Both rename members share type 15, so their requests are identical.
std::wstring TwoPathRequest(int cmdType, const wchar_t* secondName, const std::wstring& source,
                            const std::wstring& second) {
    return RequestText(L"cmdType=\"" + std::to_wstring(cmdType) +
                       L"\" FileServer=\"127.0.0.1\" source_path=\"" + XmlEscaped(source) + L"\" " +
                       secondName + L"=\"" + XmlEscaped(second) + L"\"");
}

struct CommandCase {
    const char* name;
    Call call;
    std::wstring request;
    // Also decides what a failed exchange must leave behind: an empty text for the commands marked
    // true.
    bool returnsAnswer;  // the answer comes back to the caller
    // With a peer on port 40000, an offset of 65536 passes 105536 and -65536 passes -25536; both
    // have 40000 in their low 16 bits. The negative offset is used with folderSize because dir and
    // listFile refuse a negative port before sending.
    int portOffset = 0;  // added to the peer's port (only the low 16 bits count)
};

std::vector<CommandCase> CommandCases() {
    return {
        {"listdisk", ListDisk(), RequestText(L"cmdType=\"17\" FileServer=\"127.0.0.1\""), true},
        {"dir", Dir(L"D:\\share\\docs"), PathRequest(2, kServer, L"D:\\share\\docs"), true},
        {"dir with wide text", Dir(L"D:\\共享\\\U0001F600 & \"x\""),
         PathRequest(2, kServer, L"D:\\共享\\\U0001F600 & \"x\""), true},
        {"dir with a port above 16 bits", Dir(L"D:\\"), PathRequest(2, kServer, L"D:\\"), true,
         65536},
        {"listFile", ListFile(L"D:\\share\\docs"), PathRequest(3, kServer, L"D:\\share\\docs"),
         true},
        {"folderSize", FolderSize(L"D:\\big"), PathRequest(21, kServer, L"D:\\big"), true},
        {"folderSize with a negative port", FolderSize(L"D:\\big"),
         PathRequest(21, kServer, L"D:\\big"), true, -65536},
        {"fileHash", FileHash(L"D:\\a.bin", L"sha256"), HashRequest(L"algorithm=\"sha256\""), true},
        {"fileHash of a range", FileHash(L"D:\\a.bin", L"md5", 5, 10),
         HashRequest(L"algorithm=\"md5\" offset=\"5\" length=\"10\""), true},
        {"fileHash from an offset to the end", FileHash(L"D:\\a.bin", L"sha256", 5),
         HashRequest(L"algorithm=\"sha256\" offset=\"5\""), true},
        {"fileHash of the first bytes", FileHash(L"D:\\a.bin", L"sha256", 0, 0),
         HashRequest(L"algorithm=\"sha256\" offset=\"0\" length=\"0\""), true},
        {"listTree", ListTree(L"D:\\big", L""), PathRequest(24, kServer, L"D:\\big"), true},
        {"listTree continued", ListTree(L"D:\\big", L"a/b & c"),
         TwoPathRequest(24, L"after", L"D:\\big", L"a/b & c"), true},
        {"mk plain", Mk(L"D:\\data\\new", false), MkRequest(L"D:\\data", L"0", L"D:\\data\\new"),
         false},
        {"mk plain with trailing backslashes", Mk(L"D:\\data\\new\\\\", false),
         MkRequest(L"D:\\data", L"0", L"D:\\data\\new\\\\"), false},
        {"mk document", Mk(kTree, true), MkRequest(L"D:\\up", L"1", kTree), false},
        {"mk document without a name", Mk(kTreeWithoutName, true),
         MkRequest(L"", L"1", kTreeWithoutName), false},
        {"rm", Member(&CVELK_Cmd::rm, L"D:\\old"), PathRequest(5, kServer, L"D:\\old"), false},
        {"delFile", Member(&CVELK_Cmd::delFile, L"D:\\a.txt"), PathRequest(6, kServer, L"D:\\a.txt"),
         false},
        {"delFile with an empty path", Member(&CVELK_Cmd::delFile, L""),
         PathRequest(6, kServer, L""), false},
        {"renameFile", Member(&CVELK_Cmd::renameFile, L"D:\\a.txt", L"b.txt"),
         TwoPathRequest(15, L"new_name", L"D:\\a.txt", L"b.txt"), false},
        {"renameFolder", Member(&CVELK_Cmd::renameFolder, L"D:\\a.txt", L"b.txt"),
         TwoPathRequest(15, L"new_name", L"D:\\a.txt", L"b.txt"), false},
        {"renameFile with an empty new name", Member(&CVELK_Cmd::renameFile, L"D:\\a", L""),
         TwoPathRequest(15, L"new_name", L"D:\\a", L""), false},
        // copy: source then destination; copyFolder: destination then source.
        {"copy", Member(&CVELK_Cmd::copy, L"D:\\A", L"D:\\B"),
         TwoPathRequest(20, L"to", L"D:\\A", L"D:\\B"), false},
        {"copyFolder", Member(&CVELK_Cmd::copyFolder, L"D:\\A", L"D:\\B"),
         TwoPathRequest(22, L"to", L"D:\\B", L"D:\\A"), false},
    };
}

// Answers and how the commands read them.
struct AnswerCase {
    std::wstring answer;
    bool refused;
    // The text expected after the "ERROR," prefix; empty for an accepted answer, but also for a
    // refusal that gives no reason.
    std::wstring reason;
};
// Only an answer that starts with "ERROR," is a refusal. "ERR" is too short to match and "done,
// ERROR, later" has the word in the wrong place, so both are successes. A bare "ERROR," is refused
// with an empty text, which leaves the error number as the only sign of failure.
const AnswerCase kAnswers[] = {
    {L"<listing/>", false, L""},
    {L"ERROR,no such folder", true, L"no such folder"},
    {L"ERROR,", true, L""},
    {L"ERR", false, L""},
    {L"done, ERROR, later", false, L""},
};

TEST(Commands, EachSendsItsRequestAndReadsTheAnswerByTheRule) {
    for (const CommandCase& command : CommandCases()) {
        SCOPED_TRACE(command.name);
        const std::wstring request = command.request;
        ScriptedPeer peer({[request](PeerConnection& c) {
            EXPECT_EQ(c.ReadFrame(), velk_test::DefaultLogin(kWinUser, kWinUserPwd));
            for (const AnswerCase& a : kAnswers) {
                EXPECT_EQ(c.ReadFrame(), request);
                c.WriteFrame(a.answer);
            }
        }});
        Client client = NewClient();
        for (const AnswerCase& a : kAnswers) {
            SCOPED_TRACE(testing::Message() << "answer " << testing::PrintToString(a.answer));
            // Every command starts by clearing what the last one left.
            client->dir(L"", 1, L"", L"", L"x");
            ASSERT_EQ(client->GetErrorNumber(), 22);

            const Outcome o = command.call(*client, kServer, peer.port() + command.portOffset);
            if (a.refused) {
                EXPECT_EQ(o.result, -1);
                EXPECT_EQ(client->GetErrorNumber(), -1);
                EXPECT_EQ(client->GetLastError1(), a.reason);
            } else {
                EXPECT_EQ(o.result, 0);
                EXPECT_EQ(client->GetErrorNumber(), 0);
                EXPECT_EQ(client->GetLastError1(), L"");
            }
            // folderSize, fileHash and listTree keep even a refusal whole in
            // their answer argument.
            const bool keepsWhole = std::string(command.name).rfind("folderSize", 0) == 0 ||
                                    std::string(command.name).rfind("fileHash", 0) == 0 ||
                                    std::string(command.name).rfind("listTree", 0) == 0;
            std::wstring expected;
            if (keepsWhole || (command.returnsAnswer && !a.refused)) expected = a.answer;
            EXPECT_EQ(o.text, expected);
        }
        EXPECT_TRUE(peer.Wait());
        EXPECT_EQ(peer.accepted(), 1);
    }
}

struct LocalCase {
    const char* name;
    Call call;
    int result;
    // Compared with the client's last error text, not with the text the call returned.
    std::wstring text;
    int number;
};

TEST(Commands, LocalChecksRefuseWithoutContactingTheServer) {
    const std::wstring invalid = L"invalid argument";
    const std::wstring mkInvalid = L"mk function detection an invalidate argument";
    const std::wstring mkInvalidXml = L"mk function detection an invalidate xml argument";
    const std::wstring sendInvalid = L"SendCommand function detects an invalid parameter.";
    // server text, port offset from a closed port, call
    struct Case {
        LocalCase expected;
        std::wstring server;
        bool negativePort;
    };
    const Case cases[] = {
        {{"dir, empty server", Dir(L"D:\\"), -1, invalid, 22}, L"", false},
        {{"dir, negative port", Dir(L"D:\\"), -1, invalid, 22}, kServer, true},
        {{"dir, empty path", Dir(L""), -1, invalid, 22}, kServer, false},
        {{"listFile, empty server", ListFile(L"D:\\"), -1, invalid, 22}, L"", false},
        {{"listFile, negative port", ListFile(L"D:\\"), -1, invalid, 22}, kServer, true},
        {{"listFile, empty path", ListFile(L""), -1, invalid, 22}, kServer, false},
        {{"listdisk, empty server", ListDisk(), -1, sendInvalid, 22}, L"", false},
        {{"folderSize, empty server", FolderSize(L"D:\\"), -1, L"", 22}, L"", false},
        {{"folderSize, empty path", FolderSize(L""), -1, L"", 22}, kServer, false},
        {{"fileHash, empty server", FileHash(L"D:\\a", L"sha256"), -1, invalid, 22}, L"", false},
        {{"fileHash, empty path", FileHash(L"", L"sha256"), -1, invalid, 22}, kServer, false},
        {{"fileHash, empty algorithm", FileHash(L"D:\\a", L""), -1, invalid, 22}, kServer, false},
        {{"fileHash, negative offset", FileHash(L"D:\\a", L"sha256", -1), -1, invalid, 22}, kServer, false},
        {{"fileHash, length below -1", FileHash(L"D:\\a", L"sha256", 0, -2), -1, invalid, 22}, kServer,
         false},
        {{"listTree, empty server", ListTree(L"D:\\", L""), -1, invalid, 22}, L"", false},
        {{"listTree, negative port", ListTree(L"D:\\", L""), -1, invalid, 22}, kServer, true},
        {{"listTree, empty path", ListTree(L"", L""), -1, invalid, 22}, kServer, false},
        {{"mk, empty server", Mk(L"D:\\a\\b", false), -1, mkInvalid, 22}, L"", false},
        {{"mk, negative port", Mk(L"D:\\a\\b", false), -1, mkInvalid, 22}, kServer, true},
        {{"mk, empty path", Mk(L"", false), -1, mkInvalid, 22}, kServer, false},
        {{"mk, document that is not XML", Mk(L"not <xml", true), -1, mkInvalidXml, 22}, kServer,
         false},
        {{"mk, bare name", Mk(L"newfolder", false), 0, L"", 0}, kServer, false},
        {{"mk, a drive alone", Mk(L"D:\\", false), 0, L"", 0}, kServer, false},
        {{"rm, empty server", Member(&CVELK_Cmd::rm, L"D:\\a"), -1, sendInvalid, 22}, L"", false},
        {{"delFile, empty server", Member(&CVELK_Cmd::delFile, L"D:\\a"), -1, sendInvalid, 22},
         L"", false},
        {{"renameFile, empty server", Member(&CVELK_Cmd::renameFile, L"D:\\a", L"b"), -1,
          sendInvalid, 22},
         L"", false},
        {{"renameFolder, empty server", Member(&CVELK_Cmd::renameFolder, L"D:\\a", L"b"), -1,
          sendInvalid, 22},
         L"", false},
        {{"copy, empty server", Member(&CVELK_Cmd::copy, L"D:\\a", L"D:\\b"), -1, L"", 22}, L"",
         false},
        {{"copy, empty source", Member(&CVELK_Cmd::copy, L"", L"D:\\b"), -1, L"", 22}, kServer,
         false},
        {{"copy, empty destination", Member(&CVELK_Cmd::copy, L"D:\\a", L""), -1, L"", 22},
         kServer, false},
        {{"copyFolder, empty server", Member(&CVELK_Cmd::copyFolder, L"D:\\b", L"D:\\a"), -1, L"",
          22},
         L"", false},
        {{"copyFolder, empty destination", Member(&CVELK_Cmd::copyFolder, L"", L"D:\\a"), -1,
          L"", 22},
         kServer, false},
        {{"copyFolder, empty source", Member(&CVELK_Cmd::copyFolder, L"D:\\b", L""), -1, L"", 22},
         kServer, false},
    };
    // Any attempt to connect would report the refused port (111) instead.
    const int closed = PickFreePort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.name);
        Client client = NewClient();
        // A stale error state from an earlier call must not survive.
        client->mk(L"", 1, L"", L"", L"x", false);
        const Outcome o = c.expected.call(*client, c.server, c.negativePort ? -1 : closed);
        EXPECT_EQ(o.result, c.expected.result);
        EXPECT_EQ(client->GetLastError1(), c.expected.text);
        EXPECT_EQ(client->GetErrorNumber(), c.expected.number);
        EXPECT_TRUE(VELK::ClientInternals::Channel(*client).servers.empty());
        EXPECT_EQ(VELK::ClientInternals::Channel(*client).connectedAddress, L"");
    }
}

TEST(Commands, FailedExchangeCopiesTheChannelsTextAndNumber) {
    const int closed = PickFreePort();
    for (const CommandCase& command : CommandCases()) {
        SCOPED_TRACE(command.name);
        // A new client for each command, so the error found afterwards can only come from this one
        // exchange.
        Client client = NewClient();
        const Outcome o = command.call(*client, kServer, closed);
        EXPECT_EQ(o.result, -1);
        const VELK::CCmdChannel& channel = VELK::ClientInternals::Channel(*client);
        EXPECT_EQ(client->GetLastError1(), channel.errorText);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix stops before the port. It is needed beside the comparison above, which
        // would also hold if both texts were empty.
        EXPECT_EQ(client->GetLastError1().rfind(L"\nFailed to connect to the server[127.0.0.1:", 0),
                  0u);
        EXPECT_EQ(client->GetErrorNumber(), ECONNREFUSED);
        EXPECT_EQ(client->GetErrorNumber(), channel.errorNumber);
        if (command.returnsAnswer) {
            // For folderSize this shows that the seeded "stale" was wiped although no answer
            // arrived.
            EXPECT_EQ(o.text, L"");
        }
    }
}

TEST(Commands, CopiesAndFolderSizeWaitForTheServerBeyondTheTimeOut) {
    const std::pair<const char*, Call> cases[] = {
        {"copy", Member(&CVELK_Cmd::copy, L"D:\\A", L"D:\\B")},
        {"copyFolder", Member(&CVELK_Cmd::copyFolder, L"D:\\A", L"D:\\B")},
        {"folderSize", FolderSize(L"D:\\big")},
        {"fileHash", FileHash(L"D:\\big", L"sha256")},
    };
    ScriptedPeer peer({[](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), velk_test::DefaultLogin(kWinUser, kWinUserPwd));
        for (int i = 0; i < 4; ++i) {
            c.ReadFrame();
            // Longer than the client's one-second time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            c.WriteFrame(L"12345");
        }
    }});
    Client client = NewClient();
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(*client, kServer, peer.port()).result, 0) << testing::PrintToString(
            client->GetLastError1());
    }
    EXPECT_TRUE(peer.Wait());
}

TEST(Commands, GetSpaceClearsTheStateAndSendsNothing) {
    Client client = NewClient();
    client->dir(L"", 1, L"", L"", L"x");
    ASSERT_EQ(client->GetErrorNumber(), 22);
    // The port has no listener, so an attempt to connect would leave ECONNREFUSED; the 0 below
    // therefore also shows that nothing was tried. The empty user and password are not refused
    // either.
    client->getSpace(kServer, PickFreePort(), L"", L"", L"D:\\");
    EXPECT_EQ(client->GetErrorNumber(), 0);
    EXPECT_EQ(client->GetLastError1(), L"");
    EXPECT_EQ(VELK::ClientInternals::Channel(*client).connectedAddress, L"");
}

}  // namespace
